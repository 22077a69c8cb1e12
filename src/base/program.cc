/*
 * Reads the kernel's command line up to its first zero byte, which ends the first argument, and
 * treats an empty one as an error.
 */
#include "base/program.h"

#include <fstream>
#include <iterator>

namespace vamu::base {

Result<std::string> ProgramArg0() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  if (!f) return NewError("read /proc/self/cmdline: cannot open");
  std::string arg0;
  std::getline(f, arg0, '\0');
  if (arg0.empty()) return NewError("read /proc/self/cmdline: no program argument");
  return arg0;
}

}  // namespace vamu::base
