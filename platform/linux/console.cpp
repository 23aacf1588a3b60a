// Linux console: standard output and input. The title goes out as the
// xterm title escape, and only to a terminal, so redirected output stays
// clean.
#include <unistd.h>

#include <string>

#include "common/no_destructor.h"
#include "platform/stdio_console.h"

namespace mv {
namespace {

class TerminalConsole final : public StdioConsole {
public:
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
};

}  // namespace

Console& systemConsole() {
    static NoDestructor<TerminalConsole> instance;
    return *instance;
}

}  // namespace mv
