// libFuzzer target: any bytes as the update server's version file. The
// split must give back the bytes it was given (version, one dropped byte,
// the line feed, the address), the address offered for opening must be a
// plain http(s) URL without control bytes or blanks, and what is shown to
// the user must have no control (C0, DEL, C1 in its UTF-8 form) and be no
// longer than the original.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/download_address.h"
#include "common/text.h"
#include "update/version_file.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

void checkShown(std::string_view original) {
    const std::string shown = mv::printableText(original);
    // A C1 control in its UTF-8 form (two bytes) is shown as one '?'.
    if (shown.size() > original.size()) {
        fail("printable text grew");
    }
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        const auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
        if (isControl(c) || (c == 0xC2 && next >= 0x80 && next <= 0x9F)) {
            fail("printable text kept a control");
        }
    }
}

void checkAddress(std::string_view address) {
    const std::string trimmed = mv::trimAddress(address);
    if (std::string_view(address).substr(0, trimmed.size()) != trimmed) {
        fail("trimmed address is not a prefix of the address");
    }
    if (!trimmed.empty()) {
        const char last = trimmed.back();
        if (last == '\r' || last == '\n' || last == ' ' || last == '\t') {
            fail("trimmed address still ends in a blank");
        }
    }
    for (const std::string_view candidate : {std::string_view(trimmed), address}) {
        if (!mv::safeDownloadAddress(candidate)) {
            continue;
        }
        const size_t scheme = mv::startsWithIgnoreCase(candidate, "https://")  ? 8
                              : mv::startsWithIgnoreCase(candidate, "http://") ? 7
                                                                               : 0;
        if (scheme == 0 || candidate.size() <= scheme) {
            fail("a safe address without an http(s) scheme and a rest");
        }
        for (const char c : candidate) {
            if (isControl(static_cast<unsigned char>(c)) || c == ' ') {
                fail("a safe address with a control byte or a space");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::optional<mv::VersionFile> file = mv::splitVersionFile(body);
    const size_t lineFeed = body.find('\n');
    if (file.has_value() != (lineFeed != std::string_view::npos)) {
        fail("split result does not follow the line feed");
    }
    checkShown(body);
    checkAddress(body);
    if (!file) {
        return 0;
    }
    const bool whole = lineFeed == 0;
    if (whole ? file->version != body
              : file->version.size() != lineFeed - 1 ||
                    body.substr(0, lineFeed - 1) != file->version) {
        fail("version is not the text before the line feed");
    }
    if (body.substr(lineFeed + 1) != file->downloadAddress) {
        fail("address is not the text after the line feed");
    }
    checkShown(file->version);
    checkAddress(file->downloadAddress);
    return 0;
}
