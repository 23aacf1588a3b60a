/*
 * Copies the players and logs of a match into a MatchEvidence and writes that as JSON.
 * captureReport() picks the source: the live match while the reported player is in it, else the
 * stored copy of the match he left, if there is one. Both sources go through the same id filter,
 * name cleaning and markup removal. The character rule in utf8Length() is shared by the name cut
 * and the JSON escaping, so the length limit holds for the text as it is written.
 */
#include "bansvc/match_evidence.h"

#include <algorithm>
#include <limits>

#include "common/format.h"
#include "game/sanitise.h"

namespace mv {
namespace {

// The length of the well-formed UTF-8 character at `at`, or 0.
size_t utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // ASCII ends up here too, so 0 does not by itself mean a bad byte: cutToChars() then steps
        // by one, and appendString() deals with bytes below 0x80 before it asks.
        return 0;
    }
    // The size test comes first, so a character cut off by the end of the text is refused before
    // its missing bytes are read.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0U) != 0x80U) {
            return 0;
        }
    }
    return length;
}

// The text cut after `max` characters as appendString writes them: a
// well-formed UTF-8 character is one, so is any other byte (one U+FFFD or
// one escape).
std::string cutToChars(std::string text, size_t max) {
    size_t at = 0;
    for (size_t chars = 0; at < text.size() && chars < max; ++chars) {
        at += std::max<size_t>(utf8Length(text, at), 1);
    }
    // This can only shrink the text, because utf8Length() accepts no character that runs past the
    // end. With max 2, an "a", a two-byte character and a "b" are cut after three bytes, never
    // inside the pair.
    text.resize(at);
    return text;
}

std::string shownName(std::string name) {
    // Cleaned before the cut, so that what sanitiseText() takes out does not use up the character
    // limit.
    sanitiseText(name, ForConsole);
    return cutToChars(std::move(name), kMaxEvidenceNameChars);
}

// The server takes the ids a player can have, 1..2^63-1; the game's memory
// may hold any 64 bits.
bool isPlayerId(CommunityId id) {
    return id != 0 && id <= static_cast<CommunityId>(std::numeric_limits<int64_t>::max());
}

std::vector<std::string> plainLines(std::vector<std::string> lines) {
    for (std::string& line : lines) {
        line = plainLogLine(std::move(line));
    }
    return lines;
}

void appendString(std::string& out, const std::string& text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            out += strformat("\\u%04x", static_cast<unsigned>(c));
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t length = utf8Length(text, i); length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only one byte is skipped, so reading picks up again at the next good character: E2
            // 82 41 gives two U+FFFD and then "A".
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
}

void appendLines(std::string& out, const char* key, const std::vector<std::string>& lines) {
    // Starts with a comma, so the object must already hold a member. The key is written unescaped
    // and has to be a plain name.
    out += strformat(",\"%s\":[", key);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendString(out, lines[i]);
    }
    out += ']';
}

}  // namespace

std::string plainLogLine(std::string line) {
    // The tags go before the entities are decoded. In the other order a typed "&lt;b&gt;" would
    // first become "<b>" and then be removed as markup; this way it stays in the text.
    replaceAll(line, "<b>", "");
    replaceAll(line, "</b>", "");
    replaceAll(line, "&lt;", "<");
    replaceAll(line, "&gt;", ">");
    return line;
}

MatchEvidence captureMatch(const GameState& state, CommunityId reporter, CommunityId reported,
                           int64_t nowMillis) {
    MatchEvidence evidence;
    evidence.reporter = reporter;
    evidence.reported = reported;
    evidence.at = nowMillis;
    for (const PlayerSlot& slot : state.copyPlayers()) {
        const CommunityId id = slot.communityId();
        if (!isPlayerId(id)) {
            continue;
        }
        std::string name = shownName(slot.name());
        if (id == reporter) {
            evidence.reporterName = name;
        }
        if (id == reported) {
            evidence.reportedName = name;
        }
        // The move comes last because the reporter and reported names above are copied from the
        // same string.
        evidence.players.emplace_back(std::move(name), id);
    }
    evidence.chat = plainLines(state.chatLog.snapshot().inOrder());
    evidence.kills = plainLines(state.killLog.snapshot().inOrder());
    return evidence;
}

MatchEvidence captureDeparted(const DepartedPlayer& gone, CommunityId reporter, int64_t nowMillis) {
    MatchEvidence evidence;
    evidence.reporter = reporter;
    evidence.reported = gone.id;
    evidence.at = nowMillis;
    for (const auto& [rawName, id] : gone.players) {
        // Once the list is full the remaining players are not looked at, even for the two names; a
        // reported player among them gets his name from the fallback after the loop.
        if (!isPlayerId(id) || evidence.players.size() >= kMaxEvidencePlayers) {
            continue;
        }
        std::string name = shownName(rawName);
        if (id == reporter) {
            evidence.reporterName = name;
        }
        if (id == gone.id) {
            evidence.reportedName = name;
        }
        evidence.players.emplace_back(std::move(name), id);
    }
    if (evidence.reportedName.empty() && !gone.names.empty()) {
        evidence.reportedName = shownName(gone.names.back());
    }
    evidence.chat = plainLines(gone.chat);
    evidence.kills = plainLines(gone.kills);
    return evidence;
}

MatchEvidence captureReport(const GameState& state, CommunityId reporter, CommunityId reported,
                            int64_t nowMillis) {
    // Captured even when he has left: it shows whether he is present, it is the answer when no
    // stored match is found, and it supplies the reporter's current name.
    MatchEvidence present = captureMatch(state, reporter, reported, nowMillis);
    const bool isPresent =
        std::any_of(present.players.begin(), present.players.end(),
                    [reported](const auto& player) { return player.second == reported; });
    DepartedPlayer gone;
    if (isPresent || !state.history.findDeparted(reported, gone)) {
        return present;
    }
    // The time is that of the report, not of the moment the player left.
    MatchEvidence evidence = captureDeparted(gone, reporter, nowMillis);
    if (evidence.reporterName.empty()) {
        evidence.reporterName = present.reporterName;
    }
    return evidence;
}

std::string evidenceJson(const MatchEvidence& evidence) {
    std::string out;
    out.reserve(1024);
    // The casts match the arguments to %llu whatever type the platform uses for 64-bit integers; a
    // mismatch would be undefined behaviour.
    out += strformat("{\"reporter\":%llu,\"reported\":%llu,\"reporterName\":",
                     static_cast<unsigned long long>(evidence.reporter),
                     static_cast<unsigned long long>(evidence.reported));
    appendString(out, evidence.reporterName);
    out += ",\"reportedName\":";
    appendString(out, evidence.reportedName);
    out += ",\"players\":[";
    for (size_t i = 0; i < evidence.players.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += "{\"name\":";
        appendString(out, evidence.players[i].first);
        out +=
            strformat(",\"id\":%llu}", static_cast<unsigned long long>(evidence.players[i].second));
    }
    out += ']';
    appendLines(out, "chat", evidence.chat);
    appendLines(out, "kills", evidence.kills);
    out += strformat(",\"at\":%lld}", static_cast<long long>(evidence.at));
    return out;
}

}  // namespace mv
