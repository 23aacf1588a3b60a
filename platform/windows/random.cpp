/*
 * Fills a buffer from the system's preferred random generator, in pieces because its length
 * parameter is narrower than size_t on 64-bit Windows.
 */
#include "platform/windows/win.h"
// win.h first: bcrypt.h needs the Windows types.
#include <bcrypt.h>

#include <climits>

#include "platform/random.h"

namespace mv {

int32_t fillSystemRandom(void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        // 5368709120 bytes go as 4294967295 and then 1073741825.
        const ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        const NTSTATUS status =
            BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Failure codes are negative.
        if (status < 0) {
            return static_cast<int32_t>(status);
        }
        bytes += piece;
        size -= piece;
    }
    return 0;
}

}  // namespace mv
