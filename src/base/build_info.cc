/*
 * Answers what the binary was built for and with from the compiler's predefined macros, so each
 * function comes down to one fixed return chosen at compile time.
 */
#include "base/build_info.h"

#include <fmt/format.h>

namespace vamu::base {

std::string BuildOs() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Clang is tested first because it also defines __GNUC__ and would otherwise be reported as gcc.
std::string ToolchainVersion() {
#if defined(__clang__)
  return fmt::format("clang{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace vamu::base
