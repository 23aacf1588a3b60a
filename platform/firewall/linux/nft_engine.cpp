// Block filters on nftables.
//
// Layout: the table "inet morvellan" holds one base chain "input" on the
// input hook (policy accept, so it only ever drops what we ask). A blocked
// player gets a set named by his CommunityId and a rule that uses it:
//   set  p<id>  { type ipv4_addr; flags timeout; }  holding his one address,
//               added with "timeout 300s";
//   rule ip saddr @p<id> drop comment "Morvellan SubLayer"  in the input
//        chain, the comment being the display name every filter carries.
// The rule's handle is the filter id. The set name is the player's key:
// the kernel keeps set names unique, so a player can never hold two
// filters, and "already exists" means a rule for @p<id> is in the chain.
//
// Why a set per player and not one set of addresses: only set elements can
// time out in the kernel, and the time-out is what lifts a block when the
// tool is killed without a chance to clean up. One shared set would be keyed
// by address; two players behind one NAT address would then share one
// element, and lifting one of them would lift the other. With a set per
// player each block lapses on its own, and a rule whose element has lapsed
// simply matches nothing until the next start-up removes the table.
//
// Clean-up has three layers: close() deletes the table; a stale table of a
// killed run is deleted at open(); and in a fatal-signal handler
// emergencyClear() sends a pre-built netlink batch that deletes the table.
// libnftables allocates and locks, so it cannot be used there: the batch is
// built at open() into a fixed buffer and sent with one sendto() on a
// NETLINK_NETFILTER socket opened then, which is async-signal-safe. The same
// socket and batch (with an acknowledgement requested) do the stale-table
// removal at open(), which also gives open() the kernel's own error code:
// EPERM without CAP_NET_ADMIN, EOPNOTSUPP or EPROTONOSUPPORT without
// nftables in the kernel.
//
// Everything written into a command is a number (ids, handles, dotted
// addresses, seconds), so no outside text ever reaches the nft parser.
//
// Drift: another program may delete the table or a rule ("nft flush
// ruleset"). Listing the table on every monitor pass would cost a netlink
// dump ten times a second; instead mayHaveChanged() asks the kernel for the
// ruleset's generation (NFT_MSG_GETGEN, one small request and answer on the
// socket above), which every transaction in the network namespace, ours
// included, moves on. Only when it differs from the generation read just
// before the last listing is the table listed again. Set elements that time
// out do not move the generation; that is the kernel lifting a block on its
// own schedule, which the tool's sweep has already done by then.
//
// A block put back after it vanished gets the rest of its lifetime, not a
// fresh one: the element's time-out is the lifetime less the time since the
// tool's block began (at least one second).
#include "platform/firewall/linux/nft_engine.h"

#include <errno.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"

