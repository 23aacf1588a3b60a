// Close and crash handling on Linux.
//
// Close: SIGHUP, SIGTERM and SIGINT are blocked in the installing thread
// (and so in every thread started after it) and taken by one thread with
// sigwait. The hook therefore runs as ordinary code, free to lock and to
// talk to the firewall, and the process ends when it returns.
//
// Crash: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT run the hook on an
// alternate stack, then the default action is restored and the signal
// raised again, so the crash still ends in a core dump as usual.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "platform/process_control.h"

namespace mv {
namespace {

void (*crashHook)() = nullptr;

void onFatalSignal(int sig) {
    if (crashHook != nullptr) {
        crashHook();
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void installCloseHandler(void (*onClose)()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, onClose] {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) {
            onClose();
            std::_Exit(128 + sig);
        }
    }).detach();
}

void installCrashHandler(void (*onCrash)()) {
    crashHook = onCrash;
    static std::array<char, 64 * 1024> altStack;
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    sigaltstack(&ss, nullptr);

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace mv
