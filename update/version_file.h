// The update server's version file: the newest version and the address to
// download it from, separated by the first line feed. Pure functions over
// bytes that come from the network; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mv {

struct VersionFile {
    std::string version;
    std::string downloadAddress;
};

// Splits at the first line feed. The version is everything before it except
// the byte directly before it (the file's lines end in CR LF, and that byte
// is dropped unseen); when the line feed is the first byte the version is
// the whole body. The address is everything after the line feed, unchanged.
// None when the body holds no line feed.
std::optional<VersionFile> splitVersionFile(std::string_view body);

// The address as it is offered for opening: the line break (and any blanks)
// that usually close the file are not part of it.
std::string trimAddress(std::string_view address);

// consoleSafe(): the text with every control byte shown as '?', so that a
// reply cannot send escape sequences to the user's terminal.
std::string printableText(std::string_view text);

}  // namespace mv
