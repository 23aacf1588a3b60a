// Text from outside (the game's memory, peers, servers) on its way to the
// user's terminal: console lines and the console title. Pure function;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mv {

// The text with every C0 control byte (below 0x20), DEL (0x7F) and C1
// control written as '?'. A C1 control is a byte 0x80..0x9F on its own or
// its UTF-8 form, 0xC2 followed by 0x80..0x9F, which becomes one '?'. The
// same bytes inside any other well-formed UTF-8 character are part of that
// character (the euro sign is E2 82 AC) and are kept.
// Names, chat lines, server names and server replies go through it, so that
// none of them can send escape sequences (title changes, screen clears,
// cursor moves) to the terminal. Every other byte is kept.
std::string consoleSafe(std::string_view text);

}  // namespace mv
