/*
 * Reads a reporter's JSON into checked fields and writes those fields back as the server's own
 * JSON. A body passes a size cap, a nesting scan, the parser and then the field readers, which
 * stop at the first failure and hand back a reason instead of the evidence. Stored text takes the
 * same path without the size cap. Evidence can also be cut into a part about the report and a part
 * about the match, with the players sorted so that equal matches give equal bytes and an equal
 * hash, and the two parts can be merged again. No state is kept between calls.
 */
#include "server/store/evidence_json.h"

#include <sodium.h>
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/console_text.h"

namespace mv::server {
namespace {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects, read without parsing, so
// that no parser ever walks a body built to be deep. Stops counting past
// `limit`.
size_t nestingOf(std::string_view body, size_t limit) {
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : body) {
        // Brackets inside a string are text, so the scan has to know when it is in one, and a
        // quote after a backslash does not end it: in "a\"[" the bracket is not counted.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, the body [[{ reaches 3 at the brace and returns at once, so the
            // result is exact up to the limit and otherwise limit + 1.
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) {
                return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth is unsigned, so a stray closing bracket must not take it below zero, where
            // it would wrap. The parser refuses such a body later.
            --depth;
        }
    }
    return deepest;
}

size_t codePoints(std::string_view text) {
    size_t count = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, of which
        // C3 counts and A9 does not, giving 1.
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
            ++count;
        }
    }
    return count;
}

// The parser has already refused text that is not UTF-8; what is left is
// the length and the control characters (a NUL, an escape sequence for a
// moderator's terminal when he copies a line out of the page).
std::optional<std::string> cleanText(const Json& value, size_t maxChars) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    // The cap applies to the text as sent, in code points rather than bytes, before consoleSafe
    // runs.
    if (codePoints(text) > maxChars) {
        return std::nullopt;
    }
    return consoleSafe(text);
}

std::optional<PlayerId> playerId(const Json& value) {
    // The parser keeps non-negative integers as unsigned, and is_number_integer is true for those
    // too, so this test has to come first: 2^63 taken as a signed value would turn negative.
    // Numbers such as 5.0 and digits in quotes match neither branch and are refused.
    if (value.is_number_unsigned()) {
        const auto id = value.get<uint64_t>();
        if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<PlayerId>::max())) {
            return std::nullopt;
        }
        return static_cast<PlayerId>(id);
    }
    if (value.is_number_integer() && isValidPlayerId(value.get<int64_t>())) {
        return value.get<int64_t>();
    }
    return std::nullopt;
}

// A list of texts, at most `maxItems` of at most `maxChars` each.
bool readLines(const Json& object, const char* key, size_t maxItems, size_t maxChars,
               std::vector<std::string>& out, std::string& why) {
    const auto at = object.find(key);
    // A missing key is accepted and leaves the list as it was; a null counts as present and fails
    // the next check.
    if (at == object.end()) {
        return true;
    }
    if (!at->is_array()) {
        why = std::string("\"") + key + "\" is not a list.";
        return false;
    }
    // The count is checked before a line is copied, so an overlong list costs no further work.
    if (at->size() > maxItems) {
        why = std::string("\"") + key + "\" has too many lines.";
        return false;
    }
    for (const Json& line : *at) {
        auto text = cleanText(line, maxChars);
        if (!text.has_value()) {
            why = std::string("A line of \"") + key + "\" is not text or is too long.";
            return false;
        }
        out.push_back(std::move(*text));
    }
    return true;
}

bool readName(const Json& object, const char* key, std::string& out, std::string& why) {
    const auto at = object.find(key);
    if (at == object.end()) {
        return true;
    }
    auto text = cleanText(*at, kMaxEvidenceNameChars);
    if (!text.has_value()) {
        why = std::string("\"") + key + "\" is not a name.";
        return false;
    }
    out = std::move(*text);
    return true;
}

std::variant<NewEvidence, std::string> readFields(const Json& root) {
    if (!root.is_object()) {
        return std::string("The body is not a JSON object.");
    }
    NewEvidence evidence;
    std::string why;
    // These two ids are required, while the other top-level keys may be missing. An absent id and
    // a bad one get the same answer.
    for (const auto& [key, into] :
         {std::pair{"reporter", &evidence.reporter}, std::pair{"reported", &evidence.reported}}) {
        const auto at = root.find(key);
        const std::optional<PlayerId> id = at == root.end() ? std::nullopt : playerId(*at);
        if (!id.has_value()) {
            return std::string("\"") + key + "\" is not a player id.";
        }
        *into = *id;
    }
    // The chain stops at the first reader that fails, so `why` holds that reader's reason. What
    // was already filled in is dropped with `evidence`.
    if (!readName(root, "reporterName", evidence.reporterName, why) ||
        !readName(root, "reportedName", evidence.reportedName, why) ||
        !readLines(root, "chat", kMaxEvidenceLines, kMaxEvidenceLineChars, evidence.chat, why) ||
        !readLines(root, "kills", kMaxEvidenceLines, kMaxEvidenceLineChars, evidence.kills, why)) {
        return why;
    }
    if (const auto at = root.find("players"); at != root.end()) {
        if (!at->is_array()) {
            return std::string("\"players\" is not a list.");
        }
        if (at->size() > kMaxEvidencePlayers) {
            return std::string("\"players\" has too many players.");
        }
        for (const Json& row : *at) {
            if (!row.is_object()) {
                return std::string("A player is not an object.");
            }
            EvidencePlayer player;
            const auto id = row.find("id");
            const std::optional<PlayerId> valid = id == row.end() ? std::nullopt : playerId(*id);
            if (!valid.has_value()) {
                return std::string("A player has no valid id.");
            }
            player.id = *valid;
            if (!readName(row, "name", player.name, why)) {
                return why;
            }
            // Rows are not compared with each other or with the reporter and the reported, so the
            // same id may appear twice.
            evidence.players.push_back(std::move(player));
        }
    }
    if (const auto at = root.find("at"); at != root.end()) {
        // A negative time passes. An unsigned value past the largest Millis is refused because the
        // signed conversion below would wrap it.
        if (!at->is_number_integer() ||
            (at->is_number_unsigned() &&
             at->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<Millis>::max()))) {
            return std::string("\"at\" is not a time.");
        }
        evidence.sentAt = at->get<int64_t>();
    }
    // Built last, once the fields are filled: keys that this reader does not look up are dropped
    // here and do not reach the stored text.
    evidence.json = evidenceJson(evidence);
    return evidence;
}

