/*
 * Fills a buffer from getrandom(), calling it again for the remainder, since one call may deliver
 * fewer bytes than asked or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace mv {

int32_t fillSystemRandom(void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(bytes + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace mv
