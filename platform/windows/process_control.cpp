// Close and crash handling on Windows.
//
// The console's control events (Ctrl-C, Ctrl-Break, close, log-off,
// shut-down) all end the process through the system's default handling,
// which skips the exit handler; so every one of them runs the close hook
// first and then answers "not handled" to let that default handling go on.
// The crash hook runs from the unhandled-exception filter, which then lets
// the normal crash handling continue.
#include "platform/process_control.h"
#include "platform/windows/win.h"

namespace mv {
namespace {

void (*closeHook)() = nullptr;
void (*crashHook)() = nullptr;

BOOL WINAPI onConsoleControl(DWORD /*event*/) {
    if (closeHook != nullptr) {
        closeHook();
    }
    return FALSE;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* /*info*/) {
    if (crashHook != nullptr) {
        crashHook();
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void installCloseHandler(void (*onClose)()) {
    closeHook = onClose;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void installCrashHandler(void (*onCrash)()) {
    crashHook = onCrash;
    SetUnhandledExceptionFilter(onUnhandledException);
}

}  // namespace mv
