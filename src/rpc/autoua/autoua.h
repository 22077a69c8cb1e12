// The program's user agent: program file name, version word, platform, tool-chain, host and
// process. Startup stores it as the RPC client's user agent and stores it once more from a timer
// one second later, so a text another start-up step writes within that second is replaced.
// The helpers are pure and safe from any thread; Startup runs once, on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"

namespace vamu::autoua {

// The last element of a command-line path: "." for an empty one, "/" for one of slashes only.
std::string program(std::string_view arg0);

// The first word of the version text cut to 10 characters; for an empty text or one starting
// with "develop", the first 10 hex digits of the MD5 of the program file ("_" when unreadable).
std::string programVersion(std::string_view versionText, const std::string& programFile);

// "%s/%s (%s/%s; %s) %s/%s": program, version word, OS, architecture, tool-chain, host, pid.
std::string Text(std::string_view arg0, std::string_view versionText);

// Stores Text(arg0, the program's version text) and starts the one-second timer on clock. The
// returned thread is the timer's; the program detaches it (it is never stopped).
std::thread Startup(std::string_view arg0, base::Clock& clock = base::RealClock());

}  // namespace vamu::autoua
