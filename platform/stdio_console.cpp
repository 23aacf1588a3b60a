/*
 * Writes text and reads lines through C stdio; a mutex keeps concurrent writes from mixing, while
 * reads take no lock.
 */
#include "platform/stdio_console.h"

#include <cstdio>

namespace mv {

void StdioConsole::write(std::string_view text) {
    std::lock_guard<std::mutex> hold(outMutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A prompt without a newline would otherwise stay in the buffer.
    std::fflush(stdout);
}

bool StdioConsole::readLine(std::string& line, size_t maxChars, bool& overlong) {
    line.clear();
    overlong = false;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (line.size() < maxChars) {
            line.push_back(static_cast<char>(c));
        } else {
            // Reading goes on to the newline, so the excess is not taken for the next line.
            overlong = true;
        }
    }
    if (!line.empty() && line.back() == '\r' && !overlong) {
        line.pop_back();
    }
    if (overlong) {
        line.clear();
    }
    // A last line without a newline still counts; false means input ended with nothing to return.
    return c != EOF || !line.empty() || overlong;
}

void StdioConsole::waitForKey() {
    (void)std::getchar();
}

}  // namespace mv