namespace mv {
namespace {

// Room for the batch begin, one table deletion and the batch end.
constexpr size_t kBatchBytes = 128;
constexpr size_t kReplyBytes = 8192;
constexpr int kReplyTimeoutSeconds = 5;
constexpr int kMaxReplyReads = 16;
constexpr const char* kFilterDisplayName = "Morvellan SubLayer";

constexpr size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

using Batch = std::array<unsigned char, kBatchBytes>;

// Appends one nfnetlink message: header, nfgenmsg and, when `table` is not
// empty, the table-name attribute. False when it does not fit.
bool appendMessage(Batch& out, size_t& used, uint16_t type, uint16_t flags, uint32_t seq,
                   uint8_t family, uint16_t resId, std::string_view table) {
    const size_t headerLen = align4(sizeof(nlmsghdr));
    const size_t attrLen = table.empty() ? 0 : sizeof(nlattr) + table.size() + 1;
    const size_t len = headerLen + sizeof(nfgenmsg) + align4(attrLen);
    if (used + len > out.size()) {
        return false;
    }
    unsigned char* p = out.data() + used;
    std::memset(p, 0, len);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(len);
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    std::memcpy(p, &header, sizeof header);
    // nfgenmsg: family, version, then res_id in network order.
    p[headerLen] = family;
    p[headerLen + 1] = NFNETLINK_V0;
    p[headerLen + 2] = static_cast<unsigned char>(resId >> 8);
    p[headerLen + 3] = static_cast<unsigned char>(resId & 0xFF);
    if (attrLen != 0) {
        nlattr attr{};
        attr.nla_len = static_cast<uint16_t>(attrLen);
        attr.nla_type = NFTA_TABLE_NAME;
        unsigned char* a = p + headerLen + sizeof(nfgenmsg);
        std::memcpy(a, &attr, sizeof attr);
        std::memcpy(a + sizeof attr, table.data(), table.size());
    }
    used += len;
    return true;
}

// A batch that deletes the whole table: begin, NFT_MSG_DELTABLE, end.
size_t buildDeleteTable(Batch& out, std::string_view table, bool wantAck, uint32_t seq) {
    size_t used = 0;
    const uint16_t request = NLM_F_REQUEST;
    const uint16_t deleteFlags = static_cast<uint16_t>(request | (wantAck ? NLM_F_ACK : 0));
    const auto deleteType = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELTABLE);
    const bool ok =
        appendMessage(out, used, NFNL_MSG_BATCH_BEGIN, request, seq, AF_UNSPEC,
                      NFNL_SUBSYS_NFTABLES, {}) &&
        appendMessage(out, used, deleteType, deleteFlags, seq + 1, NFPROTO_INET, 0, table) &&
        appendMessage(out, used, NFNL_MSG_BATCH_END, request, seq + 2, AF_UNSPEC,
                      NFNL_SUBSYS_NFTABLES, {});
    return ok ? used : 0;
}

// Waits for the kernel's answer to a batch: 0 or a positive errno.
int32_t readAck(int fd) {
    alignas(nlmsghdr) std::array<unsigned char, kReplyBytes> reply;
    for (int i = 0; i < kMaxReplyReads; ++i) {
        const ssize_t got = recv(fd, reply.data(), reply.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        size_t at = 0;
        const auto total = static_cast<size_t>(got);
        while (at + sizeof(nlmsghdr) <= total) {
            nlmsghdr header{};
            std::memcpy(&header, reply.data() + at, sizeof header);
            if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > total) {
                return EPROTO;
            }
            if (header.nlmsg_type == NLMSG_ERROR &&
                header.nlmsg_len >= sizeof(nlmsghdr) + sizeof(int)) {
                int error = 0;
                std::memcpy(&error, reply.data() + at + sizeof(nlmsghdr), sizeof error);
                return -error;
            }
            at += align4(header.nlmsg_len);
        }
    }
    return EPROTO;
}

std::string dotted(uint32_t a) {
    return strformat("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Reads the decimal number at `text[at]`; false when there is none.
bool readNumber(std::string_view text, size_t at, uint64_t& value, size_t* end = nullptr) {
    size_t i = at;
    uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - at < 20) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == at) {
        return false;
    }
    value = v;
    if (end != nullptr) {
        *end = i;
    }
    return true;
}

struct RuleLine {
    uint64_t communityId;
    uint64_t handle;
};

// Reads a dotted IPv4 address at `text[at]`; false when there is none.
bool readDotted(std::string_view text, size_t at, uint32_t& address) {
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        uint64_t octet = 0;
        size_t end = 0;
        if (!readNumber(text, at, octet, &end) || octet > 255) {
            return false;
        }
        value = (value << 8) | static_cast<uint32_t>(octet);
        at = end;
        if (part < 3) {
            if (at >= text.size() || text[at] != '.') {
                return false;
            }
            ++at;
        }
    }
    address = value;
    return true;
}

struct SetElement {
    uint64_t communityId;
    uint32_t address;
};

// Calls `visit` with each line of `text`, without its line feed.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string_view::npos) {
            stop = text.size();
        }
        visit(text.substr(start, stop - start));
        start = stop + 1;
    }
}

// The first element of every player set in a listing of the table:
//   set p<id> { ... elements = { <a.b.c.d> timeout ... } ... }
std::vector<SetElement> parseSetElements(std::string_view listing) {
    std::vector<SetElement> elements;
    bool inSet = false;
    uint64_t setId = 0;
    forEachLine(listing, [&](std::string_view line) {
        const size_t set = line.find("set p");
        size_t idEnd = 0;
        if (set != std::string_view::npos && readNumber(line, set + 5, setId, &idEnd) &&
            idEnd < line.size() && line[idEnd] == ' ') {
            inSet = true;
            return;
        }
        if (!inSet) {
            return;
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line.substr(first) == "}") {
            inSet = false;  // a set without elements
            return;
        }
        const size_t open = line.find("elements = { ");
        SetElement element{setId, 0};
        if (open != std::string_view::npos && readDotted(line, open + 13, element.address)) {
            elements.push_back(element);
            inSet = false;
        }
    });
    return elements;
}

