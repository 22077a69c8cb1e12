// Stack traces of the threads of the process, for the request logger's stack dumps. Safe from
// any thread; dumps of all threads are made one at a time.
#pragma once

#include <cstddef>
#include <string>

namespace vamu::xlog {

// The calling thread's stack trace: a line naming the thread, then one line a frame.
std::string ThisThreadStack();

// The stack traces of every thread of the process, the caller's first, cut at limit bytes. Each
// other thread is asked for its trace by a signal; a thread that blocks the signal or does not
// answer within a short time is listed without frames.
std::string AllThreadStacks(size_t limit);

}  // namespace vamu::xlog
