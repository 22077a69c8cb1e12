// Runs the built program in a directory and collects what it prints: a helper of the tests that
// start the real binary.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace vamu::testing {

struct ProcessRun {
  int status;       // the exit status, -1 when the process did not exit
  std::string out;  // standard output, and standard error too when asked
};

// env: assignments ("NAME='value' ...") put before the program on the shell's command line.
inline ProcessRun RunIn(const std::string& dir, const std::string& args, bool withStderr = false,
                        const std::string& env = "") {
  std::string cmd = "cd '" + dir + "' && " + env + " " VAMU_BINARY_DIR "/vamuimport " + args +
                    (withStderr ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace vamu::testing
