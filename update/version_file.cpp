#include "update/version_file.h"

#include "common/console_text.h"
#include "common/text.h"

namespace mv {
namespace {

bool isControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

}  // namespace

std::optional<VersionFile> splitVersionFile(std::string_view body) {
    const size_t lineFeed = body.find('\n');
    if (lineFeed == std::string_view::npos) {
        return std::nullopt;
    }
    VersionFile file;
    file.version = lineFeed == 0 ? std::string(body) : std::string(body.substr(0, lineFeed - 1));
    file.downloadAddress = std::string(body.substr(lineFeed + 1));
    return file;
}

std::string trimAddress(std::string_view address) {
    size_t end = address.size();
    while (end > 0 && (address[end - 1] == '\r' || address[end - 1] == '\n' ||
                       address[end - 1] == ' ' || address[end - 1] == '\t')) {
        --end;
    }
    return std::string(address.substr(0, end));
}

bool safeDownloadAddress(std::string_view address) {
    size_t schemeLength = 0;
    if (startsWithIgnoreCase(address, "http://")) {
        schemeLength = 7;
    } else if (startsWithIgnoreCase(address, "https://")) {
        schemeLength = 8;
    } else {
        return false;
    }
    if (address.size() == schemeLength) {
        return false;
    }
    for (const char c : address) {
        if (isControl(c) || c == ' ') {
            return false;
        }
    }
    return true;
}

std::string printableText(std::string_view text) {
    return consoleSafe(text);
}

}  // namespace mv
