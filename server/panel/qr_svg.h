// A QR code drawn by the server as inline SVG, so that an enrolment page
// needs neither script nor an image request: one <path> of the dark
// modules on a light square with a four-module quiet zone, as scanners
// expect. The panel's Content-Security-Policy lets inline SVG through
// (it is markup, not script), and the colours are attributes, not
// styles, so style-src does not touch them either.
//
// Threads: pure functions; any thread (libqrencode keeps no state).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::server {

constexpr int kQrQuietModules = 4;

// The symbol's modules, row by row: true is dark. Empty when the text
// does not fit a QR code or libqrencode fails.
struct QrMatrix {
    int width = 0;
    std::vector<bool> dark;  // width * width
    bool at(int x, int y) const {
        return dark[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
};
std::optional<QrMatrix> qrMatrix(std::string_view text);

// The <svg> element for `text`, sized in CSS pixels by `modulePixels`;
// empty when qrMatrix fails.
std::string qrSvg(std::string_view text, int modulePixels);

}  // namespace mv::server
