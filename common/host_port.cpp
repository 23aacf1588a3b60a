/*
 * Splits host and port in two layers: the first checks the form and returns views into the
 * caller's text, which must outlive them; the second converts the port to a number and copies the
 * name.
 */
#include "common/host_port.h"

namespace mv {

std::optional<HostPortText> splitHostPortText(std::string_view text) {
    std::string_view name = text;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // The brackets stay in the name: "[::1]:80" gives "[::1]" and ":80".
        name = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        name = text.substr(0, colon);
        rest = text.substr(colon);
    }
    if (name.empty()) {
        return std::nullopt;
    }
    if (rest.empty()) {
        return HostPortText{name, {}};
    }
    const std::string_view digits = rest.substr(1);
    // A bare trailing colon is refused, and so is text after ']' that does not start with one.
    // Five digits at most keep the later sum under 100000, so it cannot overflow.
    if (rest.front() != ':' || digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;  // also a second colon
        }
    }
    return HostPortText{name, digits};
}

std::optional<HostPort> splitHostPort(std::string_view text, uint16_t defaultPort) {
    const auto parts = splitHostPortText(text);
    // Bracketed names are refused here, though the text split accepts them.
    if (!parts.has_value() || parts->name.front() == '[') {
        return std::nullopt;
    }
    if (parts->port.empty()) {
        return HostPort{std::string(parts->name), defaultPort};
    }
    uint32_t port = 0;
    for (char c : parts->port) {
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    // Five digits can still exceed a port: "65536" gets this far and is refused, as is "0".
    if (port == 0 || port > 65535) {
        return std::nullopt;
    }
    return HostPort{std::string(parts->name), static_cast<uint16_t>(port)};
}

}  // namespace mv
