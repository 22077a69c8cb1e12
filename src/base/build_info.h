// What the program was built for and with: the operating system and processor architecture
// names of the build and the version of the tool-chain that compiled it, as user-agent texts
// carry them. Constant texts; safe from any thread.
#pragma once

#include <string>

namespace vamu::base {

// "linux" on Linux builds.
std::string BuildOs();
// "amd64" on x86-64 builds, "arm64" on 64-bit ARM, "386" on 32-bit x86, else "unknown".
std::string BuildArch();
// The compiler and its version, as "gcc12.2.0" or "clang14.0.6".
std::string ToolchainVersion();

}  // namespace vamu::base
