// Files a server keeps private: made readable by their owner alone from the
// moment they exist. Linux only (platform/linux).
//
// Threads: any thread.
#pragma once

#include <optional>
#include <string>

namespace mv {

// Creates `path` empty with owner-only permissions when nothing is there
// yet; an existing file is left as it is. False when nothing was created
// (it existed, or the folder refused).
bool createPrivateFile(const std::string& path);

// A new, empty, owner-only file in the system's temporary folder, named
// `prefix` and a random suffix; none when it cannot be made.
std::optional<std::string> createTemporaryFile(const std::string& prefix);

}  // namespace mv
