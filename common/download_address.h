// Which download addresses may be handed to the system's opener. Both the
// tool (before it opens what an update server offers) and the community
// server (before it offers an address from its settings) ask the same
// question, so they give the same answer.
#pragma once

#include <string_view>

namespace mv {

// True only for an http:// or https:// URL (scheme in any case) with
// something after the scheme and no control byte or space anywhere. Any
// other text (a local path, a file: URL, a UNC path, a command line) could
// run a program when handed to the system's opener, and is never opened.
bool safeDownloadAddress(std::string_view address);

}  // namespace mv
