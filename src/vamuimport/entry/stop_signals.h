// The program's stop on SIGTERM or SIGINT (a service manager's stop, Ctrl-C). The two signals
// are blocked in every thread and taken by one watcher thread with sigwait, so no work runs in
// a signal handler: the first signal starts the orderly stop, a second one ends the process at
// once. A SIGINT that the process inherits as ignored (a background job of a shell without job
// control) stays ignored; SIGTERM is always taken.
//
// Thread safety: BlockStopSignals is called first in main, before any thread starts (threads
// inherit the mask); WatchStopSignals once, after it.
#pragma once

#include <functional>

namespace vamu::entry {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later.
void BlockStopSignals();

// Starts the watcher thread. The first signal is logged and onStop runs on the watcher thread;
// it must return soon, as a second signal is taken only after it returns. A second signal is
// logged and ends the process at once with status 128 + its number (143 for SIGTERM, 130 for
// SIGINT), as a shell reports a process ended by that signal.
void WatchStopSignals(std::function<void(int signo)> onStop);

}  // namespace vamu::entry
