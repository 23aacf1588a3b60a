// A failed ban-list exchange backs off instead of being repeated on every
// 100 ms pass, and its console line is printed once per change of state,
// not ten times a second.
#include "bansvc/ban_cache.h"

#include <algorithm>

#include "common/no_destructor.h"

namespace mv {

BanCache::BanCache(BanService& service, const Clock& clock, BanServiceLimits limits)
    : service_(service), clock_(clock), limits_(limits), listBackoff_(limits.firstBackoff) {}

void BanCache::getBanList(std::span<CommunityId> ids, size_t minimum) {
    size_t remaining = ids.size();
    for (CommunityId& id : ids) {
        if (!isQueryDue(id)) {
            id = 0;
            --remaining;
        }
    }
    if (remaining == 0 || remaining < minimum) {
        return;
    }
    const int64_t now = clock_.nowMs();
    if (now < nextListAttemptMs_) {
        return;  // backing off after a failure
    }
    std::vector<BanStatusValue> answers;
    const BanFailure failure = service_.askBanList(ids, answers);
    if (failure != lastListFailure_) {
        BanService::printFailure(failure);
        lastListFailure_ = failure;
    }
    // Only answers about the ids asked are kept: a server that answers
    // about thousands of others must neither fill the memory nor push out
    // the answers that matter.
    std::vector<CommunityId> asked;
    asked.reserve(remaining);
    for (CommunityId id : ids) {
        if (id != 0) {
            asked.push_back(id);
        }
    }
    std::sort(asked.begin(), asked.end());
    bool answeredAny = false;
    for (const BanStatusValue& answer : answers) {
        if (!std::binary_search(asked.begin(), asked.end(), answer.communityId)) {
            continue;
        }
        BanRecord record;
        record.communityId = answer.communityId;
        record.banScore = answer.banScore;
        record.isBanned = answer.isBanned;
        storeBanStatus(record);
        answeredAny = true;
    }
    if (!answeredAny) {
        // A failed exchange, or a reply that answers none of the ids asked
        // (a SOAP fault, or rows about others): the ids stay due, so without
        // a pause every pass would ask again.
        nextListAttemptMs_ = clock_.nowMs() + listBackoff_.count();
        listBackoff_ = std::min(listBackoff_ * 2, limits_.longestBackoff);
        return;
    }
    nextListAttemptMs_ = 0;
    listBackoff_ = limits_.firstBackoff;
}

bool BanCache::isQueryDue(CommunityId communityId) const {
    if (!streaming() || communityId == 0) {
        return false;
    }
    const BanRecord* record = findBanRecord(communityId);
    return record == nullptr || record->timer.elapsedMinutes(clock_) >= kBanAnswerFreshMinutes;
}

void BanCache::storeBanStatus(const BanRecord& record) {
    if (const auto found = recordIndex_.find(record.communityId); found != recordIndex_.end()) {
        BanRecord& existing = banRecords_[found->second];
        existing.banScore = record.banScore;
        existing.isBanned = record.isBanned;
        existing.timer.restart(clock_);
        return;
    }
    size_t place = banRecords_.size();
    if (place < kMaxBanRecords) {
        banRecords_.push_back(record);
    } else {
        // Full: the least recently answered record gives way.
        place = 0;
        for (size_t i = 1; i < banRecords_.size(); ++i) {
            if (banRecords_[i].timer.elapsedSeconds(clock_) >
                banRecords_[place].timer.elapsedSeconds(clock_)) {
                place = i;
            }
        }
        recordIndex_.erase(banRecords_[place].communityId);
        banRecords_[place] = record;
    }
    recordIndex_[record.communityId] = place;
    banRecords_[place].timer.restart(clock_);
}

const BanRecord* BanCache::findBanRecord(CommunityId communityId) const {
    const auto found = recordIndex_.find(communityId);
    return found == recordIndex_.end() ? nullptr : &banRecords_[found->second];
}

BanCache& banCache() {
    static NoDestructor<BanCache> instance(banService());
    return *instance;
}

}  // namespace mv
