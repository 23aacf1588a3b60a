/*
 * Drives reportAction from a request target to everything it leaves behind: the returned message,
 * the ids handed to the ban service, the addresses blocked, the console text and the evidence
 * body. The ban service is a fake with a fixed answer, and the firewall works on a recording
 * engine. The table runs twice, without and with an evidence sender, and each case builds its own
 * state, so nothing carries over. A last test passes no firewall.
 */
#include "app/report_action.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "game/capture_console.h"
#include "tests/firewall/recording_engine.h"

namespace mv {
namespace {

constexpr CommunityId kLocal = 76561198000000001ULL;
constexpr CommunityId kBob = 76561198000000002ULL;
constexpr CommunityId kCarol = 76561198000000003ULL;

// Separates the two answers of a report: returns_ is whether the call worked, verdict_ is what the
// service said. A failed call leaves *result untouched, so a caller that reads it anyway gets its
// own initial value.
class FakeBanService final : public BanService {
public:
    FakeBanService(const GameState& state, bool returns, bool verdict)
        : BanService(state), returns_(returns), verdict_(verdict) {}
    bool addInfraction(CommunityId reported, bool* result) override {
        // Recorded before the outcome is decided, so a report that fails still counts as sent:
        // "service fails" expects Bob's id here.
        reports.push_back(reported);
        if (returns_ && result != nullptr) {
            *result = verdict_;
        }
        return returns_;
    }
    std::vector<CommunityId> reports;

private:
    bool returns_;
    bool verdict_;
};

// One request with its surroundings, then what must come of it. An empty reported means the
// request was refused before it reached the service, whatever returns and verdict say.
struct Case {
    const char* name;
    std::string target;
    CommunityId localId;
    CommunityId hostId;
    bool returns;
    bool verdict;
    std::string message;
    std::vector<CommunityId> reported;
    std::vector<std::string> blocks;
    std::string console;
};

const std::string kBobText = std::to_string(kBob);
// Built from kBobText, which must stay defined above it: objects in one file are initialized in
// the order they are written.
const std::string kReportingBob = "Reporting " + kBobText + "..\n";

// A target without digits reads as id 0. With nobody signed in the local id is 0 too, so the
// answer is about reporting oneself, which shows that this check comes before the one for being
// signed in. A block needs three things at once: a true verdict, the local player as host, and the
// reported player in a vote slot. The cases take these away one at a time. "&x=1" shows that the
// id ends at the first character that is not a digit.
TEST(ReportAction, Table) {
    const Case cases[] = {
        {"oneself",
         "/report?" + std::to_string(kLocal),
         kLocal,
         kLocal,
         true,
         true,
         "You cannot report yourself",
         {},
         {},
         "Reporting " + std::to_string(kLocal) + "..\n"},
        {"no digits and nobody signed in",
         "/report?",
         0,
         0,
         true,
         true,
         "You cannot report yourself",
         {},
         {},
         "Reporting 0..\n"},
        {"nobody signed in",
         "/report?" + kBobText,
         0,
         0,
         true,
         true,
         "You must log in to Online Services to report a player",
         {},
         {},
         kReportingBob},
        {"no digits while signed in reports id 0",
         "/report?",
         kLocal,
         kCarol,
         true,
         false,
         "Report successful",
         {0},
         {},
         "Reporting 0..\nReport successful\n"},
        {"service fails",
         "/report?" + kBobText,
         kLocal,
         kLocal,
         false,
         true,
         "Report failed unexpectedly",
         {kBob},
         {},
         kReportingBob + "Report failed unexpectedly\n"},
        {"true verdict while hosting blocks at once",
         "/report?" + kBobText + "&x=1",
         kLocal,
         kLocal,
         true,
         true,
         "Report successful",
         {kBob},
         {kBobText + " 10.0.0.2"},
         kReportingBob + "Report successful\n"},
        {"true verdict under another host blocks nobody",
         "/report?" + kBobText,
         kLocal,
         kCarol,
         true,
         true,
         "Report successful",
         {kBob},
         {},
         kReportingBob + "Report successful\n"},
        {"false verdict while hosting blocks nobody",
         "/report?" + kBobText,
         kLocal,
         kLocal,
         true,
         false,
         "Report successful",
         {kBob},
         {},
         kReportingBob + "Report successful\n"},
        {"true verdict for someone absent",
         "/report?76561198000000009",
         kLocal,
         kLocal,
         true,
         true,
         "Report successful",
         {76561198000000009ULL},
         {},
         "Reporting 76561198000000009..\nReport successful\n"},
    };
    // Every case again with evidence on: the report goes exactly as
    // before, and an answered report is followed by one body.
    for (const bool withEvidence : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withEvidence ? ", evidence on" : ""));
            CaptureConsole console;
            GameState state;
            state.gameFound = true;
            state.localId = c.localId;
            state.hostId = c.hostId;
            {
                // The slots are filled under their lock, and the inner scope releases it before
                // reportAction runs.
                MutexLock lock(state.voteLock);
                state.voteSlots[2].communityId = kBob;
                state.voteSlots[2].address = addressFromNumber(0x0A000002);
                state.voteSlots[5].communityId = kCarol;
                state.voteSlots[5].address = addressFromNumber(0x0A000003);
            }
            FakeBanService service(state, c.returns, c.verdict);
            // Declared before the firewall, whose engine keeps adding to it: locals are destroyed
            // in reverse order, so the list outlives its user. The same holds for sentMutex and
            // sent, which the sender's callback uses.
            std::vector<std::string> blocks;
            FakeClock clock;
            Firewall fw(std::make_unique<RecordingEngine>(blocks), clock);
            ASSERT_EQ(fw.Initialize(), 0);
            std::mutex sentMutex;
            std::vector<std::string> sent;
            EvidenceSender sender([&](const std::string& body) {
                std::lock_guard<std::mutex> hold(sentMutex);
                sent.push_back(body);
                return 201;
            });
            EXPECT_EQ(reportAction(c.target, state, service, &fw, withEvidence ? &sender : nullptr),
                      c.message);
            // The body may be posted after reportAction has returned. Without this wait the count
            // below could be read too early.
            ASSERT_TRUE(sender.waitIdle(std::chrono::seconds(10)));
            {
                std::lock_guard<std::mutex> hold(sentMutex);
                // Both parts are needed: "oneself" has returns true but never reaches the service,
                // while "service fails" reaches it and gets no answer. Neither may send evidence.
                const bool answered = c.returns && !c.reported.empty();
                ASSERT_EQ(sent.size(), withEvidence && answered ? 1U : 0U);
                if (!sent.empty()) {
                    // The comma closes the number, so a longer id that merely starts with the same
                    // digits does not match.
                    EXPECT_NE(sent[0].find("\"reported\":" + std::to_string(c.reported[0]) + ","),
                              std::string::npos)
                        << sent[0];
                    EXPECT_NE(sent[0].find("\"reporter\":" + std::to_string(c.localId) + ","),
                              std::string::npos)
                        << sent[0];
                }
            }
            EXPECT_EQ(service.reports, c.reported);
            EXPECT_EQ(blocks, c.blocks);
            EXPECT_EQ(console.text(), c.console);
            // Lifts what the case blocked, after the comparison above, so that unblocking cannot
            // change what is compared.
            fw.UnblockAll();
        }
    }
}

// The local player hosts and the verdict is true, which would block Bob if there were a firewall.
// With a null one the report must still succeed and reach the service once.
TEST(ReportAction, WithoutFirewallTheReportStillGoesOut) {
    CaptureConsole console;
    GameState state;
    state.gameFound = true;
    state.localId = kLocal;
    state.hostId = kLocal;
    {
        MutexLock lock(state.voteLock);
        state.voteSlots[2].communityId = kBob;
    }
    FakeBanService service(state, true, true);
    EXPECT_EQ(reportAction("/report?" + kBobText, state, service, nullptr), "Report successful");
    EXPECT_EQ(service.reports, std::vector<CommunityId>{kBob});
}

}  // namespace
}  // namespace mv
