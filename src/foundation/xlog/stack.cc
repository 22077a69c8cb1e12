/*
 * Produces stack traces as text, directly for the calling thread and by signal for the others.
 * AllThreadStacks takes the threads one by one: it posts a ticket, signals the thread, waits for
 * the ticket to change and then formats the recorded addresses itself. The signal handler only
 * captures addresses, because formatting allocates memory. ticket, frames and nframes serve a
 * single request at a time, which dumpMu ensures.
 */
#include "foundation/xlog/stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace vamu::xlog {

namespace {

constexpr int kMaxFrames = 64;

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string ThreadName(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// "binary(mangled+0x1f) [0x...]" with the name demangled where it can be.
std::string Symbolize(const char* sym) {
  std::string_view s(sym);
  // The search for '+' starts at the '(' so that a plus sign in the binary's path is not taken for
  // the offset. "app(_Z3foov+0x1f) [0x4a]" becomes "app(foo()+0x1f) [0x4a]"; "app(+0x1f)" has no
  // name and comes back unchanged.
  auto open = s.find('('), plus = s.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(s);
  std::string mangled(s.substr(open + 1, plus - open - 1));
  int status = 0;
  char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !dem) return std::string(s);
  std::string out = std::string(s.substr(0, open + 1)) + dem + std::string(s.substr(plus));
  std::free(dem);
  return out;
}

void AppendTrace(std::string& out, pid_t tid, void* const* frames, int n, std::string_view note) {
  out += "thread " + std::to_string(tid) + " [" + ThreadName(tid) + "]";
  if (!note.empty()) {
    out += " (";
    out += note;
    out += ")";
  }
  out += ":\n";
  if (n <= 0) return;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += '\t';
    out += syms ? Symbolize(syms[i]) : std::string("?");
    out += '\n';
  }
  std::free(syms);
}

// One request for a trace at a time: the asked thread's id and a state in one word, so that a
// late answer from a thread that was given up on cannot be taken for another thread's. States:
// 1 asked, 2 the thread is writing, 3 done, 4 given up by the asker.
constexpr uint64_t Ticket(pid_t tid, int state) { return (static_cast<uint64_t>(tid) << 3) | state; }
// The low three bits hold the state: for thread 5, asked is 5 << 3 | 1 = 41 and done is 43. Zero
// means no open request.
std::atomic<uint64_t> ticket{0};
void* frames[kMaxFrames];
int nframes = 0;
std::mutex dumpMu;

void OnTraceSignal(int) {
  // The interrupted code may be about to read errno, so it is put back at the end.
  int saved = errno;
  pid_t self = Tid();
  uint64_t asked = Ticket(self, 1);
  // Fails when the asker has given up or moved on to another thread, so a late signal leaves the
  // shared buffer alone.
  if (ticket.compare_exchange_strong(asked, Ticket(self, 2))) {
    nframes = ::backtrace(frames, kMaxFrames);
    ticket.store(Ticket(self, 3));
  }
  errno = saved;
}

int TraceSignal() {
  static const int sig = [] {
    int s = SIGRTMIN + 5;
    struct sigaction sa {};
    sa.sa_handler = OnTraceSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string ThisThreadStack() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  std::string out;
  AppendTrace(out, Tid(), frames, n, "");
  return out;
}

std::string AllThreadStacks(size_t limit) {
  std::lock_guard g(dumpMu);
  std::string out = ThisThreadStack();  // also loads what backtrace needs before any handler runs
  int sig = TraceSignal();
  pid_t self = Tid();
  for (pid_t tid : Threads()) {
    // Tested before each further thread, so one trace may overrun the limit; the resize at the end
    // cuts it.
    if (out.size() >= limit) break;
    if (tid == self) continue;
    nframes = 0;
    ticket.store(Ticket(tid, 1));
    std::string_view note;
    if (::syscall(SYS_tgkill, ::getpid(), tid, sig) != 0) {
      ticket.store(0);
      note = "gone";
    } else {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      while (ticket.load() != Ticket(tid, 3) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // This exchange settles who owns the buffer. If it succeeds, the handler has not begun and
      // can no longer do so; if it fails, the thread is writing or done, and waiting for state 3
      // keeps the buffer from being reused under it.
      uint64_t asked = Ticket(tid, 1);
      if (ticket.compare_exchange_strong(asked, Ticket(tid, 4))) {
        note = "no answer";
      } else {
        while (ticket.load() != Ticket(tid, 3)) std::this_thread::yield();  // the thread is writing
      }
    }
    out += '\n';
    AppendTrace(out, tid, frames, note.empty() ? nframes : 0, note);
    ticket.store(0);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace vamu::xlog
