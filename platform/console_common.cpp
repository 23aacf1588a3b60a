// The parts of the console that are the same on every platform.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace mv {
namespace {
std::atomic<Console*> installed{nullptr};
}

Console& console() {
    Console* c = installed.load(std::memory_order_acquire);
    return c != nullptr ? *c : systemConsole();
}

void setConsole(Console* replacement) {
    installed.store(replacement, std::memory_order_release);
}

void report(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, args);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    console().write(text);
}

}  // namespace mv
