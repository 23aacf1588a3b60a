// Why every exchange is bounded: the ban-list exchange runs on the
// monitor's thread (BanCache::getBanList), so a server that is silent, slow
// or endless would otherwise freeze chat, kills, enforcement and the expiry
// of blocks. One deadline covers the probe, the request connection, the
// send and the reply; the reply has a size cap. Reports come from a click
// and are never retried, so each failure is printed.
#include "bansvc/ban_service.h"

#include <algorithm>

#include "bansvc/soap.h"
#include "common/host_port.h"
#include "common/no_destructor.h"
#include "platform/console.h"
#include "platform/random.h"

namespace mv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes asked for by each read of a reply.
constexpr size_t kReplyReadPiece = 4096;

// Zero or negative once the deadline has passed, and zero for less than a whole millisecond.
// Connects, sends and receives test for this before using the value as their timeout.
std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
}

// The key only keeps the host's text from lying in memory as it is
// written; a failing random source leaves a fixed key.
uint32_t drawScrambleKey() {
    uint32_t key = 0x5A;
    // The key is set again, so that nothing a failed call may have left in it is used.
    if (fillSystemRandom(&key, sizeof key) != 0) {
        key = 0x5A;
    }
    return key;
}

}  // namespace

// The key is drawn in the initializer list because setHost already scrambles with it. It never
// changes afterwards, so it is read without the lock.
BanService::BanService(const GameState& state, BanServiceLimits limits, std::string_view host)
    : state_(state), limits_(limits), scrambleKey_(drawScrambleKey()) {
    setHost(host);
}

std::string BanService::scrambleHost(std::string_view text, uint32_t key) {
    std::string out(text);
    // Only the low byte counts: with key 0x5A, "l" (0x6C) becomes 0x36, and a second pass turns
    // 0x36 back into 0x6C.
    const auto mask = static_cast<char>(key & 0xFFU);
    for (char& c : out) {
        c = static_cast<char>(c ^ mask);
    }
    return out;
}

void BanService::setHost(std::string_view host) {
    std::string scrambled = scrambleHost(host, scrambleKey_);
    MutexLock lock(mutex_);
    host_ = std::move(scrambled);
}

// The lock covers only the copy; the text is unscrambled from the local string afterwards.
std::string BanService::host() const {
    std::string scrambled;
    {
        MutexLock lock(mutex_);
        scrambled = host_;
    }
    return scrambleHost(scrambled, scrambleKey_);
}

SocketAddress BanService::serverAddress() const {
    MutexLock lock(mutex_);
    return serverAddress_;
}

// BanCache also calls this with None when the ban list recovers, which prints nothing.
void BanService::printFailure(BanFailure failure) {
    switch (failure) {
        case BanFailure::NotFound:
            report("Couldn't find Ban server..\n");
            break;
        case BanFailure::Connect:
            report("Problem connecting to Ban Service\n");
            break;
        case BanFailure::None:
        case BanFailure::Send:
        case BanFailure::Reply:
            break;
    }
}

// The public form starts a deadline of its own and prints; the private one shares its caller's
// deadline and leaves printing to the caller.
bool BanService::locate() {
    const BanFailure failure = locate(SteadyClock::now() + limits_.timeLimit);
    printFailure(failure);
    return failure == BanFailure::None;
}

BanFailure BanService::locate(Deadline deadline) {
    const auto split = splitHostPort(host());
    if (!split.has_value()) {
        return BanFailure::NotFound;
    }
    std::vector<uint32_t> addresses;
    if (resolveIpv4Within(split->host, addresses, timeLeft(deadline)) != 0) {
        return BanFailure::NotFound;
    }
    // Addresses are tried in the order resolved, each with the shorter of the connect timeout and
    // the time left. With the default limits, two silent addresses use 6 of the 8 seconds, so a
    // third gets at most 2.
    for (uint32_t address : addresses) {
        const auto left = timeLeft(deadline);
        if (left.count() <= 0) {
            break;
        }
        // A socket whose connect failed is not reused: each try gets its own.
        Socket probe;
        if (Socket::openTcp(probe) != 0) {
            return BanFailure::NotFound;
        }
        const SocketAddress to{address, split->port};
        if (probe.connect(to, std::min(limits_.connectTimeout, left)) == 0) {
            // Stored only after a successful connect, so a failed search leaves the previous
            // address in place.
            MutexLock lock(mutex_);
            serverAddress_ = to;
            return BanFailure::None;
        }
    }
    return BanFailure::NotFound;
}

// The request's socket is opened before the search, so when none can be made the call ends without
// resolving or probing anything.
BanFailure BanService::connectWithin(Socket& socket, Deadline deadline) {
    if (Socket::openTcp(socket) != 0) {
        return BanFailure::Send;  // no message of its own
    }
    if (const BanFailure failure = locate(deadline); failure != BanFailure::None) {
        return failure;
    }
    const SocketAddress to = serverAddress();
    const auto left = timeLeft(deadline);
    // Connect therefore means that the probe got through but the second connection did not, or
    // that the time ran out between them. A server that never accepted is NotFound.
    if (left.count() <= 0 || socket.connect(to, std::min(limits_.connectTimeout, left)) != 0) {
        return BanFailure::Connect;
    }
    return BanFailure::None;
}

