// The scheduler role of the program: the thread that builds, starts and serves the scheduler.
//
// Thread safety: StartSchedulerThread may be called once from any thread; onServerEnd runs on the
// scheduler thread.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "vamuimport/model/config.h"

namespace vamu::entry {

// Starts the scheduler thread with its own copy of the configuration: NewScheduler (a failure
// ends the process with "NewScheduler failed: " and the error), Run, the routes, and the HTTP
// server on bind_host. When the server cannot listen, or stops, its error goes to onServerEnd.
// The scheduler's loops and listing live on for the rest of the process whatever its server does.
// onListening, when given, runs on the scheduler thread once the server listens.
void StartSchedulerThread(model::Config conf, std::function<void(base::Error)> onServerEnd,
                          std::function<void()> onListening = {});

// The text of the line that reports the failed server on bindHost.
std::string ServerFailedText(const std::string& bindHost, const base::Error& err);

}  // namespace vamu::entry
