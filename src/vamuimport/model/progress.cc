/*
 * Folds finished tasks, in whatever order they arrive, into sorted disjoint ranges and derives the
 * resume point from the first one. push relies on that sorting for its binary search, and
 * CheckProgress tests it on a progress read from a file. The codec at the end gives the per-status
 * counts their JSON form, with statuses as string keys.
 */
#include "vamuimport/model/progress.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "foundation/log/log.h"

namespace vamu::model {

// 1 of 3 gives "33.33". The result is not capped, so latest above count gives more than 100.
std::string DonePercent(int64_t latest, int64_t count) {
  if (count == 0) return "0.00";
  return fmt::format("{:.2f}", static_cast<double>(latest) / static_cast<double>(count) * 100);
}

void CombineSortedProgress::push(const TaskInfo& task) {
  // Kept without keys and signed-URL tokens: the combined progress is served and written out.
  TaskInfo t = task.LogForm();
  const int64_t index = t.result.index;
  // Starts as a range holding just this task; joining a neighbour below extends it.
  Progress merged{t, t, StatusCounts{{t.status, 1}}};

  // Finds the first range starting at or after index, so the one before it is the last that starts
  // earlier. With ranges 1-3, 5-7 and 9-9, task 4 gives idx 1: it follows 3 and precedes 5, and
  // the list becomes 1-7, 9-9.
  auto at = std::lower_bound(progresses.begin(), progresses.end(), index,
                             [](const Progress& p, int64_t i) { return p.from.result.index < i; });
  const size_t idx = static_cast<size_t>(at - progresses.begin());
  bool joinsPrev = false, joinsNext = false;

  if (idx > 0) {
    const Progress& prev = progresses[idx - 1];
    // prev starts below index, so it contains the task exactly when its end is not below index.
    if (prev.to.result.index >= index) {
      log::Errorf("sortedProgress: {}, task:{},idx:{}", *this, t, idx);
      throw log::PanicError("overlapped range idx > 0");
    }
    if (index == prev.to.result.index + 1) {
      merged = prev;
      merged.to = t;
      merged.statuses[t.status] += 1;
      joinsPrev = true;
    }
  }
  if (idx < progresses.size()) {
    const Progress& next = progresses[idx];
    // The search guarantees that next does not start below index, so only equality can trigger
    // this: the task is already the first of that range.
    if (index >= next.from.result.index) {
      log::Errorf("sortedProgress: {}, task:{}, idx: {}", *this, t, idx);
      throw log::PanicError("overlapped range idx < lh");
    }
    if (next.from.result.index == index + 1) {
      // from stays as it is: the start of prev if that was joined, otherwise this task. Counts are
      // added per status, so the total still equals the tasks merged.
      merged.to = next.to;
      for (const auto& [status, n] : next.statuses) merged.statuses[status] += n;
      joinsNext = true;
    }
  }

  // The list is changed only from here on, so a throw above leaves it as it was.
  if (joinsPrev && joinsNext) {
    progresses[idx - 1] = std::move(merged);
    progresses.erase(progresses.begin() + static_cast<std::ptrdiff_t>(idx));
  } else if (joinsPrev) {
    progresses[idx - 1] = std::move(merged);
  } else if (joinsNext) {
    progresses[idx] = std::move(merged);
  } else {
    progresses.insert(progresses.begin() + static_cast<std::ptrdiff_t>(idx), std::move(merged));
  }

  const Progress& first = progresses.front();
  // Finished tasks beyond a gap do not move the resume point. With 1-3 and 5-5 held, latest_index
  // stays 3; task 4 then closes the gap and it jumps to 5. Until task 1 is in, the earlier values,
  // done_percent included, are left alone.
  if (first.from.result.index == 1) {
    latest_offset = first.to.result.offset;
    latest_index = first.to.result.index;
    latest_marker = first.to.result.list_marker;
    first_all_scan_done = first.to.first_all_scan_done;
    latest_scan_time = first.to.last_scan_time;
    done_percent = DonePercent(latest_index, task_count);
  }
}

base::Error CheckProgress(const CombineSortedProgress& p) {
  auto inRange = [](int64_t v) { return v >= 0 && v <= kMaxTaskIndex; };
  if (!inRange(p.latest_index)) return base::NewError(fmt::format("latest_index {} out of range", p.latest_index));
  if (!inRange(p.task_count)) return base::NewError(fmt::format("task_count {} out of range", p.task_count));
  for (size_t i = 0; i < p.progresses.size(); ++i) {
    const Progress& r = p.progresses[i];
    const int64_t from = r.from.result.index, to = r.to.result.index;
    auto bad = [&](const std::string& what) {
      return base::NewError(fmt::format("range {} (tasks {} to {}): {}", i + 1, from, to, what));
    };
    if (!inRange(from) || !inRange(to)) return bad("index out of range");
    if (to < from) return bad("ends before it starts");
    // Only overlap or wrong order is refused; a range that starts right after the previous end is
    // accepted.
    if (i > 0 && from <= p.progresses[i - 1].to.result.index) {
      return bad(fmt::format("out of order with the range before it, which ends at task {}",
                             p.progresses[i - 1].to.result.index));
    }
    const int64_t length = to - from + 1;
    int64_t sum = 0;
    for (const auto& [status, n] : r.statuses) {
      // Comparing with what is left, rather than adding first, keeps sum from ever exceeding
      // length or overflowing. For tasks 5 to 9, length is 5: counts 3 and 2 pass, while 3 and 3
      // fail because 3 > 2. A sum below length is accepted.
      if (n < 0 || n > length - sum) return bad(fmt::format("status {} counts {} tasks, more than the range holds", status, n));
      sum += n;
    }
  }
  return nullptr;
}

CombineSortedProgress CombineSortedProgress::FirstRangeOnly() const {
  CombineSortedProgress c;
  if (!progresses.empty()) c.progresses.push_back(progresses.front());
  // The resume point and totals are copied as they stand, not derived again from the range kept.
  c.latest_offset = latest_offset;
  c.latest_index = latest_index;
  c.latest_marker = latest_marker;
  c.task_count = task_count;
  c.done_percent = done_percent;
  c.first_all_scan_done = first_all_scan_done;
  c.latest_scan_time = latest_scan_time;
  return c;
}

}  // namespace vamu::model

