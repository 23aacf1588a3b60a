// Log-in passwords: argon2id at libsodium's interactive limits. Each hash
// takes 64 MiB and tens of milliseconds of a core, so a few process-wide
// slots bound how many run at once; a caller waits for one in the line of
// its network (hash_line.h), and is told that the server is busy when that
// line is full or the wait too long.
//
// Threads: any thread; the slots are shared by the whole process. A call
// may block for the wait.
#pragma once

#include <optional>
#include <string>

namespace mv::server {

// `network` is the client's (networkOf), whose line the hash waits in.
// Empty when no hashing slot came or libsodium failed.
std::optional<std::string> hashPassword(const std::string& password, const std::string& network);

// Also costs one verification when `hash` is empty or not a hash, so that
// the answer takes as long for an unknown name as for a known one.
enum class PasswordCheck { Match, NoMatch, Busy };
PasswordCheck checkPassword(const std::string& password, const std::string& hash,
                            const std::string& network);

// Whether a hash that just matched was made at other limits than today's,
// so that the log-in should store a fresh one.
bool needsRehash(const std::string& hash);

}  // namespace mv::server
