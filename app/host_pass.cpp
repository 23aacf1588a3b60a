// The vote rule is strict (more votes than needed), while the admin server
// blocks at the moment a vote reaches the threshold: a player who reached it
// exactly is blocked once and not renewed here; one with more votes is
// blocked again on every pass (the firewall makes a repeat cheap). The vote
// rule comes first; neither rule ever blocks the host himself.
//
// The counts enforced here are votesReceived and votesNeeded: what this
// tool's own AdminServer counted in the current hosting period. What a
// remote host reported to the poller (hostVotes, hostVotesNeeded) is never
// read here, so a host that lied, or a migration of the host, cannot make
// this tool block anybody.
#include "app/host_pass.h"

#include <algorithm>
#include <span>
#include <vector>

namespace mv {
namespace {

struct RowVotes {
    CommunityId communityId = 0;
    uint32_t votesReceived = 0;
};

}  // namespace

int32_t runHostPass(GameState& state, BanCache& bans, Firewall* fw, StandingBoard* standing) {
    const Ipv4 hostAddress = state.hostAddress.load();
    std::vector<CommunityId> ids;
    int32_t hostIndex = -1;
    {
        MutexLock lock(state.voteLock);
        const size_t rows = std::min<size_t>(state.maxClients.load(), state.voteSlots.size());
        ids.reserve(rows);
        for (size_t i = 0; i < rows; ++i) {
            const VoteSlot& slot = state.voteSlots[i];
            if (slot.communityId == 0) {
                continue;
            }
            ids.push_back(slot.communityId);
            if (slot.address == hostAddress) {
                hostIndex = static_cast<int32_t>(i);
            }
        }
    }

    std::vector<CommunityId> present;
    if (standing != nullptr) {
        present = ids;
    }
    bans.getBanList(std::span<CommunityId>(ids), ids.size());
    for (const CommunityId id : present) {
        if (const BanRecord* record = bans.findBanRecord(id)) {
            standing->noteBanList(id, record->isBanned, record->banScore);
        }
    }

    std::vector<RowVotes> votes;
    {
        MutexLock lock(state.voteLock);
        const size_t rows = std::min<size_t>(state.maxClients.load(), state.voteSlots.size());
        votes.reserve(rows);
        for (size_t i = 0; i < rows; ++i) {
            votes.push_back({state.voteSlots[i].communityId, state.voteSlots[i].votesReceived});
        }
    }
    if (fw == nullptr) {
        return hostIndex;
    }
    const std::vector<PlayerSlot> players = state.copyPlayers();
    const uint32_t votesNeeded = state.votesNeeded.load();
    const CommunityId hostId = state.hostId.load();
    const bool streaming = bans.streaming();
    for (size_t i = 0; i < votes.size() && i < players.size(); ++i) {
        bool remove = false;
        if (votes[i].communityId == 0 || votes[i].communityId == hostId) {
            continue;
        }
        if (votesNeeded != 0 && votes[i].votesReceived > votesNeeded) {
            remove = true;
        } else if (streaming) {
            const BanRecord* record = bans.findBanRecord(votes[i].communityId);
            remove = record != nullptr && record->isBanned;
        }
        if (remove) {
            fw->Block(addressToNumber(players[i].address()), players[i].communityId());
        }
    }
    return hostIndex;
}

}  // namespace mv
