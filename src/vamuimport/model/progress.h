// Progress of a job: ranges of consecutive finished tasks (Progress) with counts per task
// status, and the sorted list of ranges with the resume point derived from the first range
// (CombineSortedProgress).
//
// The resume point (latest_index, latest_offset, latest_marker, first_all_scan_done,
// latest_scan_time) follows the end of the first range once that range starts at task 1: every
// task up to latest_index is finished. Records are plain values; the owner guards a shared one
// with its own lock (push needs it exclusively).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "vamuimport/model/task.h"

namespace vamu::model {

// Task status -> number of tasks; written as a JSON object with decimal keys in ascending order.
using StatusCounts = std::map<int, int64_t>;

}  // namespace vamu::model

namespace vamu::base::json {
// Status counts: an object whose keys are the statuses in decimal.
template <>
struct Codec<model::StatusCounts> {
  static void Encode(Writer& w, const model::StatusCounts& v);
  static Error Decode(const Value& v, model::StatusCounts& out, std::string_view path, const DecodeOptions& o);
  static bool Empty(const model::StatusCounts& v) { return v.empty(); }
};
}  // namespace vamu::base::json

namespace vamu::model {

struct Progress {
  TaskInfo from;  // first task of the range, keys cleared
  TaskInfo to;    // last task of the range, keys cleared
  StatusCounts statuses;
};

struct CombineSortedProgress {
  // Disjoint ranges sorted by from.index; two ranges never touch.
  std::vector<Progress> progresses;
  int64_t latest_offset = 0;
  int64_t latest_index = 0;
  std::string latest_marker;
  int64_t task_count = 0;
  std::string done_percent;
  bool first_all_scan_done = false;
  base::Time latest_scan_time;

  size_t Len() const { return progresses.size(); }

  // Merges one finished task in (a copy without keys): it joins the range that ends right before
  // it and the one that starts right after it. A task that already lies in a range is a broken
  // state: an error line, then log::PanicError ("overlapped range idx > 0" or
  // "overlapped range idx < lh").
  void push(const TaskInfo& task);

  // A copy whose progresses hold only the first range (the form of a progress file).
  CombineSortedProgress FirstRangeOnly() const;
};

// (latest / count) x 100 with two decimals; "0.00" when count is 0.
std::string DonePercent(int64_t latest, int64_t count);

// The largest task index a restored progress may hold: far beyond any job, and far enough from
// the integer limit that merging ranges and adding counts cannot overflow.
inline constexpr int64_t kMaxTaskIndex = int64_t{1} << 62;

// Checks a progress read back from a file: indexes and counts in [0, kMaxTaskIndex], every range
// with start <= end and status counts that sum to at most its length, and the ranges in order
// without overlap. The error says what is wrong and where.
base::Error CheckProgress(const CombineSortedProgress& p);

inline auto JsonFields(const Progress*) {
  using base::json::F;
  return std::make_tuple(F("from", &Progress::from), F("to", &Progress::to), F("statuses", &Progress::statuses));
}

inline auto JsonFields(const CombineSortedProgress*) {
  using base::json::F;
  using P = CombineSortedProgress;
  return std::make_tuple(F("progresses", &P::progresses), F("latest_offset", &P::latest_offset),
                         F("latest_index", &P::latest_index), F("latest_marker", &P::latest_marker),
                         F("task_count", &P::task_count), F("done_percent", &P::done_percent),
                         F("first_all_scan_done", &P::first_all_scan_done),
                         F("latest_scan_time", &P::latest_scan_time));
}

}  // namespace vamu::model

// The text form in log lines: the JSON form, with its task records in their log form, cut to
// base::kLogTextBytes.
template <>
struct fmt::formatter<vamu::model::CombineSortedProgress> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vamu::model::CombineSortedProgress& p, Ctx& ctx) const {
    vamu::model::CombineSortedProgress copy = p;
    for (auto& r : copy.progresses) {
      r.from = r.from.LogForm();
      r.to = r.to.LogForm();
    }
    return fmt::formatter<std::string_view>::format(vamu::base::LogCut(vamu::base::json::Encode(copy)), ctx);
  }
};
