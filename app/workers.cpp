/*
 * Starts threads through a replaceable starter and turns its std::system_error into false; other
 * exceptions pass through.
 */
#include "app/workers.h"

#include <system_error>
#include <thread>
#include <utility>

namespace mv {

void startDetachedThread(std::function<void()> body) {
    // Without detach, destroying the still joinable temporary would end the process.
    std::thread(std::move(body)).detach();
}

bool startWorker(const ThreadStarter& start, std::function<void()> body) {
    try {
        start(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool startGameMonitor(const ThreadStarter& start, ProcessMemory& memory, MonitorHooks hooks,
                      const std::stop_token& stop) {
    // Mutable, so that the captured hooks can be moved into the monitor.
    return startWorker(start, [&memory, hooks = std::move(hooks), stop]() mutable {
        runGameMonitor(memory, std::move(hooks), stop);
    });
}

}  // namespace mv
