// The stand-in platform server: `standin CONFIG.json`. Prints one JSON line with the listener
// URLs on standard output once every listener is up, and serves until SIGTERM or SIGINT, or
// until its standard input reaches its end (so a test that dies takes its stand-in with it).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "config.h"
#include "service.h"

int main(int argc, char** argv) {
  using namespace vamu;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "standin: cannot read %s\n", argv[1]);
    return 2;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto cfg = standin::ParseConfig(ss.str());
  if (cfg.err) {
    std::fprintf(stderr, "%s\n", cfg.err->text().c_str());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask
  signal(SIGPIPE, SIG_IGN);

  standin::Service svc(std::move(cfg.value));
  if (base::Error err = svc.Start()) {
    std::fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  std::printf("%s\n", svc.PortsJson().c_str());
  std::fflush(stdout);

  // Standard input at its end wakes the signal wait.
  pid_t self = getpid();
  std::thread([self] {
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    kill(self, SIGUSR1);
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  svc.Stop();
  return 0;
}
