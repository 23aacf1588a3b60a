#include "server/panel/qr_svg.h"

#include <qrencode.h>

#include <memory>

#include "common/format.h"

namespace mv::server {

std::optional<QrMatrix> qrMatrix(std::string_view text) {
    const std::string terminated(text);
    // Medium error correction survives a glare on a screen; 8-bit mode
    // keeps the text as it is (an otpauth address mixes cases).
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(terminated.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code || code->width <= 0) {
        return std::nullopt;
    }
    QrMatrix matrix;
    matrix.width = code->width;
    const auto cells = static_cast<size_t>(code->width) * static_cast<size_t>(code->width);
    matrix.dark.resize(cells);
    for (size_t i = 0; i < cells; ++i) {
        // Bit 0 of each byte is the module's colour; the rest say what part
        // of the symbol it belongs to.
        matrix.dark[i] = (code->data[i] & 1) != 0;
    }
    return matrix;
}

std::string qrSvg(std::string_view text, int modulePixels) {
    const auto matrix = qrMatrix(text);
    if (!matrix) {
        return {};
    }
    const int side = matrix->width + 2 * kQrQuietModules;
    const std::string sideText = std::to_string(side);
    const std::string pixels = std::to_string(side * modulePixels);
    std::string path;
    for (int y = 0; y < matrix->width; ++y) {
        for (int x = 0; x < matrix->width;) {
            if (!matrix->at(x, y)) {
                ++x;
                continue;
            }
            // A run of dark modules in a row is one rectangle.
            int run = 1;
            while (x + run < matrix->width && matrix->at(x + run, y)) {
                ++run;
            }
            path +=
                strformat("M%d %dh%dv1h-%dz", x + kQrQuietModules, y + kQrQuietModules, run, run);
            x += run;
        }
    }
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" id=\"qr\" role=\"img\""
           " aria-label=\"QR code\" width=\"" +
           pixels + "\" height=\"" + pixels + "\" viewBox=\"0 0 " + sideText + " " + sideText +
           "\" shape-rendering=\"crispEdges\"><rect width=\"" + sideText + "\" height=\"" +
           sideText + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace mv::server
