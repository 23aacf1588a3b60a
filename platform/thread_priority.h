// The calling thread's scheduling priority, for background threads whose
// work must not take the processor from threads that answer the network.
//
// Threads: affects only the thread that calls it.
#pragma once

namespace mv {

// Lowers the calling thread's priority below the process's others (Linux:
// nice +10 for this thread alone; Windows: below normal). False when the
// system refused; the thread then runs at its old priority, which is only
// slower to yield, never wrong.
bool lowerThisThreadPriority();

}  // namespace mv
