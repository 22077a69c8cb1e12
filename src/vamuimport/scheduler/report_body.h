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
// The most parts an object has (a multipart upload numbers its parts from 1 to 10000).
inline constexpr size_t MaxObjectParts = 10000;
// The most JSON values one reported task may hold: its fields and its parts, with room for
// fields of newer workers. Bounds the parse of one task whatever its text.
inline constexpr size_t MaxReportedTaskValues = MaxObjectParts + 1024;
// The longest error text kept of a report; a longer one is cut (at a character boundary) and
// ends with "...".
inline constexpr size_t MaxReportedErrorBytes = 4096;
// The longest md5, hash, server_md5 or server_hash a report may carry (digests are a few dozen
// characters).
inline constexpr size_t MaxReportedDigestBytes = 1024;

// Decimal task number -> the task record as reported.
using Reports = std::map<std::string, model::TaskInfo>;

// The decoded body: every key is the decimal task number of its record, every status 0, 1 or 2,
// every status code 0 (none yet) or of three digits, parts and digests within their bounds, and
// the error text cut to MaxReportedErrorBytes. A key given twice keeps its last record.
struct ReportBody {
  Reports tasks;
};

// Reads a "/report" body (an empty text or "null" is an empty report). The error names the
// entry (its position from 1, or its task number once that is known) and the fault, never a
// reported value.
base::Error DecodeJsonBody(std::string_view text, ReportBody& out);

}  // namespace vamu::scheduler
