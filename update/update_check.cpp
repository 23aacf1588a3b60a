// The reply is read one byte per receive into an HttpMessage, so nothing is
// read past the declared body. HttpMessage ends a message without a
// content-length at its header block; a chunked reply (the request is
// HTTP/1.1, so a server may send one) is therefore read on here until its
// last chunk and decoded whole. Every wait is cut to what is left of one
// time limit, and the reply to one size cap, because start-up waits.
#include "update/update_check.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/download_address.h"
#include "common/host_port.h"
#include "common/text.h"
#include "net/http_message.h"
#include "platform/console.h"
#include "update/version_file.h"

namespace mv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunkedReadPiece = 512;

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : end_(Clock::now() + limit) {}
    // What is left, at least 1 ms while any is; 0 once it has passed.
    std::chrono::milliseconds left(std::chrono::milliseconds cap) const {
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
        if (rest <= std::chrono::milliseconds::zero()) {
            return std::chrono::milliseconds::zero();
        }
        return rest < cap ? rest : cap;
    }
    bool passed() const { return Clock::now() >= end_; }

private:
    Clock::time_point end_;
};

enum class Connected : uint8_t { Yes, NoneAccepts, NoSocket };

Connected connectFirst(const std::vector<uint32_t>& addresses, uint16_t port,
                       const UpdateCheckLimits& limits, const Deadline& deadline, Socket& out) {
    for (const uint32_t address : addresses) {
        const auto wait = deadline.left(limits.connectTimeout);
        if (wait == std::chrono::milliseconds::zero()) {
            return Connected::NoneAccepts;
        }
        // A socket whose connect failed cannot be used again portably, so
        // every address gets a fresh one.
        Socket attempt;
        if (Socket::openTcp(attempt) != 0) {
            return Connected::NoSocket;
        }
        if (attempt.connect(SocketAddress{address, port}, wait) == 0) {
            out = std::move(attempt);
            return Connected::Yes;
        }
    }
    return Connected::NoneAccepts;
}

bool isChunked(const HttpMessage& reply) {
    const auto coding = reply.header("transfer-encoding");
    if (!coding) {
        return false;
    }
    return lowerAscii(*coding).find("chunked") != std::string::npos;
}

// Reads on after the header block until the chunked body is whole. None when
// the server stops early, sends more than the cap, or breaks the framing.
std::optional<std::string> readChunkedBody(Socket& socket, const HttpMessage& reply,
                                           size_t headerBytes, const UpdateCheckLimits& limits,
                                           const Deadline& deadline) {
    const size_t rawCap =
        limits.maxReplyBytes > headerBytes ? limits.maxReplyBytes - headerBytes : 0;
    ChunkedDecoder decoder(rawCap);
    std::string_view first = reply.bytesAfterHeaders();
    size_t raw = std::min(first.size(), rawCap);
    decoder.feed(first.substr(0, raw));
    char piece[kChunkedReadPiece];
    for (;;) {
        if (decoder.status() == ChunkedStatus::Complete) {
            return decoder.data();
        }
        if (decoder.status() != ChunkedStatus::Incomplete || raw >= rawCap) {
            return std::nullopt;
        }
        const auto wait = deadline.left(limits.timeLimit);
        if (wait == std::chrono::milliseconds::zero()) {
            return std::nullopt;
        }
        const size_t room = rawCap - raw;
        size_t received = 0;
        if (socket.recv(piece, room < sizeof piece ? room : sizeof piece, received, wait) != 0 ||
            received == 0) {
            return std::nullopt;
        }
        raw += received;
        decoder.feed(std::string_view(piece, received));
    }
}

}  // namespace

void UpdateCheck(const std::string& host, UpdateOffer& offer, const UpdateCheckLimits& limits,
                 HostResolver resolve) {
    report("Checking version..\n");

    // Resolution counts against the one time limit of the whole check.
    const Deadline deadline(limits.timeLimit);
    const std::optional<HostPort> server = splitHostPort(host, kUpdatePort);
    std::vector<uint32_t> addresses;
    if (!server ||
        resolveIpv4Within(server->host, addresses, deadline.left(limits.timeLimit), resolve) != 0 ||
        addresses.empty()) {
        report("Error finding version server..\n");
        return;
    }

    Socket socket;
    switch (connectFirst(addresses, server->port, limits, deadline, socket)) {
        case Connected::Yes:
            break;
        case Connected::NoneAccepts:
            report("Error finding version server..\n");
            return;
        case Connected::NoSocket:
            return;  // a socket that cannot be made is not reported
    }

    const std::string request =
        "GET /version.txt HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: text\r\n\r\n";
    size_t sent = 0;
    if (socket.send(request.data(), request.size(), sent, deadline.left(limits.timeLimit)) != 0) {
        return;
    }

    HttpMessage reply(limits.maxReplyBytes);
    size_t fed = 0;
    HttpReadStatus status = HttpReadStatus::Incomplete;
    while (status == HttpReadStatus::Incomplete) {
        const auto wait = deadline.left(limits.timeLimit);
        if (wait == std::chrono::milliseconds::zero()) {
            break;
        }
        char byte = 0;
        size_t received = 0;
        if (socket.recv(&byte, 1, received, wait) != 0 || received == 0) {
            break;
        }
        ++fed;
        status = reply.feed(&byte, 1);
    }
    if (status != HttpReadStatus::Complete || reply.secondToken() != "200") {
        report("Error retrieving version information..\n");
        return;
    }

    std::string body;
    if (isChunked(reply)) {
        const size_t headerBytes = fed - reply.bytesAfterHeaders().size();
        std::optional<std::string> data =
            readChunkedBody(socket, reply, headerBytes, limits, deadline);
        if (!data) {
            report("Error retrieving version information..\n");
            return;
        }
        // Read like any other body: up to its first NUL byte.
        body = data->substr(0, data->find('\0'));
    } else if (const auto text = reply.body()) {
        body = std::string(*text);
    }
    socket.close();

    const std::optional<VersionFile> file = splitVersionFile(body);
    if (!file) {
        return;
    }
    if (file->version == programVersion) {
        report("Version is up to date..\n");
        return;
    }
    const std::string line = "New version, " + printableText(file->version) + ", is available";
    report("%s\n", line.c_str());
    // The address comes over plain HTTP: one that could run a program when
    // handed to the system's opener is refused before the user is asked.
    const std::string address = trimAddress(file->downloadAddress);
    if (!safeDownloadAddress(address)) {
        report("Download address refused..\n");
        return;
    }
    if (!offer.askYesNo(kDownloadQuestion, line)) {
        return;
    }
    offer.openAddress(address);
}

}  // namespace mv
