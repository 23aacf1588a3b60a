#include "app/report_action.h"

#include <algorithm>
#include <optional>

#include "bansvc/match_evidence.h"
#include "common/clock.h"
#include "platform/console.h"
#include "web/target_id.h"

namespace mv {

std::string reportAction(std::string_view target, GameState& state, BanService& service,
                         Firewall* fw, EvidenceSender* evidence) {
    const CommunityId id = parseTargetId(target);
    report("Reporting %llu..\n", static_cast<unsigned long long>(id));
    const CommunityId localId = state.localId.load();
    if (id == localId) {
        return "You cannot report yourself";
    }
    if (localId == 0) {
        return "You must log in to Online Services to report a player";
    }
    bool verdict = false;
    if (!service.addInfraction(id, &verdict)) {
        report("Report failed unexpectedly\n");
        return "Report failed unexpectedly";
    }
    if (verdict && state.hostId.load() == localId) {
        std::optional<Ipv4> address;
        {
            MutexLock lock(state.voteLock);
            const size_t rows = std::min<size_t>(state.maxClients.load(), state.voteSlots.size());
            for (size_t i = 0; i < rows; ++i) {
                if (state.voteSlots[i].communityId == id) {
                    address = state.voteSlots[i].address;
                    break;
                }
            }
        }
        if (address.has_value() && fw != nullptr) {
            fw->Block(addressToNumber(*address), id);
        }
    }
    report("Report successful\n");
    // Queued only now, so that the sender's one line about a service
    // without the evidence path never falls between the report's two.
    if (evidence != nullptr) {
        evidence->submit(evidenceJson(captureReport(state, localId, id, nowMillis())));
    }
    return "Report successful";
}

}  // namespace mv
