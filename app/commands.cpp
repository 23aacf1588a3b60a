#include "app/commands.h"

#include <cinttypes>

#include "common/console_text.h"
#include "common/format.h"

namespace mv {

Command parseCommand(std::string_view line) {
    if (line == "plist") {
        return Command::PlayerList;
    }
    if (line == "exit") {
        return Command::Exit;
    }
    return Command::None;
}

std::string formatPlayerList(const std::vector<PlayerSlot>& players) {
    std::string out = "##\tCommunity ID      Name\n";
    for (size_t i = 0; i < players.size(); ++i) {
        const CommunityId id = players[i].communityId();
        if (id == 0) {
            continue;
        }
        out += strformat("%i\t%" PRId64 " ", static_cast<int>(i), static_cast<int64_t>(id));
        // As the game holds it, colour codes included, but never a control
        // byte that would drive the terminal.
        out += consoleSafe(players[i].name());
        out += '\n';
    }
    return out;
}

}  // namespace mv
