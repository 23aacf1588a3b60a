// Reading a tool's evidence body: every hostile shape is refused with a
// reason and nothing else, texts come out cleaned, and what the tool
// itself writes (bansvc/match_evidence.h) reads back whole.
#include "server/store/evidence_json.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bansvc/match_evidence.h"

namespace mv::server {
namespace {

// Joins count copies of item with commas and no trailing one, so the result can stand between the
// brackets of a JSON list: repeated("1", 3) gives 1,1,1. A count of zero gives an empty string.
std::string repeated(const std::string& item, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += (i > 0 ? "," : "") + item;
    }
    return out;
}

// Builds a body whose two required ids are valid, so that a refusal can only come from what rest
// adds. The rest goes in just before the closing brace and must bring its own leading comma; an
// empty rest gives the smallest body with both ids.
std::string withIds(const std::string& rest) {
    return R"({"reporter":76561198000000001,"reported":76561198000000002)" + rest + "}";
}

// Each case breaks one rule, mostly on top of a body that is otherwise good, and the label is
// printed on failure to tell which rule was no longer kept.
TEST(EvidenceJson, RefusesHostileBodies) {
    struct Case {
        const char* what;
        std::string body;
    };
    // The size cases sit one past a limit: 65 characters in a name, 257 in a chat line, 51 lines,
    // 65 players. The truncated body ends after 40 characters, right behind the key "reported" and
    // before its colon. The nested "extra" and the long "pad" sit under keys the reader doesn't
    // use, so depth and total size have to be checked for the whole body and not just for the
    // fields that are read.
    const Case cases[] = {
        {"empty", ""},
        {"not JSON", "reporter=1&reported=2"},
        {"truncated", withIds("").substr(0, 40)},
        {"a list", "[1,2]"},
        {"a string", R"("evidence")"},
        {"trailing bytes", withIds("") + "x"},
        {"a comment", withIds("/* hi */")},
        {"no reporter", R"({"reported":76561198000000002})"},
        {"no reported", R"({"reporter":76561198000000001})"},
        {"id as text", R"({"reporter":"76561198000000001","reported":76561198000000002})"},
        {"id zero", R"({"reporter":0,"reported":76561198000000002})"},
        {"id negative", R"({"reporter":-5,"reported":76561198000000002})"},
        {"id past 2^63-1", R"({"reporter":9223372036854775808,"reported":76561198000000002})"},
        {"id fraction", R"({"reporter":1.5,"reported":76561198000000002})"},
        {"name a number", withIds(R"(,"reportedName":7)")},
        {"name too long", withIds(R"(,"reportedName":")" + std::string(65, 'n') + "\"")},
        {"chat not a list", withIds(R"(,"chat":"hello")")},
        {"chat line a number", withIds(R"(,"chat":[1])")},
        {"chat line too long", withIds(R"(,"chat":[")" + std::string(257, 'c') + "\"]")},
        {"too many chat lines", withIds(",\"chat\":[" + repeated("\"x\"", 51) + "]")},
        {"too many kill lines", withIds(",\"kills\":[" + repeated("\"x\"", 51) + "]")},
        {"too many players",
         withIds(",\"players\":[" + repeated(R"({"name":"a","id":5})", 65) + "]")},
        {"player not an object", withIds(R"(,"players":["a"])")},
        {"player without id", withIds(R"(,"players":[{"name":"a"}])")},
        {"player name a list", withIds(R"(,"players":[{"name":["a"],"id":5}])")},
        {"too deep", withIds(R"(,"players":[{"name":"a","id":5,"x":[1]}])")},
        {"much too deep", std::string(10000, '[') + std::string(10000, ']')},
        {"deep inside an ignored key", withIds(R"(,"extra":[[[[1]]]])")},
        {"bad UTF-8", withIds(",\"reportedName\":\"\xC3\x28\"")},
        {"overlong UTF-8", withIds(",\"reportedName\":\"\xC0\xAF\"")},
        {"lone surrogate escape", withIds(R"(,"reportedName":"\ud800")")},
        {"at as text", withIds(R"(,"at":"now")")},
        {"too large", withIds(",\"pad\":\"" + std::string(kMaxEvidenceBytes, 'p') + "\"")},
    };
    for (const Case& c : cases) {
        const auto read = readMatchEvidence(c.body);
        // The result holds either the evidence or a refusal text. The assertion has to stop the
        // test here, since std::get on the wrong alternative would throw.
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.what;
        EXPECT_FALSE(std::get<std::string>(read).empty()) << c.what;
    }
}

