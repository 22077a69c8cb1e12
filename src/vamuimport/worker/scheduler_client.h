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

#include <cstddef>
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

// The bytes a task adds to a report body as an entry, as AddReport puts it there: its member
// and a comma.
size_t EntryBytes(const model::TaskInfo& task);

// Holds the entry the worker sends for a task (its outcome, or the task in progress in a
// heartbeat) to the rules "/report" applies: model::CheckReportable (an overlong error text is
// cut), and a body of model::MaxReportBodyBytes with room for the entry alone. The error names
// the fault.
base::Error CheckEntry(model::TaskInfo& task);
// The entry of a task whose own entry breaks those rules: the task failed with InvalidArgs and
// an error that names the fault (and the outcome's own error after it), carrying only its index
// and the outcome fields that keep the rules, so that "/report" takes it.
model::TaskInfo RefusedEntry(const model::TaskInfo& task, const base::Error& fault);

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

// The longest reply body the client reads from the scheduler (an "/acquire" reply is one task,
// which the scheduler holds below this at the start); a longer one fails the call with
// ErrReplyTooLarge.
inline constexpr int64_t MaxSchedulerReplyBytes = model::MaxAcquireReplyBytes;
const base::Error& ErrReplyTooLarge();  // "scheduler reply too large"

// The client of the scheduler at host ("http://10.0.0.1:9000"), with the routes' shared secret
// (empty for none).
std::shared_ptr<SchedulerClient> New(std::string host, std::string token = "");

}  // namespace vamu::worker
