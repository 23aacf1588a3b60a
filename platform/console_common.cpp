// The parts of the console that are the same on every platform.
#include <atomic>
#include <cstdarg>
#include <string>

#include "common/format.h"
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
    const std::string text = vstrformat(fmt, args);
    va_end(args);
    console().write(text);
}

}  // namespace mv
