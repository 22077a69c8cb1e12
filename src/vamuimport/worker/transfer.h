// The seam between the executor loop and the transfer of one task: what the worker builds for
// its transfers at start (Resources), and the Transfer each executor calls for every attempt.
//
// Thread safety: one Transfer serves all executors at once; Resources are shared read-only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/http/client.h"
#include "base/http/transport.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/client.h"
#include "storage/rate/rate.h"
#include "vamuimport/metrics/metrics.h"
#include "vamuimport/model/config.h"
#include "vamuimport/model/task.h"

namespace vamu::worker {

// What NewWorker builds for the transfers.
struct Resources {
  // The worker's copy of the configuration, with the worker's defaults applied.
  model::Config config;
  // Region identifier to normalised comma-separated upload hosts (empty when none configured).
  std::map<std::string, std::string> regionUpHostMap;
  // The download transport: no compression, certificate checks as configured, dial 2 s,
  // keep-alive 30 s, response header 50 s.
  std::shared_ptr<base::http::ClientTransport> downloadTransport;
  // The plain download client (no overall time-out) on the download transport.
  std::shared_ptr<const base::http::Client> getFileCli;
  // The normalised io_host list, and the load-balanced download client over it (null when it
  // names no host: plain downloads only): config.io_max_try_times tries a call, another host
  // after a failure or any status but 200, no punishment of failing hosts.
  std::string ioHosts;
  std::shared_ptr<const lb::Client> getFileLbCli;
  // The deleted-key query client over del_query_hosts (null when there are none): host_retrys
  // tries a call, on the download transport.
  std::shared_ptr<const lb::Client> delQueryCli;
  // The one bandwidth controller of the process: worker_rate_limit_mb MiB per second over the
  // reads of all transfers together.
  std::shared_ptr<rateio::Controller> rateioController;
  // The upload transport: 500 idle connections, no response-header limit, dial 5 s,
  // keep-alive 30 s.
  std::shared_ptr<base::http::ClientTransport> upTransport;
  std::shared_ptr<metrics::Metrics> metrics;
};

class Transfer {
 public:
  virtual ~Transfer() = default;
  // One attempt at a task, from the task as acquired: returns it with status, status_code and
  // error set (on success also server_md5 and server_hash). Never fails otherwise. Feeds the
  // task's metrics as it goes.
  virtual model::TaskInfo Upload(const xlog::LoggerPtr& xl, metrics::TaskMetrics& tm, const model::TaskInfo& task) = 0;
};

// Builds the transfer from what the worker built.
using TransferFactory = std::function<std::shared_ptr<Transfer>(const Resources&)>;

}  // namespace vamu::worker
