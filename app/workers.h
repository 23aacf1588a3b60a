// Starting the worker threads: each runs detached for the life of the
// process. A thread that the system cannot make is skipped, never the end of
// the program: start-up goes on to the console loop, from which the user can
// still leave through the exit path that lifts every block. Called on the
// main thread (and by the monitor for the host finder).
#pragma once

#include <functional>
#include <stop_token>

#include "game/game_monitor.h"
#include "platform/process_memory.h"

namespace mv {

// Makes one thread that runs `body`, detached. Throws std::system_error when
// the system cannot make it, as std::thread does.
using ThreadStarter = std::function<void(std::function<void()> body)>;

// The real starter: a detached std::thread.
void startDetachedThread(std::function<void()> body);

// Starts `body` with `start`. True when started; false, with nothing
// reported and nothing thrown, when the thread could not be made.
bool startWorker(const ThreadStarter& start, std::function<void()> body);

// Starts the game monitor over `memory` with `start`, guarded like every
// other worker. `memory` must outlive the process's threads.
bool startGameMonitor(const ThreadStarter& start, ProcessMemory& memory, MonitorHooks hooks,
                      const std::stop_token& stop);

}  // namespace mv
