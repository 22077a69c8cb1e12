// The engine's diagnostics listener: a small HTTP server for looking into a running process.
// It serves the process-wide default router, on which InstallDiagnostics puts the pages:
//
//   "/debug/vars"     JSON: the command line, process id, version, uptime, thread count and
//                     resident memory of the process
//   "/debug/threads"  text: the stack trace of every thread
//
// The listener binds 127.0.0.1 only, on a port the system picks, and logs that address at info
// level. It carries no secrets (the configuration is never shown), but stack traces and process
// details are for the operator on the host, not for the network.
//
// Thread safety: StartDiagnostics once at start; the pages are served from many connection
// threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/router.h"
#include "base/http/server.h"

namespace vamu::entry {

// Where the diagnostics listener binds: loopback, any free port.
inline constexpr const char* DiagnosticsAddr = "127.0.0.1:0";

// Puts the diagnostics pages on mux; cmdline is the process's command line as "/debug/vars"
// shows it. An error when one of the patterns is taken already.
base::Error InstallDiagnostics(base::http::ServeMux& mux, std::vector<std::string> cmdline);

// The settings of the diagnostics listener: DiagnosticsAddr, the time limits of a server for
// small requests, a write limit (its pages are written at once) and a small connection cap
// (clients that trickle their requests are closed to make room for new ones).
base::http::ServerConfig DiagnosticsServerConfig();

// Installs the pages on the default router and serves it on DiagnosticsAddr from a thread of its
// own. Logs "diagnostics listener on 127.0.0.1:PORT" at info level once it listens. A failure to
// listen or serve is logged at panic level, which ends the process.
void StartDiagnostics(int argc, char** argv);

}  // namespace vamu::entry
