/*
 * Records when work started and how long it took, and wraps readers so that their reads feed such
 * records. Start times and overall durations come from the clock's Now, the time spent inside
 * reads from its steady reading. A wrapper calls BeginRead, reads, then calls EndRead, with no
 * lock, so one record must not be fed by two reads at once.
 */
#include "vamuimport/metrics/timing.h"

#include <chrono>
#include <utility>

#include "base/time.h"

namespace vamu::metrics {

namespace {

// Truncates, so 1,999,999 ns is 1 ms.
int64_t MsOf(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

int64_t BaseMetrics::nowMs() const { return MsOf(clock_->Now().time_since_epoch()); }

void BaseMetrics::Start() {
  int64_t unset = kUnset;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch());
  // Only the exchange that still finds kUnset succeeds, which lets BeginRead call this before
  // every read and keep the first start time.
  startNs_.compare_exchange_strong(unset, now.count());
}

void BaseMetrics::End() {
  if (ended_.load(std::memory_order_relaxed)) return;
  const int64_t start = startNs_.load(std::memory_order_relaxed);
  // Both ends are truncated before subtracting: a start at 1.9 ms and an end at 2.1 ms give 1 ms.
  // Without a start the stored duration stays as it was.
  if (start != kUnset) durationMs_.store(nowMs() - MsOf(std::chrono::nanoseconds(start)), std::memory_order_relaxed);
  // Written after the duration with release order, paired with the acquire load in Snapshot: a
  // reader that sees the flag also sees the final duration.
  ended_.store(true, std::memory_order_release);
}

BaseDoc BaseMetrics::Snapshot(bool live) const {
  BaseDoc d;
  const int64_t startNs = startNs_.load(std::memory_order_relaxed);
  if (startNs == kUnset) return d;  // never started
  d.start_time = base::Time::FromUnixNano(startNs);
  if (live && !ended_.load(std::memory_order_acquire)) {
    d.duration_ms = nowMs() - MsOf(std::chrono::nanoseconds(startNs));
  } else {
    d.duration_ms = durationMs_.load(std::memory_order_relaxed);
  }
  return d;
}

int64_t ReadMetrics::SteadyMs() const { return MsOf(clock_->SteadyNow().time_since_epoch()); }

void ReadMetrics::BeginRead() { base_.Start(); }

void ReadMetrics::EndRead(int64_t off, size_t n, int64_t durMs) {
  before_.store(off, std::memory_order_relaxed);
  totalMs_.fetch_add(durMs, std::memory_order_relaxed);
  lastCount_.store(static_cast<int>(n), std::memory_order_relaxed);
  after_.store(off + static_cast<int64_t>(n), std::memory_order_relaxed);
}

ReadDoc ReadMetrics::Snapshot() const {
  ReadDoc d;
  // Nothing ends this base record, so its duration runs from the first read up to the snapshot,
  // pauses between reads included.
  d.base = base_.Snapshot();
  d.before_read_offset = before_.load(std::memory_order_relaxed);
  d.after_read_offset = after_.load(std::memory_order_relaxed);
  d.last_read_count = lastCount_.load(std::memory_order_relaxed);
  d.last_read_duration_ms = totalMs_.load(std::memory_order_relaxed);
  return d;
}

namespace {

class timedReader : public base::Reader {
 public:
  timedReader(std::shared_ptr<base::Reader> r, std::shared_ptr<ReadMetrics> m) : r_(std::move(r)), m_(std::move(m)) {}
  base::IoResult Read(std::span<char> p) override {
    m_->BeginRead();
    // A sequential read carries no offset, so it is taken from the record: after reads of 4096 and
    // 1000 bytes, before is 4096 and after is 5096. A read that returns 0 bytes leaves the
    // position unchanged.
    const int64_t off = m_->NextOffset();
    const int64_t t0 = m_->SteadyMs();
    base::IoResult res = r_->Read(p);
    m_->EndRead(off, res.n, m_->SteadyMs() - t0);
    return res;
  }

 private:
  std::shared_ptr<base::Reader> r_;
  std::shared_ptr<ReadMetrics> m_;
};

class timedReaderAt : public base::ReaderAt {
 public:
  timedReaderAt(std::shared_ptr<base::ReaderAt> r, std::shared_ptr<ReadMetrics> m)
      : r_(std::move(r)), m_(std::move(m)) {}
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    // Comes before the read, so a first read that blocks already shows as started.
    m_->BeginRead();
    const int64_t t0 = m_->SteadyMs();
    base::IoResult res = r_->ReadAt(p, off);
    m_->EndRead(off, res.n, m_->SteadyMs() - t0);
    return res;
  }

 private:
  std::shared_ptr<base::ReaderAt> r_;
  std::shared_ptr<ReadMetrics> m_;
};

}  // namespace

std::shared_ptr<base::Reader> TimedReader(std::shared_ptr<base::Reader> r, std::shared_ptr<ReadMetrics> m) {
  return std::make_shared<timedReader>(std::move(r), std::move(m));
}

std::shared_ptr<base::ReaderAt> TimedReaderAt(std::shared_ptr<base::ReaderAt> r, std::shared_ptr<ReadMetrics> m) {
  return std::make_shared<timedReaderAt>(std::move(r), std::move(m));
}

}  // namespace vamu::metrics
