// Why every exchange is bounded: GetBanList runs on the monitor's thread,
// so a server that is silent, slow or endless would otherwise freeze chat,
// kills, enforcement and the expiry of blocks. One deadline covers the
// probe, the request connection, the send and the reply; the reply has a
// size cap. A failed ban-list exchange backs off instead of being repeated
// on every 100 ms pass, and its console line is printed once per change of
// state, not ten times a second. Reports come from a click and are never
// retried, so each failure is printed.
#include "bansvc/ban_service.h"

#include <algorithm>
#include <random>

#include "bansvc/soap.h"
#include "common/host_port.h"
#include "common/no_destructor.h"
#include "platform/console.h"

namespace mv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes asked for by each read of a reply.
constexpr size_t kReplyReadPiece = 4096;

std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
}

uint32_t drawScrambleKey() {
    std::random_device device;
    return device();
}

}  // namespace

BanService::BanService(const GameState& state, const Clock& clock, BanServiceLimits limits,
                       std::string_view host)
    : state_(state),
      clock_(clock),
      limits_(limits),
      scrambleKey_(drawScrambleKey()),
      listBackoff_(limits.firstBackoff) {
    SetHost(host);
}

std::string BanService::ScrambleHost(std::string_view text, uint32_t key) {
    std::string out(text);
    const auto mask = static_cast<char>(key & 0xFFU);
    for (char& c : out) {
        c = static_cast<char>(c ^ mask);
    }
    return out;
}

void BanService::SetHost(std::string_view host) {
    std::string scrambled = ScrambleHost(host, scrambleKey_);
    MutexLock lock(mutex_);
    host_ = std::move(scrambled);
}

std::string BanService::GetHost() const {
    std::string scrambled;
    {
        MutexLock lock(mutex_);
        scrambled = host_;
    }
    return ScrambleHost(scrambled, scrambleKey_);
}

SocketAddress BanService::serverAddress() const {
    MutexLock lock(mutex_);
    return serverAddress_;
}

void BanService::printFailure(Failure failure) {
    switch (failure) {
        case Failure::NotFound:
            report("Couldn't find Ban server..\n");
            break;
        case Failure::Connect:
            report("Problem connecting to Ban Service\n");
            break;
        case Failure::None:
        case Failure::Send:
        case Failure::Reply:
            break;
    }
}

bool BanService::Locate() {
    const Failure failure = locate(SteadyClock::now() + limits_.timeLimit);
    printFailure(failure);
    return failure == Failure::None;
}

BanService::Failure BanService::locate(Deadline deadline) {
    const auto split = splitHostPort(GetHost());
    if (!split.has_value()) {
        return Failure::NotFound;
    }
    std::vector<uint32_t> addresses;
    if (resolveIpv4Within(split->host, addresses, timeLeft(deadline)) != 0) {
        return Failure::NotFound;
    }
    for (uint32_t address : addresses) {
        const auto left = timeLeft(deadline);
        if (left.count() <= 0) {
            break;
        }
        // A socket whose connect failed is not reused: each try gets its own.
        Socket probe;
        if (Socket::openTcp(probe) != 0) {
            return Failure::NotFound;
        }
        const SocketAddress to{address, split->port};
        if (probe.connect(to, std::min(limits_.connectTimeout, left)) == 0) {
            MutexLock lock(mutex_);
            serverAddress_ = to;
            return Failure::None;
        }
    }
    return Failure::NotFound;
}

BanService::Failure BanService::exchange(const char* soapAction, const std::string& body,
                                         std::string& replyBody) {
    const Deadline deadline = SteadyClock::now() + limits_.timeLimit;
    Socket socket;
    if (Socket::openTcp(socket) != 0) {
        return Failure::Send;  // no message of its own
    }
    if (const Failure failure = locate(deadline); failure != Failure::None) {
        return failure;
    }
    const SocketAddress to = serverAddress();
    auto left = timeLeft(deadline);
    if (left.count() <= 0 || socket.connect(to, std::min(limits_.connectTimeout, left)) != 0) {
        return Failure::Connect;
    }
    const std::string request = buildSoapRequest(GetHost(), soapAction, body);
    size_t sent = 0;
    left = timeLeft(deadline);
    if (left.count() <= 0 || socket.send(request.data(), request.size(), sent, left) != 0) {
        return Failure::Send;
    }
    SoapReply reply(limits_.maxReplyBytes);
    char piece[kReplyReadPiece];
    while (reply.status() == ReplyStatus::Incomplete) {
        left = timeLeft(deadline);
        size_t received = 0;
        if (left.count() <= 0 || socket.recv(piece, sizeof piece, received, left) != 0 ||
            received == 0) {
            return Failure::Reply;
        }
        reply.feed(piece, received);
    }
    if (reply.status() != ReplyStatus::Complete) {
        return Failure::Reply;
    }
    replyBody = reply.body();
    return Failure::None;
}

bool BanService::AddInfraction(CommunityId reported, bool* result) {
    const CommunityId reporter = state_.localId.load();
    if (!state_.gameFound.load() || reporter == 0) {
        return false;
    }
    std::string replyBody;
    const Failure failure =
        exchange(kAddInfractionAction, buildAddInfractionBody(reporter, reported), replyBody);
    if (failure != Failure::None) {
        printFailure(failure);
        return false;
    }
    const std::optional<bool> verdict = readAddInfractionReply(replyBody);
    if (!verdict.has_value()) {
        return false;
    }
    if (result != nullptr) {
        *result = *verdict;
    }
    return true;
}

void BanService::GetBanList(std::span<CommunityId> ids, size_t minimum) {
    size_t remaining = ids.size();
    for (CommunityId& id : ids) {
        if (!IsQueryDue(id)) {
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
    std::string replyBody;
    const Failure failure =
        exchange(kGetBanListAction, buildGetBanListBody({ids.begin(), ids.end()}), replyBody);
    if (failure != lastListFailure_) {
        printFailure(failure);
        lastListFailure_ = failure;
    }
    const std::vector<BanStatusValue> answers =
        failure == Failure::None ? readBanListReply(replyBody) : std::vector<BanStatusValue>{};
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
        StoreBanStatus(record);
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

bool BanService::IsQueryDue(CommunityId communityId) const {
    if (!streaming.load() || communityId == 0) {
        return false;
    }
    const BanRecord* record = FindBanRecord(communityId);
    return record == nullptr || record->timer.elapsedMinutes(clock_) >= kBanAnswerFreshMinutes;
}

void BanService::StoreBanStatus(const BanRecord& record) {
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

const BanRecord* BanService::FindBanRecord(CommunityId communityId) const {
    const auto found = recordIndex_.find(communityId);
    return found == recordIndex_.end() ? nullptr : &banRecords_[found->second];
}

BanService& banService() {
    static NoDestructor<BanService> instance(gameState());
    return *instance;
}

}  // namespace mv
