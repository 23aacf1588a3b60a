// The console: where report lines go, the window or terminal title, and the
// user's command lines. One process-wide instance; tests install their own.
// write() and setTitle() may be called from any thread; readLine() and
// readKey() only from the main thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/format.h"

namespace mv {

class Console {
public:
    virtual ~Console() = default;

    // Writes the text as one piece; concurrent writers never interleave.
    virtual void write(std::string_view text) = 0;
    // Sets the console title (a terminal's title escape on Linux, when
    // standard output is a terminal; nothing otherwise).
    virtual void setTitle(std::string_view title) = 0;
    // Reads one line without its line end. A line longer than maxChars is
    // read to its end and dropped: `line` is cleared and `overlong` set, so
    // the tail of a long line can never be taken as a command. Returns false
    // at the end of input.
    virtual bool readLine(std::string& line, size_t maxChars, bool& overlong) = 0;
    // Waits for one character (the Enter that closes the console). Returns
    // at once at the end of input.
    virtual void waitForKey() = 0;
};

// The console that report lines go to. Defaults to the system console.
Console& console();
// Replaces the process console; call before any worker thread starts.
// Passing nullptr restores the system console. Not owned.
void setConsole(Console* replacement);
// The real terminal/console of the process.
Console& systemConsole();

// Formats and writes one report to console().
void report(const char* fmt, ...) MV_PRINTF(1, 2);

}  // namespace mv
