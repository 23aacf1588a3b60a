// Windows console: standard output and input, title through the console API.
#include <string>

#include "common/no_destructor.h"
#include "platform/stdio_console.h"
#include "platform/windows/win.h"

namespace mv {
namespace {

class WindowsConsole final : public StdioConsole {
public:
    void setTitle(std::string_view title) override { SetConsoleTitleA(std::string(title).c_str()); }
};

}  // namespace

Console& systemConsole() {
    static NoDestructor<WindowsConsole> instance;
    return *instance;
}

}  // namespace mv