// The counterpart of the one-past-the-limit cases above: the same fields filled exactly to their
// limits must be accepted, so a limit that slips by one in either direction fails one of the two
// tests.
TEST(EvidenceJson, AtTheCapsIsStillEvidence) {
    const std::string body =
        withIds(",\"reportedName\":\"" + std::string(64, 'n') + "\",\"chat\":[" +
                repeated("\"" + std::string(256, 'c') + "\"", 50) + "],\"kills\":[" +
                repeated("\"k\"", 50) + "],\"players\":[" + repeated(R"({"name":"a","id":5})", 64) +
                "],\"unknown\":{\"kept\":false}");
    const auto read = readMatchEvidence(body);
    // The message after the assertion is evaluated only when it fails, and then the variant holds
    // the refusal text, so std::get is right there.
    ASSERT_TRUE(std::holds_alternative<NewEvidence>(read)) << std::get<std::string>(read);
    const auto& evidence = std::get<NewEvidence>(read);
    // Full sizes show that nothing was cut off or merged: the 64 players are all the same name and
    // id, and the 50 chat lines are identical, yet each one is kept.
    EXPECT_EQ(evidence.chat.size(), 50U);
    EXPECT_EQ(evidence.kills.size(), 50U);
    EXPECT_EQ(evidence.players.size(), 64U);
    EXPECT_EQ(evidence.json.find("unknown"), std::string::npos) << "only read fields are kept";
}

