// Windows console: standard output and input, title through the console API.
#include <cstdio>
#include <mutex>
#include <string>

#include "common/no_destructor.h"
#include "platform/console.h"
#include "platform/windows/win.h"

namespace mv {
namespace {

class WindowsConsole final : public Console {
public:
    void write(std::string_view text) override {
        std::lock_guard<std::mutex> hold(outMutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    void setTitle(std::string_view title) override { SetConsoleTitleA(std::string(title).c_str()); }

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
    static NoDestructor<WindowsConsole> instance;
    return *instance;
}

}  // namespace mv
