// Log-in passwords: argon2id at libsodium's interactive limits. Each hash
// takes 64 MiB and tens of milliseconds of a core, so a few process-wide
// slots bound how many run at once; a caller that finds none free is told
// at once that the server is busy rather than queued.
//
// Threads: any thread; the slots are shared by the whole process.
#pragma once

#include <optional>
#include <string>

namespace mv::server {

// Empty when no hashing slot was free or libsodium failed.
std::optional<std::string> hashPassword(const std::string& password);

// Also costs one verification when `hash` is empty or not a hash, so that
// the answer takes as long for an unknown name as for a known one.
enum class PasswordCheck { Match, NoMatch, Busy };
PasswordCheck checkPassword(const std::string& password, const std::string& hash);

// Whether a hash that just matched was made at other limits than today's,
// so that the log-in should store a fresh one.
bool needsRehash(const std::string& hash);

}  // namespace mv::server
