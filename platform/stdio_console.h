// The console over the C library's standard output and input, the same on
// every platform; each platform adds only its way of setting the title.
#pragma once

#include <mutex>
#include <string>

#include "platform/console.h"

namespace mv {

class StdioConsole : public Console {
public:
    void write(std::string_view text) override;
    bool readLine(std::string& line, size_t maxChars, bool& overlong) override;
    void waitForKey() override;

private:
    std::mutex outMutex_;
};

}  // namespace mv