BanFailure BanService::sendWithin(Socket& socket, Deadline deadline, const std::string& request) {
    if (const BanFailure failure = connectWithin(socket, deadline); failure != BanFailure::None) {
        return failure;
    }
    size_t sent = 0;
    const auto left = timeLeft(deadline);
    if (left.count() <= 0 || socket.send(request.data(), request.size(), sent, left) != 0) {
        return BanFailure::Send;
    }
    return BanFailure::None;
}

// Feeds pieces to the parser until it stops asking for more. The time left is worked out anew for
// each piece, so a server that trickles bytes cannot stretch the exchange past the deadline.
bool BanService::readReply(Socket& socket, Deadline deadline, size_t maxReplyBytes,
                           std::string& head, std::string& body) {
    SoapReply reply(maxReplyBytes);
    char piece[kReplyReadPiece];
    while (reply.status() == ReplyStatus::Incomplete) {
        const auto left = timeLeft(deadline);
        size_t received = 0;
        // Zero bytes received means the server closed the connection, and here the reply is still
        // incomplete, so it counts as cut.
        if (left.count() <= 0 || socket.recv(piece, sizeof piece, received, left) != 0 ||
            received == 0) {
            return false;
        }
        // Keeps the first 4096 bytes at most: after pieces of 3000 and 3000, the second adds only
        // 1096. The parser below still gets every byte.
        if (head.size() < kReplyReadPiece) {
            head.append(piece, std::min(received, kReplyReadPiece - head.size()));
        }
        reply.feed(piece, received);
    }
    // The parser has given the reply up. The body is assigned only on success, while the head may
    // already hold bytes.
    if (reply.status() != ReplyStatus::Complete) {
        return false;
    }
    body = reply.body();
    return true;
}

// None means that a whole reply arrived, not that the service agreed: the HTTP status is not
// looked at here, and the caller finds out from the body whether it holds an answer.
BanFailure BanService::exchange(const char* soapAction, const std::string& body,
                                std::string& replyBody) {
    const Deadline deadline = SteadyClock::now() + limits_.timeLimit;
    Socket socket;
    if (const BanFailure failure =
            sendWithin(socket, deadline, buildSoapRequest(host(), soapAction, body));
        failure != BanFailure::None) {
        return failure;
    }
    std::string head;
    if (!readReply(socket, deadline, limits_.maxReplyBytes, head, replyBody)) {
        return BanFailure::Reply;
    }
    return BanFailure::None;
}

bool BanService::addInfraction(CommunityId reported, bool* result) {
    // Loaded once, so the id that is tested is also the id that is sent, even if another thread
    // changes it meanwhile.
    const CommunityId reporter = state_.localId.load();
    if (!state_.gameFound.load() || reporter == 0) {
        return false;
    }
    std::string replyBody;
    const BanFailure failure =
        exchange(kAddInfractionAction, buildAddInfractionBody(reporter, reported), replyBody);
    if (failure != BanFailure::None) {
        printFailure(failure);
        return false;
    }
    const std::optional<bool> verdict = readAddInfractionReply(replyBody);
    // A whole reply without a verdict, unlike a failed exchange, returns false without going
    // through printFailure.
    if (!verdict.has_value()) {
        return false;
    }
    if (result != nullptr) {
        *result = *verdict;
    }
    return true;
}

int BanService::postEvidence(const std::string& json) {
    const Deadline deadline = SteadyClock::now() + limits_.timeLimit;
    Socket socket;
    if (sendWithin(socket, deadline, buildEvidenceRequest(host(), json)) != BanFailure::None) {
        return 0;
    }
    // Only the status line matters; the rest of the reply is left unread.
    std::string head;
    char piece[kReplyReadPiece];
    // Searching all that has arrived finds a line end split between two pieces. The size test
    // stops a server that never ends its first line.
    while (head.find("\r\n") == std::string::npos && head.size() < kReplyReadPiece) {
        const auto left = timeLeft(deadline);
        size_t received = 0;
        if (left.count() <= 0 || socket.recv(piece, sizeof piece, received, left) != 0 ||
            received == 0) {
            // Leaves the loop rather than the method: what has arrived is still examined for a
            // status, and 0 is returned if there is none.
            break;
        }
        head.append(piece, received);
    }
    return httpStatusOf(head).value_or(0);
}

// The body is filled whatever the status, so an error page arrives here too; the caller must check
// the status before using it. The reply cap is the caller's, not the one in the limits.
int BanService::getJson(std::string_view target, size_t maxReplyBytes, std::string& body) {
    const Deadline deadline = SteadyClock::now() + limits_.timeLimit;
    Socket socket;
    if (sendWithin(socket, deadline, buildGetRequest(host(), target)) != BanFailure::None) {
        return 0;
    }
    std::string head;
    if (!readReply(socket, deadline, maxReplyBytes, head, body)) {
        return 0;
    }
    return httpStatusOf(head).value_or(0);
}

BanFailure BanService::askBanList(std::span<const CommunityId> ids,
                                  std::vector<BanStatusValue>& answers) {
    std::string replyBody;
    const BanFailure failure =
        exchange(kGetBanListAction, buildGetBanListBody({ids.begin(), ids.end()}), replyBody);
    // The answers are replaced in either case, so a failure never leaves those of an earlier call.
    // None with no answers is possible, and BanCache backs off then as well.
    answers =
        failure == BanFailure::None ? readBanListReply(replyBody) : std::vector<BanStatusValue>{};
    return failure;
}

// Never destroyed, so detached threads can still use it while the process exits. It starts with
// the default host until setHost is called.
BanService& banService() {
    static NoDestructor<BanService> instance(gameState());
    return *instance;
}

}  // namespace mv
