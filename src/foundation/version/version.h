// The program's version text (a build setting), the version command and the ".version" file.
// Startup runs first in main, before options are parsed and before any thread starts.
#pragma once

#include <string>
#include <string_view>

namespace vamu::version {

// "vamuimport version v2.2.0-084775a" unless the build set another text (it may be empty).
std::string_view Text();

// Permission of the version file.
inline constexpr int fPerm = 0600;

// With a first argument "version", "-version" or "--version": prints "version: <text>" and ends
// the process with status 0. Otherwise writes the text to ".version" (failures are ignored).
void Startup(int argc, char** argv);

// Writes the version text to dir/.version without following a symbolic link there; false on
// failure.
bool writeFile(const std::string& dir = ".");

}  // namespace vamu::version
