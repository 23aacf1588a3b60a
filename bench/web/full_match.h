// A full 18-player match with the host's tool found, six chat lines and six
// kills: the largest status page a match gives.
#pragma once

#include <string>
#include <vector>

#include "common/format.h"
#include "game/game_state.h"

namespace mv {

inline void fillFullMatch(GameState& state) {
    std::vector<PlayerSlot> rows(GameState::kInitialMaxClients);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].setName(strformat("^%zuPlayer <%zu>", i % 10, i));
        rows[i].setAddress(Ipv4{{10, 0, 0, static_cast<uint8_t>(i + 1)}});
        rows[i].setCommunityId(76561197960287930ull + i);
    }
    state.storePlayers(rows);
    {
        MutexLock hold(state.voteLock);
        for (size_t i = 0; i < state.voteSlots.size(); ++i) {
            state.voteSlots[i].votesReceived = static_cast<uint32_t>(i % 4);
        }
    }
    state.presentCount = GameState::kInitialMaxClients;
    state.votesNeeded = 10;
    // The local player hosts (row 0): the page shows his own counts.
    state.localId = 76561197960287930ull;
    state.hostId = 76561197960287930ull;
    state.hostAddress = Ipv4{{10, 0, 0, 1}};
    state.hostEnabled = true;
    state.gameFound = true;
    for (int i = 0; i < 6; ++i) {
        state.chatLog.append("Player &lt;" + std::to_string(i) +
                             "&gt;: a line of chat to fill the box");
        state.killLog.append("Player &lt;" + std::to_string(i) + "&gt; killed Player &lt;" +
                             std::to_string(i + 1) + "&gt;");
    }
}

}  // namespace mv
