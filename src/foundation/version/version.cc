/*
 * Answers the version command or, on a normal start, leaves the version text in the working
 * directory. Startup exits before the write, so asking for the version leaves the file untouched.
 */
#include "foundation/version/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VAMU_VERSION_TEXT
#define VAMU_VERSION_TEXT ""
#endif

namespace vamu::version {

std::string_view Text() { return VAMU_VERSION_TEXT; }

bool writeFile(const std::string& dir) {
  std::string_view text = Text();
  // With no text, an existing file stays as it is and the call counts as success.
  if (text.empty()) return true;
  std::string path = dir + "/.version";
  // O_NOFOLLOW: a planted link must not make us truncate the file it points to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, fPerm);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than offered, so the loop goes on from done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close comes first in the test so that it runs even after a failed write.
  return ::close(fd) == 0 && ok;
}

void Startup(int argc, char** argv) {
  if (argc > 1) {
    const char* a = argv[1];
    if (std::strcmp(a, "version") == 0 || std::strcmp(a, "-version") == 0 ||
        std::strcmp(a, "--version") == 0) {
      std::string line = "version: " + std::string(Text()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    }
  }
  writeFile(".");
}

}  // namespace vamu::version
