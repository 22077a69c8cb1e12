/*
 * Registers one gauge vector labelled by conf_name, so each configuration name can report its own
 * load status.
 */
#include "foundation/config/config.h"
#include "foundation/startup/metrics.h"

namespace vamu::config {

void RegisterMetrics() {
  metrics::RegisterVec(metrics::Kind::Gauge, "remote_reload_cfg_status",
                       "Status of loading remote configuration, 0 for failure and 1 for success", {"conf_name"});
}

}  // namespace vamu::config