TEST(EvidenceJson, TextsAreCleanedAndTheStoredFormIsTheServersOwn) {
    // A multi-byte name counts in characters; controls become '?'; markup
    // stays text (the page escapes it).
    const std::string body =
        withIds(R"(, "reportedName" : "\u00e9\u001b[2J<b>",)"
                R"("chat":["a\u0000b"],"kills":[],"players":[{"id":76561198000000003,"name":")" +
                std::string(32, '\xC3') + "\"}]}");
    // The player's name is broken UTF-8: the whole body goes.
    EXPECT_TRUE(std::holds_alternative<std::string>(readMatchEvidence(body)));

    // Spaces around the colons and escapes in the texts make this valid JSON that differs from the
    // form the server writes itself.
    const std::string good =
        withIds(R"(, "reportedName" : "\u00e9\u001b[2J<b>", "chat":["a\u0000b"], "at": 12)");
    const auto read = readMatchEvidence(good);
    ASSERT_TRUE(std::holds_alternative<NewEvidence>(read));
    const auto& evidence = std::get<NewEvidence>(read);
    EXPECT_EQ(evidence.reportedName, "\xC3\xA9?[2J<b>");
    ASSERT_EQ(evidence.chat.size(), 1U);
    // The escaped NUL is replaced and does not end the string, so the "b" behind it survives.
    EXPECT_EQ(evidence.chat[0], "a?b");
    EXPECT_EQ(evidence.sentAt, 12);
    EXPECT_NE(evidence.json, good);
    // The stored form reads back to the same fields.
    const NewEvidence back = parseStoredEvidence(evidence.json);
    EXPECT_EQ(back.reportedName, evidence.reportedName);
    EXPECT_EQ(back.chat, evidence.chat);
    // Writing what was read gives the same bytes again, so a stored form can pass through the
    // parser repeatedly without drifting.
    EXPECT_EQ(back.json, evidence.json);
    // Unreadable stored text gives empty fields here and no exception.
    EXPECT_TRUE(parseStoredEvidence("not json").reportedName.empty());
}

TEST(EvidenceJson, TheStoredFormOfABodyAtTheByteCapReadsBack) {
    // The stored form writes the keys and names a body may leave out, so
    // it can be longer than the body: 64 nameless players, and lines of
    // four-byte characters up to the cap.
    const std::string wide = "\xF0\x9F\x98\x80";
    // One line of the longest permitted length in characters, at four bytes each, which is the
    // largest such a line can get in UTF-8.
    std::string line;
    for (size_t i = 0; i < kMaxEvidenceLineChars; ++i) {
        line += wide;
    }
    // Ids start at 1 because zero is refused. The names are left out on purpose: the stored form
    // writes them, and that is where it outgrows the body.
    std::string players;
    for (size_t i = 1; i <= kMaxEvidencePlayers; ++i) {
        players += (i > 1 ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
    }
    // The body without its closing brace, and what closes it.
    std::string body = withIds(",\"players\":[" + players + "],\"chat\":[" +
                               repeated("\"" + line + "\"", kMaxEvidenceLines) + "]");
    // Takes off the brace that withIds added, so that the kill lines can still be appended; end
    // puts it back together with the list's bracket.
    body.pop_back();
    // The first kill line is empty, so every line added by the loop can start with a comma.
    body += ",\"kills\":[\"\"";
    const std::string end = "]}";
    // Kill lines as long as they may be, the last one shorter, to the cap.
    while (body.size() + std::string(",\"\"").size() + wide.size() + end.size() <=
           kMaxEvidenceBytes) {
        // Bytes left for the text of the next line once its comma, its two quotes and the closing
        // characters are set aside. The loop condition guarantees at least one wide character
        // fits, so each pass makes progress and the loop ends.
        const size_t room =
            kMaxEvidenceBytes - body.size() - std::string(",\"\"").size() - end.size();
        // Rounds the room down to whole four-byte characters, as a cut inside one would make the
        // body invalid UTF-8: a room of 10 gives 8 bytes, two characters.
        body +=
            ",\"" + line.substr(0, std::min(line.size(), room / wide.size() * wide.size())) + "\"";
    }
    body += end;
    ASSERT_LE(body.size(), kMaxEvidenceBytes);
    const auto read = readMatchEvidence(body);
    ASSERT_TRUE(std::holds_alternative<NewEvidence>(read)) << std::get<std::string>(read);
    const auto& evidence = std::get<NewEvidence>(read);
    // Guards the test itself: if the stored form were no longer than the cap, the reads below
    // would prove nothing about a stored form that exceeds it.
    ASSERT_GT(evidence.json.size(), kMaxEvidenceBytes) << "the case this test is about";
    const NewEvidence back = parseStoredEvidence(evidence.json);
    EXPECT_EQ(back.players.size(), kMaxEvidencePlayers);
    EXPECT_EQ(back.chat, evidence.chat);
    EXPECT_EQ(back.kills, evidence.kills);
    EXPECT_EQ(back.json, evidence.json);
}

// Runs the tool's writer straight into the server's reader, so a change to the format on one side
// alone fails here.
TEST(EvidenceJson, WhatTheToolSendsReadsBackWhole) {
    MatchEvidence sent;
    sent.reporter = 76561198000000001ULL;
    sent.reported = 76561198000000002ULL;
    // Quotes and a backslash have to be escaped by the writer and come back unchanged.
    sent.reporterName = "Me \"quoted\" \\";
    // A byte the game's memory may hold that is no UTF-8 of its own.
    sent.reportedName = std::string("Bad\xFFName\tx");
    sent.players = {
        {"Me", sent.reporter}, {"Bad", sent.reported}, {"Caf\xC3\xA9", 76561198000000003ULL}};
    sent.chat = {"Me: <hi>", "Bad: gg"};
    sent.kills = {"Bad killed Me"};
    sent.at = 1'700'000'000'123;
    const auto read = readMatchEvidence(mv::evidenceJson(sent));
    ASSERT_TRUE(std::holds_alternative<NewEvidence>(read)) << std::get<std::string>(read);
    const auto& got = std::get<NewEvidence>(read);
    EXPECT_EQ(got.reporter, static_cast<PlayerId>(sent.reporter));
    EXPECT_EQ(got.reported, static_cast<PlayerId>(sent.reported));
    EXPECT_EQ(got.reporterName, sent.reporterName);
    // The stray byte FF arrives as U+FFFD, the bytes EF BF BD, and the tab as '?'. The name is
    // altered, but the body is still accepted.
    EXPECT_EQ(got.reportedName, "Bad\xEF\xBF\xBDName?x");
    ASSERT_EQ(got.players.size(), 3U);
    EXPECT_EQ(got.players[2].name, "Caf\xC3\xA9");
    EXPECT_EQ(got.players[2].id, 76561198000000003LL);
    EXPECT_EQ(got.chat, sent.chat);
    EXPECT_EQ(got.kills, sent.kills);
    EXPECT_EQ(got.sentAt, sent.at);
}

TEST(EvidenceJson, WhatTheToolCapturesOfAHostileMatchIsStillEvidence) {
    // Every player writes his own name and id in the game's memory: the
    // reported one, or anyone else in the match, must not be able to make
    // the body refused.
    constexpr CommunityId kReporter = 76561198000000001ULL;
    constexpr CommunityId kReported = 76561198000000002ULL;
    constexpr CommunityId kBystander = 76561198000000003ULL;
    std::string accents;  // 86 characters in 172 bytes
    for (int i = 0; i < 86; ++i) {
        accents += "\xC3\xA9";
    }
    // Each case varies either the reported player's name or the bystander's id. The value 1
    // shifted by 63 is the first that a signed 64-bit id can't hold, and the reader refuses such a
    // number when it meets one in a body.
    const struct {
        const char* what;
        std::string reportedName;
        CommunityId bystander;
    } cases[] = {
        {"a name as long as the record holds", std::string(173, 'n'), kBystander},
        {"a name of two-byte characters", accents, kBystander},
        {"a name of stray bytes", std::string(173, '\xFF'), kBystander},
        {"a bystander's id past 2^63-1", "Cheater", 1ULL << 63U},
        {"a bystander's id with every bit set", "Cheater", ~0ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fills a slot through its own setters, so names and ids take the same form in it as
        // captureMatch will read.
        const auto row = [](const std::string& name, CommunityId id) {
            PlayerSlot slot;
            slot.setName(name);
            slot.setCommunityId(id);
            return slot;
        };
        GameState state;
        // The reported player is stored last, behind the odd bystander, which the check on the
        // last player below depends on.
        state.storePlayers(
            {row("Me", kReporter), row("Odd", c.bystander), row(c.reportedName, kReported)});
        const auto read =
            readMatchEvidence(mv::evidenceJson(captureMatch(state, kReporter, kReported, 5)));
        const auto* got = std::get_if<NewEvidence>(&read);
        // Records the refusal and goes on with the next case, where an assertion would end the
        // whole test.
        if (got == nullptr) {
            ADD_FAILURE() << std::get<std::string>(read);
            continue;
        }
        EXPECT_EQ(got->reporterName, "Me");
        EXPECT_FALSE(got->reportedName.empty());
        ASSERT_FALSE(got->players.empty());
        // Looks at the last entry and not at the number of players, so the test leaves open
        // whether a bystander with an unusable id is listed. The reported player must be there in
        // any case.
        EXPECT_EQ(got->players.back().id, static_cast<PlayerId>(kReported));
    }
}

// The match part is what several reporters of one match share, whatever
// order their tools list the players in; the parts join back whole.
TEST(EvidenceJson, TheMatchPartIsTheSameForEveryReporterOfAMatch) {
    NewEvidence first;
    first.reporter = 76561198000000001;
    first.reported = 76561198000000002;
    first.reporterName = "Me";
    first.players = {{"Bob", 76561198000000002}, {"Me", 76561198000000001}};
    first.chat = {"Bob: hi"};
    first.kills = {"Bob killed Me"};
    // The copy keeps the reported player, chat and kills. Below, only the reporter and the order
    // of the same two players change, which must not affect the match part.
    NewEvidence second = first;
    second.reporter = 76561198000000003;
    second.reporterName = "Carol";
    second.players = {{"Me", 76561198000000001}, {"Bob", 76561198000000002}};
    const EvidenceParts a = splitEvidence(first);
    const EvidenceParts b = splitEvidence(second);
    EXPECT_EQ(a.match, b.match);
    EXPECT_EQ(evidenceMatchKey(a.match), evidenceMatchKey(b.match));
    // The reporter's id and name differ, and these must end up in the report part; otherwise one
    // reporter's details would be lost when the match part is shared.
    EXPECT_NE(a.report, b.report);
    // One more character in one chat line makes it another match, so its key must differ as well.
    NewEvidence other = first;
    other.chat = {"Bob: hi!"};
    EXPECT_NE(evidenceMatchKey(splitEvidence(other).match), evidenceMatchKey(a.match));

    // Joins the second report with its match part, so the reporter must come back as Carol while
    // the kills are those both reports share.
    const NewEvidence back = parseStoredEvidence(joinEvidenceParts(b.report, b.match));
    EXPECT_EQ(back.reporter, second.reporter);
    EXPECT_EQ(back.reporterName, "Carol");
    ASSERT_EQ(back.players.size(), 2U);
    EXPECT_EQ(back.players[0].name, "Me") << "in id order";
    EXPECT_EQ(back.kills, first.kills);
    // A report part that can't be parsed gives an empty string, even though the match part is
    // good.
    EXPECT_EQ(joinEvidenceParts("not json", b.match), "");
}

}  // namespace
}  // namespace mv::server
