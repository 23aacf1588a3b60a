#include "game/log_lines.h"

#include <algorithm>

#include "common/format.h"
#include "game/sanitise.h"

namespace mv {
namespace {

std::string htmlName(const PlayerSlot& row) {
    std::string name = row.name();
    sanitiseText(name, ForHtml);
    return name;
}

// The text cut to `max` characters, and further back to the start of an
// "&lt;" or "&gt;" that the cut would split.
std::string cutBeforeEntity(std::string line, size_t max) {
    if (line.size() <= max) {
        return line;
    }
    size_t cut = max;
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

// One name and the line's fixed text: the name gives way.
std::string fitName(std::string name, std::string_view fixed) {
    return cutBeforeEntity(std::move(name), LogRing::kMaxChars - fixed.size());
}

}  // namespace

std::string fitLogEntry(std::string line) {
    return cutBeforeEntity(std::move(line), LogRing::kMaxChars);
}

std::optional<std::string> formatKillLine(const std::vector<PlayerSlot>& rows, uint8_t victim,
                                          uint8_t attacker) {
    if (victim >= rows.size()) {
        return std::nullopt;
    }
    // Cutting the whole line could split "<b>" or drop "</b>" and break
    // the page around the log, so the names are shortened instead.
    if (victim == attacker) {
        const std::string name = fitName(htmlName(rows[victim]), " <b>committed suicide</b>");
        return strformat("%s <b>committed suicide</b>", name.c_str());
    }
    if (attacker >= rows.size()) {
        const std::string name = fitName(htmlName(rows[victim]), " <b>was killed by the World</b>");
        return strformat("%s <b>was killed by the World</b>", name.c_str());
    }
    constexpr size_t kRoom = LogRing::kMaxChars - std::string_view(" <b>killed</b> ").size();
    std::string victimName = htmlName(rows[victim]);
    const std::string attackerName =
        cutBeforeEntity(htmlName(rows[attacker]), kRoom - std::min(victimName.size(), kRoom / 2));
    victimName = cutBeforeEntity(std::move(victimName), kRoom - attackerName.size());
    return strformat("%s <b>killed</b> %s", attackerName.c_str(), victimName.c_str());
}

}  // namespace mv
