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

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string_view SignalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignalSet();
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
