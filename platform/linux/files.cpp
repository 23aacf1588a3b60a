/*
 * Creates empty files closed to everyone but their owner and hands back no open descriptor;
 * removing them is left to the caller.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace mv {

bool createPrivateFile(const std::string& path) {
    // O_EXCL turns an existing path, even a dangling symlink, into a failure.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

std::optional<std::string> createTemporaryFile(const std::string& prefix) {
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    if (error) {
        return std::nullopt;
    }
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    // mkstemp overwrites the six X's in place, so pattern then holds the real path.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        return std::nullopt;
    }
    ::close(fd);
    return pattern;
}

}  // namespace mv
