/*
 * Runs the foundation packages' start-up steps in one fixed order under a function-local once
 * flag. A second caller arriving meanwhile waits for the first to finish, then returns without
 * repeating the work.
 */
#include "foundation/startup/startup.h"

#include <mutex>

#include "foundation/config/config.h"
#include "foundation/startup/api.h"
#include "foundation/startup/clients.h"
#include "foundation/startup/fh.h"
#include "foundation/startup/iorate.h"
#include "foundation/startup/iputil.h"
#include "foundation/startup/mime.h"
#include "foundation/startup/tbs.h"

namespace vamu::startup {

void RunFoundation() {
  static std::once_flag once;
  std::call_once(once, [] {
    config::RegisterMetrics();
    InitClients();  // checks the text-encryption key first
    api::Init();
    tbs::Init();
    fh::Init();
    mime::Init();
    iputil::Init();
    iorate::Init();
  });
}

}  // namespace vamu::startup
