/*
 * Runs the set-up steps once: concurrent callers wait in call_once until the first has finished,
 * and an exception from a step leaves the flag open for a later call.
 */
#include "rpc/startup/startup.h"

#include <chrono>
#include <mutex>

#include "foundation/startup/startup.h"
#include "rpc/dravin/dravin.h"
#include "rpc/lb/random.h"
#include "rpc/svrrpc/svrrpc.h"

namespace vamu::startup {

void Run() {
  static std::once_flag once;
  std::call_once(once, [] {
    RunFoundation();
    lb::Seed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
    dravin::Init();
    svrrpc::Init();
  });
}

}  // namespace vamu::startup
