// How the process learns that it is being closed or has crashed.
// Installed once by start-up on the main thread, before any worker thread.
#pragma once

namespace mv {

// Runs `onClose` when the user or the system closes the tool (Linux:
// SIGHUP, SIGTERM or SIGINT; Windows: the console's close event). The hook
// runs on a thread of its own; when it returns the process ends. On Linux
// the close signals are blocked in the calling thread so that every thread
// started later inherits the mask and only the hook's thread sees them.
void installCloseHandler(void (*onClose)());

// Runs `onCrash` on the failing thread when the process crashes, then lets
// the system's normal crash handling go on. The hook must be
// async-signal-safe on Linux: it may not lock, allocate or print.
void installCrashHandler(void (*onCrash)());

}  // namespace mv
