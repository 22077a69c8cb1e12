// The worker's client of the scheduler's routes: "/acquire" hands out one task, "/report" takes
// the outcome of finished tasks and renews tasks still in progress.
//
// SchedulerClient is the seam the executors and the heartbeat call, so their loops can be driven
// by a fake; New builds the real one over scheduler_addr (used as given, scheme included): one
// try per call, replies of at most MaxSchedulerReplyBytes, and the shared secret of the
// scheduler's routes sent as "Authorization: Bearer <token>" when one is set.
//
// Thread safety: a client serves all executors and the heartbeat at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "foundation/xlog/xlog.h"
#include "vamuimport/model/task.h"

namespace vamu::worker {

// The body of "/report": task records under their index in decimal.
using Reports = std::map<std::string, model::TaskInfo>;

// Adds a task to a report under its index, with its access and secret keys cleared (the
// scheduler reads only the outcome).
void AddReport(Reports& reports, const model::TaskInfo& task);

class SchedulerClient {
 public:
  virtual ~SchedulerClient() = default;
  // POST "/acquire" without a body; the reply is the task.
  virtual base::Result<model::TaskInfo> Acquire(const xlog::LoggerPtr& xl) = 0;
  // POST "/report" with the reports as JSON; only success or failure counts.
  virtual base::Error PostReports(const xlog::LoggerPtr& xl, const Reports& reports) = 0;

  // Reports one finished task.
  base::Error Report(const xlog::LoggerPtr& xl, const model::TaskInfo& task);
};

// The scheduler's answer that every task has been handed out: status 400 and a text that holds
// "all tasks have been assign".
bool IsAllDone(const base::Error& err);

// The longest reply body the client reads from the scheduler; a longer one fails the call with
// ErrReplyTooLarge.
inline constexpr int64_t MaxSchedulerReplyBytes = 16 << 20;
const base::Error& ErrReplyTooLarge();  // "scheduler reply too large"

// The client of the scheduler at host ("http://10.0.0.1:9000"), with the routes' shared secret
// (empty for none).
std::shared_ptr<SchedulerClient> New(std::string host, std::string token = "");

}  // namespace vamu::worker
