// The program file as the process was started: the first command-line argument, read from the
// kernel's record of the command line, so no start-up code has to store it. Callable from any
// thread.
#pragma once

#include <string>

#include "base/error.h"

namespace vamu::base {

// The first command-line argument of this process ("/opt/x/imp", "./imp", "imp").
Result<std::string> ProgramArg0();

}  // namespace vamu::base