// The body's nesting checked, then parsed and read; no cap on its bytes.
std::variant<NewEvidence, std::string> readJson(std::string_view body) {
    if (nestingOf(body, kMaxEvidenceDepth) > kMaxEvidenceDepth) {
        return std::string("The body is nested too deeply.");
    }
    // The try covers readFields as well, so a JSON exception while a field is read also becomes a
    // refusal instead of leaving this function.
    try {
        // No comments, and a parse error (bad UTF-8 included) throws.
        return readFields(Json::parse(body.begin(), body.end(), nullptr, true, false));
    } catch (const Json::exception&) {
        return std::string("The body is not valid JSON.");
    }
}

}  // namespace

// The string alternative is the reason for a refusal. It is made of fixed text and key names,
// never of bytes from the body.
std::variant<NewEvidence, std::string> readMatchEvidence(std::string_view body) {
    if (body.size() > kMaxEvidenceBytes) {
        return std::string("The body is too large.");
    }
    return readJson(body);
}

// Writes the same keys that readFields looks up, so parseStoredEvidence can read the result back.
// A key added on one side has to be added on the other.
std::string evidenceJson(const NewEvidence& evidence) {
    Json players = Json::array();
    for (const EvidencePlayer& player : evidence.players) {
        players.push_back({{"name", player.name}, {"id", player.id}});
    }
    const Json out = {{"reporter", evidence.reporter},
                      {"reported", evidence.reported},
                      {"reporterName", evidence.reporterName},
                      {"reportedName", evidence.reportedName},
                      {"players", std::move(players)},
                      {"chat", evidence.chat},
                      {"kills", evidence.kills},
                      {"at", evidence.sentAt}};
    // Texts were checked as UTF-8 on the way in; replacing keeps a dump
    // from throwing whatever a caller hands in.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

NewEvidence parseStoredEvidence(const std::string& json) {
    // The stored form writes every key and every player's name, so it can
    // be longer than the body it was read from; its size is bounded by the
    // caps on what was read, not by kMaxEvidenceBytes.
    const auto read = readJson(json);
    // Text that cannot be read gives a default NewEvidence, and the reason is dropped.
    if (const auto* evidence = std::get_if<NewEvidence>(&read)) {
        return *evidence;
    }
    return {};
}

EvidenceParts splitEvidence(const NewEvidence& evidence) {
    std::vector<EvidencePlayer> present = evidence.players;
    // The order in which a tool lists players must not change the match part: lists with ids 7, 3
    // and 3, 7 both come out as 3, 7. The name breaks ties so that a repeated id also has one
    // order. Chat and kill lines keep their order, so a difference there gives a different text.
    std::sort(present.begin(), present.end(), [](const EvidencePlayer& a, const EvidencePlayer& b) {
        return a.id != b.id ? a.id < b.id : a.name < b.name;
    });
    Json players = Json::array();
    for (const EvidencePlayer& player : present) {
        players.push_back({{"name", player.name}, {"id", player.id}});
    }
    // What differs from one reporter to the next, the time of sending included, stays in this
    // part; in the match part it would keep equal matches from having equal bytes.
    const Json report = {{"reporter", evidence.reporter},
                         {"reported", evidence.reported},
                         {"reporterName", evidence.reporterName},
                         {"reportedName", evidence.reportedName},
                         {"at", evidence.sentAt}};
    const Json match = {
        {"players", std::move(players)}, {"chat", evidence.chat}, {"kills", evidence.kills}};
    return {report.dump(-1, ' ', false, Json::error_handler_t::replace),
            match.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::string joinEvidenceParts(const std::string& report, const std::string& match) {
    try {
        Json whole = Json::parse(report);
        const Json shared = Json::parse(match);
        if (!whole.is_object() || !shared.is_object()) {
            return {};
        }
        // The parts from splitEvidence have no key in common, so nothing is overwritten; with
        // other input the match part's value would win. As keys are sorted, the result has the
        // layout of evidenceJson, with the players in sorted order.
        for (const auto& [key, value] : shared.items()) {
            whole[key] = value;
        }
        return whole.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception&) {
        // A part that does not parse, an empty string included, gives an empty result, as does a
        // part that is not an object.
        return {};
    }
}

std::string evidenceMatchKey(const std::string& match) {
    // This is an unkeyed BLAKE2b hash, so the same bytes give the same key on any server. Its 32
    // bytes become 64 lower-case hex digits, high half first: 0x3f is written as "3f".
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(match.data()),
                       match.size(), nullptr, 0);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (const unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4U]);
        hex.push_back(kHex[byte & 0xFU]);
    }
    return hex;
}

}  // namespace mv::server
