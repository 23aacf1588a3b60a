/*
 * Passes a vote to the given sender and turns the outcome into page text. The request flag is set
 * before sending and stays set when the send fails.
 */
#include "app/votekick_action.h"

#include <array>

#include "platform/console.h"
#include "web/target_id.h"

namespace mv {

std::string votekickAction(std::string_view target, GameState& state, const VotekickSender& send) {
    if (!state.hostEnabled.load()) {
        return kNotMorvellanEnabled;
    }
    const CommunityId id = parseTargetId(target);
    state.votekickRequested.store(true);
    report("Requesting a votekick on %llu..\n", static_cast<unsigned long long>(id));
    std::array<char, 512> text{};
    if (send(id, text.data()) != 0) {
        return kVotekickFailed;
    }
    // Ends the text at 511 characters even if the answer filled the buffer.
    text.back() = '\0';
    return std::string(text.data());
}

}  // namespace mv
