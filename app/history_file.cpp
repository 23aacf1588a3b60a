#include "app/history_file.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "common/console_text.h"
#include "common/stoppable_sleep.h"
#include "common/text.h"
#include "platform/console.h"
#ifndef _WIN32
#include "platform/files.h"
#endif

namespace mv {
namespace {

constexpr char kField = '\t';
constexpr char kItem = '|';
constexpr char kPair = '=';
// Fields of a line: id, time left, names, players, chat, kills.
constexpr size_t kFields = 6;
// The file is never read beyond what a full history can be.
constexpr size_t kMaxHistoryFileBytes = MatchHistory::kMaxDeparted * kMaxHistoryLineBytes;

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '%' || c == kItem || c == kPair) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
}

bool unescape(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int high = i + 1 < text.size() ? hexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    if (text.empty()) {
        return parts;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool readNumber(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

void appendList(std::string& out, const std::vector<std::string>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += kItem;
        }
        appendEscaped(out, items[i]);
    }
}

bool readList(std::string_view field, std::vector<std::string>& items) {
    for (const std::string_view part : split(field, kItem)) {
        std::string text;
        if (!unescape(part, text)) {
            return false;
        }
        items.push_back(std::move(text));
    }
    return true;
}

bool decodeLine(std::string_view line, DepartedPlayer& out) {
    const std::vector<std::string_view> fields = split(line, kField);
    if (fields.size() != kFields) {
        return false;
    }
    uint64_t id = 0;
    uint64_t left = 0;
    if (!readNumber(fields[0], id) || id == 0 || !readNumber(fields[1], left) ||
        left > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    out.id = id;
    out.leftAtMs = static_cast<int64_t>(left);
    if (!readList(fields[2], out.names) || out.names.size() > MatchHistory::kMaxNamesSeen) {
        return false;
    }
    for (const std::string_view pair : split(fields[3], kItem)) {
        const size_t at = pair.find(kPair);
        uint64_t playerId = 0;
        std::string name;
        if (at == std::string_view::npos || !readNumber(pair.substr(0, at), playerId) ||
            !unescape(pair.substr(at + 1), name)) {
            return false;
        }
        out.players.emplace_back(std::move(name), playerId);
    }
    return readList(fields[4], out.chat) && readList(fields[5], out.kills);
}

}  // namespace

std::string encodeHistory(const std::vector<DepartedPlayer>& oldestFirst) {
    std::string out;
    for (const DepartedPlayer& p : oldestFirst) {
        out += std::to_string(p.id);
        out += kField;
        out += std::to_string(std::max<int64_t>(p.leftAtMs, 0));
        out += kField;
        appendList(out, p.names);
        out += kField;
        for (size_t i = 0; i < p.players.size(); ++i) {
            if (i > 0) {
                out += kItem;
            }
            out += std::to_string(p.players[i].second);
            out += kPair;
            appendEscaped(out, p.players[i].first);
        }
        out += kField;
        appendList(out, p.chat);
        out += kField;
        appendList(out, p.kills);
        out += '\n';
    }
    return out;
}

std::vector<DepartedPlayer> decodeHistory(const std::string& text) {
    std::vector<DepartedPlayer> players;
    for (const std::string_view line : split(text, '\n')) {
        if (line.empty() || line.size() > kMaxHistoryLineBytes) {
            continue;
        }
        DepartedPlayer p;
        if (decodeLine(line, p)) {
            players.push_back(std::move(p));
        }
    }
    if (players.size() > MatchHistory::kMaxDeparted) {
        players.erase(players.begin(),
                      players.end() - static_cast<std::ptrdiff_t>(MatchHistory::kMaxDeparted));
    }
    return players;
}

bool loadHistoryFile(const std::string& path, MatchHistory& history) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return !error;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        report("The history file %s cannot be read; players who left start anew..\n",
               consoleSafe(path).c_str());
        return false;
    }
    std::string text(kMaxHistoryFileBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    history.loadDeparted(decodeHistory(text));
    return true;
}

bool writeHistoryFile(const std::string& path, const std::vector<DepartedPlayer>& oldestFirst) {
    const std::string temporary = path + ".tmp";
    std::error_code error;
    std::filesystem::remove(temporary, error);
#ifndef _WIN32
    // Owner-only from the moment it exists: the names are nobody else's.
    if (!createPrivateFile(temporary)) {
        return false;
    }
#endif
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        const std::string text = encodeHistory(oldestFirst);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temporary, error);
            return false;
        }
    }
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, error);
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

void runHistoryWriter(const std::string& path, MatchHistory& history, const std::stop_token& stop) {
    uint64_t written = history.departedVersion();
    bool failureSaid = false;
    while (!stop.stop_requested()) {
        const uint64_t version = history.waitDepartedChange(stop, written);
        if (stop.stop_requested()) {
            break;
        }
        std::vector<DepartedPlayer> all = history.departed();
        std::reverse(all.begin(), all.end());
        if (writeHistoryFile(path, all)) {
            failureSaid = false;
        } else if (!failureSaid) {
            failureSaid = true;
            report(
                "The history file %s cannot be written; players who left are kept only "
                "until the tool ends..\n",
                consoleSafe(path).c_str());
        }
        written = version;
        sleepFor(stop, std::chrono::milliseconds(kHistoryWritePauseMs));
    }
}

}  // namespace mv
