/*
 * Checks the update settings and renders them as a two-line text answer. versionFileResponse
 * writes the values as they are, relying on versionFileProblem having returned an empty string for
 * them.
 */
#include "server/http/version_file.h"

#include "common/download_address.h"
#include "common/version.h"

namespace mv::server {
namespace {

bool hasControlOrBlank(const std::string& text) {
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative without the cast and
        // count as control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == ' ') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string versionFileProblem(const VersionFileSettings& settings) {
    if (settings.latestVersion.empty() || hasControlOrBlank(settings.latestVersion)) {
        return "LatestVersion must be one word, such as " MORVELLAN_VERSION ".";
    }
    if (settings.downloadAddress.empty()) {
        return settings.latestVersion == programVersion
                   ? std::string()
                   : "DownloadAddress must be set when LatestVersion is not " +
                         std::string(programVersion) + ".";
    }
    if (!safeDownloadAddress(settings.downloadAddress)) {
        return "DownloadAddress must be an http:// or https:// address.";
    }
    return {};
}

Response versionFileResponse(const VersionFileSettings& settings) {
    Response response;
    response.contentType = "text/plain; charset=utf-8";
    // A cache may keep the file but must revalidate it before use.
    response.headers.emplace_back("Cache-Control", "no-cache");
    // An empty address still gets its line, so the body then ends in two CR LF pairs.
    response.body = settings.latestVersion + "\r\n" + settings.downloadAddress + "\r\n";
    return response;
}

}  // namespace mv::server
