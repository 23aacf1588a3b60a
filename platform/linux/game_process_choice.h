// Which running game a copy of the tool may read on Linux. With
// cap_sys_ptrace on its binary, any user who can start the tool could point
// it at another user's process named iw5mp.exe and so drive the firewall;
// an ordinary user's copy therefore reads only its own user's game. Root
// can read any process anyway, and takes the game of the user who started
// it through sudo when there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mv {

struct GameCandidate {
    uint32_t processId = 0;
    uint32_t ownerUid = 0;  // the process's real user id
};

struct GameChoice {
    uint32_t processId = 0;         // 0: none may be read
    std::vector<uint32_t> skipped;  // games of other users, left alone
};

// `selfUid` is the tool's real user id; `sudoUid` the user who started it
// through sudo, if any (read only when the tool runs as root). Among the
// games it may take, the lowest process id wins.
GameChoice chooseGameProcess(std::span<const GameCandidate> games, uint32_t selfUid,
                             std::optional<uint32_t> sudoUid);

}  // namespace mv
