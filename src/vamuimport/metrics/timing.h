// The timing records of the worker metrics: BaseMetrics (a start time and a duration that grows
// until the metric is ended) and ReadMetrics (the timing of one reader wrapper), and the reader
// wrappers that time every read into a ReadMetrics.
//
// Thread safety: one thread writes a record at a time (the executor, or the one thread reading
// through a wrapper); any number of threads may take snapshots meanwhile. Every field is an
// atomic value, so a snapshot never sees a torn number, though it may mix values from before
// and after a read. A snapshot never writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/clock.h"
#include "base/io.h"
#include "vamuimport/metrics/document.h"

namespace vamu::metrics {

class BaseMetrics {
 public:
  explicit BaseMetrics(base::Clock& clock) : clock_(&clock) {}

  // Sets the start time to now the first time; later calls change nothing.
  void Start();
  // Computes the duration a last time and fixes it; later calls change nothing.
  void End();
  // Sets the stored duration directly.
  void SetDurationMs(int64_t ms) { durationMs_.store(ms, std::memory_order_relaxed); }
  bool started() const { return startNs_.load(std::memory_order_relaxed) != kUnset; }

  // The start time and, when live and not ended, the duration as of now; otherwise the stored
  // duration. A metric that never started shows the zero time and 0.
  BaseDoc Snapshot(bool live = true) const;

 private:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  int64_t nowMs() const;

  base::Clock* clock_;
  std::atomic<int64_t> startNs_{kUnset};  // nanoseconds since the Unix epoch
  std::atomic<int64_t> durationMs_{0};
  std::atomic<bool> ended_{false};
};

class ReadMetrics {
 public:
  explicit ReadMetrics(base::Clock& clock) : base_(clock), clock_(&clock) {}

  // Called before each read: starts the metric on the first one.
  void BeginRead();
  // Records one read: before_read_offset = off (where the read started), after_read_offset =
  // off + n, last_read_count = n, and durMs added to the total read time.
  void EndRead(int64_t off, size_t n, int64_t durMs);
  // Where the next sequential read starts: the end of the one before.
  int64_t NextOffset() const { return after_.load(std::memory_order_relaxed); }
  int64_t BeforeReadOffset() const { return before_.load(std::memory_order_relaxed); }
  // A millisecond reading of the steady clock, truncated.
  int64_t SteadyMs() const;

  ReadDoc Snapshot() const;

 private:
  BaseMetrics base_;
  base::Clock* clock_;
  std::atomic<int64_t> before_{0};
  std::atomic<int64_t> after_{0};
  std::atomic<int> lastCount_{0};
  std::atomic<int64_t> totalMs_{0};
};

// A sequential reader timed into m: before_read_offset is where each read starts (the end of
// the one before). Errors pass through unchanged. The wrapper keeps m alive.
std::shared_ptr<base::Reader> TimedReader(std::shared_ptr<base::Reader> r, std::shared_ptr<ReadMetrics> m);
// A random-access reader timed into m: before_read_offset is each read's offset.
std::shared_ptr<base::ReaderAt> TimedReaderAt(std::shared_ptr<base::ReaderAt> r, std::shared_ptr<ReadMetrics> m);

}  // namespace vamu::metrics
