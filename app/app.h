// The entry: start-up in its fixed order, the console loop, and the exit,
// close and crash handlers. Runs on the main thread only.
#pragma once

namespace mv {

// Runs start-up and then the console until "exit". Returns the process's
// exit code; the exit handler (registered first) then lifts every block and
// waits for Enter.
int runEntry();

}  // namespace mv
