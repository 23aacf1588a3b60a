/*
 * Blocks SIGINT and SIGTERM in the thread mask, then takes one with sigwait(). Blocking must come
 * first, or a signal's default action ends the process before the wait.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace mv {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopSignal() {
    const sigset_t set = stopSignals();
    int received = 0;
    sigwait(&set, &received);
}

}  // namespace mv