// The block rules in a listing of the input chain printed with handles:
// "ip saddr @p<id> drop comment ... # handle <n>".
std::vector<RuleLine> parseRules(std::string_view listing) {
    std::vector<RuleLine> rules;
    forEachLine(listing, [&](std::string_view line) {
        const size_t set = line.find("saddr @p");
        const size_t handle = line.rfind("# handle ");
        RuleLine rule{};
        size_t idEnd = 0;
        if (set == std::string_view::npos || handle == std::string_view::npos ||
            !readNumber(line, set + 8, rule.communityId, &idEnd) || idEnd >= line.size() ||
            line[idEnd] != ' ' || !readNumber(line, handle + 9, rule.handle)) {
            return;
        }
        rules.push_back(rule);
    });
    return rules;
}

class NftEngine final : public FirewallEngine {
public:
    explicit NftEngine(std::chrono::seconds lifetime)
        : lifetimeSeconds_(lifetime.count() < 1 ? 1 : lifetime.count()) {}
    ~NftEngine() override {
        if (ctx_ != nullptr || socket_ >= 0) {
            close();
        }
    }
    NftEngine(const NftEngine&) = delete;
    NftEngine& operator=(const NftEngine&) = delete;

    int32_t open() override {
        if (ctx_ != nullptr) {
            close();
        }
        socket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        if (socket_ < 0) {
            return errno;
        }
        timeval timeout{};
        timeout.tv_sec = kReplyTimeoutSeconds;
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        kernel_ = sockaddr_nl{};
        kernel_.nl_family = AF_NETLINK;

        emergencySize_ = buildDeleteTable(emergencyBatch_, kNftTableName, false, 1);
        Batch probe{};
        const size_t probeSize = buildDeleteTable(probe, kNftTableName, true, 100);
        // Removes a table left by a run that was killed; ENOENT is the usual
        // answer, and any other refusal says the firewall is unusable.
        int32_t result = sendBatch(probe.data(), probeSize);
        if (result == 0) {
            result = readAck(socket_);
        }
        if (result != 0 && result != ENOENT) {
            closeSocket();
            return result;
        }

        ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
        if (ctx_ == nullptr) {
            closeSocket();
            return ENOMEM;
        }
        nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_ECHO);
        nft_ctx_buffer_output(ctx_);
        nft_ctx_buffer_error(ctx_);
        result = run(tableAndChain(), nullptr);
        if (result != 0) {
            nft_ctx_free(ctx_);
            ctx_ = nullptr;
            closeSocket();
            return result;
        }
        emergencyFd_.store(socket_, std::memory_order_release);
        return 0;
    }

    int32_t addBlock(uint32_t address, uint64_t communityId, std::chrono::milliseconds elapsed,
                     uint64_t& filterId) override {
        if (ctx_ == nullptr) {
            return ENOTCONN;
        }
        uint64_t existing = 0;
        if (findByKey(communityId, existing) == 0) {
            return kFilterAlreadyExists;
        }
        const auto id = static_cast<unsigned long long>(communityId);
        // The table and chain are declared again (a no-op when present), so
        // a ruleset flushed by someone else does not end blocking for good.
        // A set left without its rule (a half-failed deletion) is reused.
        const std::string command =
            tableAndChain() + strformat(
                                  "add set inet %s p%llu { type ipv4_addr; flags timeout; }\n"
                                  "flush set inet %s p%llu\n"
                                  "add element inet %s p%llu { %s timeout %llds }\n"
                                  "add rule inet %s input ip saddr @p%llu drop comment \"%s\"\n",
                                  kNftTableName, id, kNftTableName, id, kNftTableName, id,
                                  dotted(address).c_str(), timeoutAfter(elapsed), kNftTableName, id,
                                  kFilterDisplayName);
        std::string echo;
        const int32_t result = run(command, &echo);
        if (result != 0) {
            return result;
        }
        for (const RuleLine& rule : parseRules(echo)) {
            if (rule.communityId == communityId) {
                filterId = rule.handle;
                return 0;
            }
        }
        // Added, but the echo did not say under which handle: look it up.
        return findByKey(communityId, filterId);
    }

    int32_t findByKey(uint64_t communityId, uint64_t& filterId) override {
        std::vector<RuleLine> rules;
        const int32_t result = listRules(rules);
        if (result != 0) {
            return result;
        }
        for (const RuleLine& rule : rules) {
            if (rule.communityId == communityId) {
                filterId = rule.handle;
                return 0;
            }
        }
        return ENOENT;
    }

    int32_t deleteById(uint64_t filterId) override {
        std::vector<RuleLine> rules;
        const int32_t listed = listRules(rules);
        if (listed != 0) {
            return listed;
        }
        for (const RuleLine& rule : rules) {
            if (rule.handle == filterId) {
                return run(
                    strformat("delete rule inet %s input handle %llu\n"
                              "delete set inet %s p%llu\n",
                              kNftTableName, static_cast<unsigned long long>(filterId),
                              kNftTableName, static_cast<unsigned long long>(rule.communityId)),
                    nullptr);
            }
        }
        return ENOENT;
    }

    bool mayHaveChanged() override {
        uint32_t generation = 0;
        return !listedGenerationKnown_ || queryGeneration(generation) != 0 ||
               generation != listedGeneration_;
    }

    int32_t listFilters(std::vector<HeldFilter>& filters) override {
        if (ctx_ == nullptr) {
            return ENOTCONN;
        }
        // Read first: a change made while the table is listed moves the
        // generation past this one, so the next pass looks again.
        uint32_t generation = 0;
        listedGenerationKnown_ = queryGeneration(generation) == 0;
        listedGeneration_ = generation;
        std::string listing;
        const int32_t result = run(strformat("list table inet %s\n", kNftTableName), &listing);
        filters.clear();
        if (result != 0) {
            // libnftables leaves no telling errno for a missing table; the
            // list of table names tells it apart from a real failure.
            if (!tableExists()) {
                return 0;  // the table is gone, and every filter with it
            }
            listedGenerationKnown_ = false;
            return result;
        }
        const std::vector<SetElement> elements = parseSetElements(listing);
        for (const RuleLine& rule : parseRules(listing)) {
            HeldFilter held;
            held.communityId = rule.communityId;
            held.filterId = rule.handle;
            for (const SetElement& element : elements) {
                if (element.communityId == rule.communityId) {
                    held.address = element.address;
                }
            }
            filters.push_back(held);
        }
        return 0;
    }

    void close() override {
        emergencyFd_.store(-1, std::memory_order_release);
        listedGenerationKnown_ = false;
        if (ctx_ != nullptr) {
            run(strformat("delete table inet %s\n", kNftTableName), nullptr);
            nft_ctx_free(ctx_);
            ctx_ = nullptr;
        }
        closeSocket();
    }

    void emergencyClear() noexcept override {
        const int fd = emergencyFd_.load(std::memory_order_acquire);
        if (fd < 0 || emergencySize_ == 0) {
            return;
        }
        (void)sendto(fd, emergencyBatch_.data(), emergencySize_, MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&kernel_), sizeof kernel_);
    }

