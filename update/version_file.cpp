/*
 * Cuts the text of a version file into its two fields and tidies them; each result is a new
 * string, so it outlives the view passed in.
 */
#include "update/version_file.h"

#include "common/console_text.h"

namespace mv {

std::optional<VersionFile> splitVersionFile(std::string_view body) {
    const size_t lineFeed = body.find('\n');
    if (lineFeed == std::string_view::npos) {
        return std::nullopt;
    }
    VersionFile file;
    // For "1.4\r\nX" the line feed is at 4, so the first 3 bytes, "1.4", are kept.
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

std::string printableText(std::string_view text) {
    return consoleSafe(text);
}

}  // namespace mv
