#include "vamuimport/entry/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/log/log.h"

namespace vamu::entry {

namespace {

// The signals that stop the process, settled at the first call (BlockStopSignals, before any
// thread starts). SIGTERM always. SIGINT unless the process started with it ignored, as a shell
// starts a background job when it has no job control: a blocked signal is queued even when
// ignored, so blocking it here would let sigwait take the Ctrl-C meant for the foreground job.
sigset_t StopSignalSet() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    struct sigaction intAction {};
    if (sigaction(SIGINT, nullptr, &intAction) != 0 || intAction.sa_handler != SIG_IGN) sigaddset(&s, SIGINT);
    return s;
  }();
  return set;
}

std::string_view SignalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignalSet();
  // SIGTERM is taken even when it was inherited as ignored: a thread that does not block it
  // (one a library starts on its own) would otherwise drop it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTERM, &dfl, nullptr);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::function<void(int signo)> onStop) {
  std::thread([onStop = std::move(onStop)] {
    const sigset_t set = StopSignalSet();
    bool stopping = false;
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) != 0) continue;
      if (stopping) {
        log::Warnf("received {} while stopping: exiting at once", SignalName(signo));
        std::fflush(nullptr);
        ::_exit(128 + signo);
      }
      stopping = true;
      log::Infof("received {}: stopping (a second SIGTERM or SIGINT ends the process at once)", SignalName(signo));
      onStop(signo);
    }
  }).detach();
}

}  // namespace vamu::entry