private:
    static std::string tableAndChain() {
        return strformat(
            "add table inet %s\n"
            "add chain inet %s input { type filter hook input priority filter - 10; policy accept; "
            "}\n",
            kNftTableName, kNftTableName);
    }

    // False only when the kernel listed its tables and ours was not there.
    bool tableExists() {
        std::string tables;
        if (run("list tables inet\n", &tables) != 0) {
            return true;
        }
        const std::string line = strformat("table inet %s\n", kNftTableName);
        return tables.find(line) != std::string::npos;
    }

    // The element's time-out: what is left of the lifetime after `elapsed`,
    // rounded up to whole seconds and at least one.
    long long timeoutAfter(std::chrono::milliseconds elapsed) const {
        const long long spent = elapsed.count() < 0 ? 0 : elapsed.count() / 1000;
        return lifetimeSeconds_ - spent < 1 ? 1 : lifetimeSeconds_ - spent;
    }

    // Asks the kernel for the ruleset's generation: 0, or an errno.
    int32_t queryGeneration(uint32_t& generation) {
        if (socket_ < 0) {
            return ENOTCONN;
        }
        const uint32_t seq = ++sequence_;
        alignas(nlmsghdr) std::array<unsigned char, 32> request{};
        const size_t headerLen = align4(sizeof(nlmsghdr));
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(headerLen + sizeof(nfgenmsg));
        header.nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN);
        header.nlmsg_flags = NLM_F_REQUEST;
        header.nlmsg_seq = seq;
        std::memcpy(request.data(), &header, sizeof header);
        request[headerLen] = AF_UNSPEC;
        request[headerLen + 1] = NFNETLINK_V0;
        if (const int32_t sent = sendBatch(request.data(), header.nlmsg_len); sent != 0) {
            return sent;
        }
        alignas(nlmsghdr) std::array<unsigned char, kReplyBytes> reply;
        const auto newGen = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN);
        for (int i = 0; i < kMaxReplyReads; ++i) {
            const ssize_t got = recv(socket_, reply.data(), reply.size(), 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno == EAGAIN ? ETIMEDOUT : errno;
            }
            const auto total = static_cast<size_t>(got);
            for (size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
                nlmsghdr h{};
                std::memcpy(&h, reply.data() + at, sizeof h);
                if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > total) {
                    return EPROTO;
                }
                // Answers to anything else (a crash batch's error) are skipped.
                if (h.nlmsg_seq == seq && h.nlmsg_type == NLMSG_ERROR &&
                    h.nlmsg_len >= sizeof(nlmsghdr) + sizeof(int)) {
                    int error = 0;
                    std::memcpy(&error, reply.data() + at + sizeof(nlmsghdr), sizeof error);
                    return error != 0 ? -error : EPROTO;
                }
                if (h.nlmsg_seq == seq && h.nlmsg_type == newGen) {
                    size_t attr = at + headerLen + sizeof(nfgenmsg);
                    const size_t end = at + h.nlmsg_len;
                    while (attr + sizeof(nlattr) <= end) {
                        nlattr a{};
                        std::memcpy(&a, reply.data() + attr, sizeof a);
                        if (a.nla_len < sizeof(nlattr) || attr + a.nla_len > end) {
                            break;
                        }
                        if ((a.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID &&
                            a.nla_len >= sizeof(nlattr) + sizeof(uint32_t)) {
                            // Network order.
                            const unsigned char* v = reply.data() + attr + sizeof(nlattr);
                            generation = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) |
                                         (uint32_t{v[2]} << 8) | uint32_t{v[3]};
                            return 0;
                        }
                        attr += align4(a.nla_len);
                    }
                    return EPROTO;
                }
                at += align4(h.nlmsg_len);
            }
        }
        return EPROTO;
    }

    int32_t sendBatch(const unsigned char* data, size_t size) {
        if (size == 0) {
            return EMSGSIZE;
        }
        const ssize_t sent = sendto(socket_, data, size, 0,
                                    reinterpret_cast<const sockaddr*>(&kernel_), sizeof kernel_);
        return sent < 0 ? errno : 0;
    }

    // Runs nft commands as one transaction: 0, or the errno left by the
    // failing netlink exchange (EIO when libnftables left none).
    int32_t run(const std::string& command, std::string* output) {
        errno = 0;
        const int rc = nft_run_cmd_from_buffer(ctx_, command.c_str());
        const int error = errno;
        const char* text = nft_ctx_get_output_buffer(ctx_);
        (void)nft_ctx_get_error_buffer(ctx_);  // drains it for the next command
        if (output != nullptr) {
            *output = text != nullptr ? text : "";
        }
        if (rc == 0) {
            return 0;
        }
        return error > 0 ? error : EIO;
    }

    int32_t listRules(std::vector<RuleLine>& rules) {
        if (ctx_ == nullptr) {
            return ENOTCONN;
        }
        std::string listing;
        const int32_t result =
            run(strformat("list chain inet %s input\n", kNftTableName), &listing);
        if (result != 0) {
            return result;
        }
        rules = parseRules(listing);
        return 0;
    }

    void closeSocket() {
        if (socket_ >= 0) {
            ::close(socket_);
            socket_ = -1;
        }
    }

    const long long lifetimeSeconds_;
    uint32_t sequence_ = 1000;
    bool listedGenerationKnown_ = false;
    uint32_t listedGeneration_ = 0;
    nft_ctx* ctx_ = nullptr;
    int socket_ = -1;
    // Read by emergencyClear(), possibly from a signal handler on any
    // thread; written only by open() and close().
    std::atomic<int> emergencyFd_{-1};
    Batch emergencyBatch_{};
    size_t emergencySize_ = 0;
    sockaddr_nl kernel_{};
};

}  // namespace

std::unique_ptr<FirewallEngine> makeNftEngine(std::chrono::seconds lifetime) {
    return std::make_unique<NftEngine>(lifetime);
}

std::unique_ptr<FirewallEngine> makeSystemFirewallEngine() {
    return makeNftEngine(kKernelBlockLifetime);
}

}  // namespace mv
