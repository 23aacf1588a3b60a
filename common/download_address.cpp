/*
 * Accepts an address by its scheme first, then requires text after it and scans every byte.
 */
#include "common/download_address.h"

#include "common/text.h"

namespace mv {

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
        // Without the cast, bytes from 0x80 up could be negative where char is signed and fail the
        // control test.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == ' ') {
            return false;
        }
    }
    return true;
}

}  // namespace mv
