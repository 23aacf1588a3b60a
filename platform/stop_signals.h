// A server's way to stop: SIGINT or SIGTERM, taken by one waiting thread
// rather than by a handler. Linux only (platform/linux).
#pragma once

namespace mv {

// Blocks both signals in the calling thread, so that every thread it starts
// afterwards has them blocked too. Call on the main thread before starting
// any other.
void blockStopSignals();

// Waits until one of them arrives (after blockStopSignals()).
void waitForStopSignal();

}  // namespace mv
