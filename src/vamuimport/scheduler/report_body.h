// The body of "/report" and every check of it, made while it is read: a JSON object from task
// number (decimal) to task record. A worker sends at most 100 tasks a report, each as it was
// handed out with its outcome; the scheduler keeps what a report carries and copies it into its
// progress view, so whatever a report may carry is bounded here, before any of it is stored.
//
// The service framework decodes the body of "/report" with DecodeJsonBody. A body that fails a
// check is refused whole (400, nothing recorded). Reentrant.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vamuimport/model/task.h"

namespace vamu::scheduler {

// The most tasks one report may carry; more are refused before any record is built.
inline constexpr size_t MaxReportTasks = 1000;
// The most JSON values one reported task may hold: its fields and its parts, with room for
// fields of newer workers. Bounds the parse of one task whatever its text.
inline constexpr size_t MaxReportedTaskValues = model::MaxObjectParts + 1024;

// Decimal task number -> the task record as reported.
using Reports = std::map<std::string, model::TaskInfo>;

// The decoded body: every key is the decimal task number of its record, and every record keeps
// the rules of model::CheckReportable (its error text cut to model::MaxErrorBytes). A key given
// twice keeps its last record.
struct ReportBody {
  Reports tasks;
};

// Reads a "/report" body (an empty text or "null" is an empty report). The error names the
// entry (its position from 1, or its task number once that is known) and the fault, never a
// reported value.
base::Error DecodeJsonBody(std::string_view text, ReportBody& out);

}  // namespace vamu::scheduler
