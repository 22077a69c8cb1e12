// The stand-in platform server: `standin [--exit-with-stdin] CONFIG.json`. Prints one JSON line
// with the listener URLs on standard output once every listener is up, and serves until SIGTERM
// or SIGINT, or, with --exit-with-stdin, until its standard input reaches its end (so a test
// that dies takes its stand-in with it).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "config.h"
#include "service.h"

int main(int argc, char** argv) {
  using namespace vamu;
  bool exitWithStdin = argc == 3 && std::string_view(argv[1]) == "--exit-with-stdin";
  if (argc != 2 && !exitWithStdin) {
    std::fprintf(stderr, "usage: %s [--exit-with-stdin] CONFIG.json\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "standin: cannot read %s\n", path);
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

  if (exitWithStdin) {
    // Standard input at its end wakes the signal wait.
    pid_t self = getpid();
    std::thread([self] {
      char buf[256];
      while (read(0, buf, sizeof buf) > 0) {
      }
      kill(self, SIGUSR1);
    }).detach();
  }
  int sig = 0;
  sigwait(&set, &sig);
  svc.Stop();
  return 0;
}
