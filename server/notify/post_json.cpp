// The libcurl sender. libcurl resolves the name and may try several of its
// addresses (IPv6 and IPv4 side by side); each one comes through
// judgeAndOpen() as the very address about to be connected to, so the
// check and the connection cannot see two different DNS answers, and a
// refused address gets no socket at all: not even a SYN leaves.
#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/outgoing.h"
#include "server/notify/notifier.h"

namespace mv::server {
namespace {

constexpr long kConnectMillis = 5000;
constexpr long kTotalMillis = 10000;

struct Judge {
    const ReceiverRules* rules = nullptr;
    std::string refused;       // the first address refused, as text
    bool privateOnly = false;  // ... and WebhookAllowPrivate would have let it through
};

curl_socket_t judgeAndOpen(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto& judge = *static_cast<Judge*>(user);
    const auto endpoint = readSocketAddress(&address->addr, address->addrlen);
    if (!endpoint) {
        if (judge.refused.empty()) {
            judge.refused = "an address of an unknown family";
        }
        return CURL_SOCKET_BAD;
    }
    const std::vector<Ipv6Bytes> machine = machineAddresses();
    if (!mayConnect(*judge.rules, endpoint->address, endpoint->port, machine)) {
        if (judge.refused.empty()) {
            judge.refused = addressText(endpoint->address);
            judge.privateOnly = reachOf(endpoint->address, endpoint->port, judge.rules->listeners,
                                        machine) == Reach::Private;
        }
        return CURL_SOCKET_BAD;
    }
    return openSocket(address->family, address->socktype, address->protocol);
}

size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) {
    return size * count;
}

}  // namespace

SendResult postJson(const std::string& url, const std::string& body, const ReceiverRules& rules) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return {false, "the HTTP client could not start"};
    }
    Judge judge{&rules, {}};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy from the environment would be the address connected to,
    // and the receiver's would go unjudged.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, judgeAndOpen);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &judge);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectMillis);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTotalMillis);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retryAfter);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    SendResult result;
    if (code != CURLE_OK) {
        if (!judge.refused.empty()) {
            result.refused = true;
            result.error = "not sent to " + judge.refused + ", which a webhook may not reach";
            if (judge.privateOnly) {
                result.error +=
                    " (WebhookAllowPrivate=1 allows a receiver on the community's "
                    "own network)";
            }
        } else {
            result.error = error[0] != '\0' ? error : curl_easy_strerror(code);
        }
        return result;
    }
    if (status < 200 || status > 299) {
        result.error = "the receiver answered " + std::to_string(status);
        if ((status == 429 || status == 503) && retryAfter > 0) {
            result.retryAfterMillis = static_cast<int64_t>(retryAfter) * 1000;
        }
        return result;
    }
    result.delivered = true;
    return result;
}

}  // namespace mv::server