namespace vamu::base::json {

void Codec<model::StatusCounts>::Encode(Writer& w, const model::StatusCounts& v) {
  w.Char('{');
  bool first = true;
  for (const auto& [status, n] : v) {
    if (!first) w.Char(',');
    first = false;
    w.String(std::to_string(status));
    w.Char(':');
    w.Int(n);
  }
  w.Char('}');
}

Error Codec<model::StatusCounts>::Decode(const Value& v, model::StatusCounts& out, std::string_view path,
                                         const DecodeOptions& o) {
  if (v.kind != Value::Kind::kObject) return TypeError(path, v, "object");
  for (const auto& [k, val] : v.members) {
    int status = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), status);
    // from_chars stops at the first character it cannot use, so "12x" yields 12 without an error;
    // comparing end with the end of the key rejects it.
    if (ec != std::errc() || end != k.data() + k.size() || k.empty()) {
      return NewError(fmt::format("json: cannot unmarshal number {} into field {} of type int", Quote(k), path));
    }
    int64_t n = 0;
    // A null count is read as 0.
    if (!val.isNull()) {
      if (Error e = Codec<int64_t>::Decode(val, n, JoinPath(path, k), o)) return e;
    }
    // out is not cleared first, and a later key for the same status replaces the earlier count:
    // "1" and "01" both mean 1.
    out[status] = n;
  }
  return nullptr;
}

}  // namespace vamu::base::json
