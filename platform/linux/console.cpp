// Linux console: standard output and input. The title goes out as the
// xterm title escape, and only to a terminal, so redirected output stays
// clean.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/no_destructor.h"
#include "platform/console.h"

namespace mv {
namespace {

class TerminalConsole final : public Console {
public:
    void write(std::string_view text) override {
        std::lock_guard<std::mutex> hold(outMutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    void setTitle(std::string_view title) override {
        if (isatty(STDOUT_FILENO) == 0) {
            return;
        }
        std::string escape = "\033]0;";
        for (char c : title) {
            // A control byte would end the escape early and print the rest.
            escape.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
        }
        escape += '\a';
        write(escape);
    }

    bool readLine(std::string& line, size_t maxChars, bool& overlong) override {
        line.clear();
        overlong = false;
        int c = 0;
        while ((c = std::getchar()) != EOF && c != '\n') {
            if (line.size() < maxChars) {
                line.push_back(static_cast<char>(c));
            } else {
                overlong = true;
            }
        }
        if (!line.empty() && line.back() == '\r' && !overlong) {
            line.pop_back();
        }
        if (overlong) {
            line.clear();
        }
        return c != EOF || !line.empty() || overlong;
    }

    void waitForKey() override { (void)std::getchar(); }

private:
    std::mutex outMutex_;
};

}  // namespace

Console& systemConsole() {
    static NoDestructor<TerminalConsole> instance;
    return *instance;
}

}  // namespace mv
