#include "game/log_lines.h"

#include "common/format.h"
#include "game/sanitise.h"

namespace mv {
namespace {

std::string htmlName(const PlayerSlot& row) {
    std::string name = row.name();
    sanitiseText(name, ForHtml);
    return name;
}

}  // namespace

std::string consoleSafe(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return out;
}

std::string fitLogEntry(std::string line) {
    constexpr size_t kMax = LogRing::kMaxChars;
    if (line.size() <= kMax) {
        return line;
    }
    size_t cut = kMax;
    // An entity is four characters; one that the cut splits starts at one
    // of the three places before the cut.
    for (size_t start = cut >= 3 ? cut - 3 : 0; start < cut; ++start) {
        const std::string_view rest = std::string_view(line).substr(start, 4);
        if (rest == "&lt;" || rest == "&gt;") {
            cut = start;
            break;
        }
    }
    line.resize(cut);
    return line;
}

std::optional<std::string> formatKillLine(const std::vector<PlayerSlot>& rows, uint8_t victim,
                                          uint8_t attacker) {
    if (victim >= rows.size()) {
        return std::nullopt;
    }
    std::string line;
    if (victim == attacker) {
        line = strformat("%s <b>committed suicide</b>", htmlName(rows[victim]).c_str());
    } else if (attacker >= rows.size()) {
        line = strformat("%s <b>was killed by the World</b>", htmlName(rows[victim]).c_str());
    } else {
        line = strformat("%s <b>killed</b> %s", htmlName(rows[attacker]).c_str(),
                         htmlName(rows[victim]).c_str());
    }
    return fitLogEntry(std::move(line));
}

}  // namespace mv
