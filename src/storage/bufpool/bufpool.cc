/*
 * Recycles large byte buffers through pools grouped by size, under one process-wide limit on idle
 * bytes. Get takes an idle buffer or allocates one, and Put keeps a buffer only if its capacity
 * can be reserved in the shared counter. Whatever leaves an idle list must give that reservation
 * back. A background thread trims the LargePool slots, and CopyBuffer borrows its scratch space
 * from a separate pool.
 */
#include "storage/bufpool/bufpool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "foundation/crc32util/crc32util.h"

namespace vamu::bufpool {

namespace {

constexpr size_t kCopyBufSize = 65536;
constexpr int kMaxEmptyReads = 100;

std::atomic<int64_t> g_maxIdle{int64_t{512} << 20};
std::atomic<int64_t> g_idle{0};

// Reserves room for an idle buffer of n bytes under the process-wide limit.
bool reserveIdle(int64_t n) {
  // A failed exchange reloads cur, so the limit is tested again against the fresh count and two
  // threads cannot both claim the same last room. Relaxed order is enough because the counter
  // publishes no other data.
  int64_t cur = g_idle.load(std::memory_order_relaxed);
  do {
    if (cur + n > g_maxIdle.load(std::memory_order_relaxed)) return false;
  } while (!g_idle.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}
void releaseIdle(int64_t n) { g_idle.fetch_sub(n, std::memory_order_relaxed); }

ObjectPool& copyBufPool() {
  // Never deleted, so threads still copying while the process exits can use it.
  static auto* p = new ObjectPool(kCopyBufSize);
  return *p;
}

}  // namespace

Buffer::Buffer(size_t capacity) : data_(capacity ? new char[capacity] : nullptr), cap_(capacity) {}

bool Buffer::Append(std::span<const char> p, size_t maxCapacity) {
  if (p.empty()) return true;
  size_t need = len_ + p.size();
  // The first test catches size_t wrap-around. A buffer already larger than maxCapacity may still
  // be filled to its own capacity; a refusal changes nothing.
  if (need < len_ || need > std::max(cap_, maxCapacity)) return false;
  if (need > cap_) {
    // Doubling keeps repeated appends cheap: a full 100000-byte buffer that needs one byte more
    // grows to 200000, or to maxCapacity if that is less. The result is at least need, which was
    // checked above.
    size_t ncap = std::min(std::max({need, cap_ * 2, size_t{65536}}), maxCapacity);
    std::unique_ptr<char[]> n(new char[ncap]);
    if (len_) std::memcpy(n.get(), data_.get(), len_);
    data_ = std::move(n);
    cap_ = ncap;
  }
  std::memcpy(data_.get() + len_, p.data(), p.size());
  len_ = need;
  return true;
}

const base::Error& ErrBufferFull() {
  static const base::Error e = base::NewError("buffer full");
  return e;
}

base::IoResult BufferWriter::Write(std::span<const char> p) {
  if (!b_->Append(p, max_)) return {0, ErrBufferFull()};
  return {p.size(), nullptr};
}

int64_t MaxIdleBytes() { return g_maxIdle.load(); }
// Lowering the limit frees nothing; it makes Put refuse buffers until the idle total has dropped
// far enough.
void SetMaxIdleBytes(int64_t n) { g_maxIdle.store(n); }
int64_t IdleBytes() { return g_idle.load(); }

ObjectPool::~ObjectPool() {
  for (auto& b : idle_) releaseIdle(static_cast<int64_t>(b.capacity()));
}

Buffer ObjectPool::Get() {
  {
    std::lock_guard g(mu_);
    if (!idle_.empty()) {
      // Put appends at the back, so the front is the buffer that has been idle longest.
      Buffer b = std::move(oldestFirst_ ? idle_.front() : idle_.back());
      if (oldestFirst_) {
        idle_.pop_front();
      } else {
        idle_.pop_back();
      }
      releaseIdle(static_cast<int64_t>(b.capacity()));
      b.Reset();
      return b;
    }
  }
  // Allocates after the lock is released, so a slow allocation does not hold up other users of the
  // pool.
  return Buffer(newCap_);
}

void ObjectPool::Put(Buffer b) {
  // A refused buffer is freed with the by-value parameter. Reserving before the push means the
  // counter covers each listed buffer.
  if (b.capacity() == 0 || !reserveIdle(static_cast<int64_t>(b.capacity()))) return;
  std::lock_guard g(mu_);
  idle_.push_back(std::move(b));
}

size_t ObjectPool::Idle() {
  std::lock_guard g(mu_);
  return idle_.size();
}

bool LargePool::Collect() {
  Buffer drop;
  {
    std::lock_guard g(mu_);
    if (idle_.empty()) return false;
    // Takes one buffer per call, so an unused pool shrinks gradually, one buffer per collector
    // cycle.
    drop = std::move(idle_.front());
    idle_.pop_front();
    releaseIdle(static_cast<int64_t>(drop.capacity()));
  }
  return true;  // drop is freed here, outside the lock
}

bufferPool::bufferPool() {
  for (int i = 0; i <= sliceOffset; ++i) {
    int64_t size = int64_t{1} << (20 + i);
    // Buffers get EncodeSize(size) bytes while the slot records the plain size, so the slotSize
    // reported by Get is not the buffer capacity. Get computes indexes from this push order.
    pool_.push_back({size, std::make_unique<ObjectPool>(crc32util::EncodeSize(size))});
  }
  for (int64_t size = 2 * maxByteShit; size <= maxByteSize; size += maxByteShit) {
    pool_.push_back({size, std::make_unique<LargePool>(crc32util::EncodeSize(size))});
  }
}

BufferPool* bufferPool::Get(int64_t contentLength, int64_t* slotSize) {
  if (contentLength <= 0 || contentLength > maxByteSize || pool_.empty()) return nullptr;
  size_t idx;
  if (contentLength > maxByteShit) {
    // Steps of 16 MiB: 20 MiB gives 1 + sliceOffset, the first slot of the constructor's second
    // loop. Subtracting one keeps exactly 32 MiB in that slot too, while 33 MiB moves to the next.
    idx = static_cast<size_t>((contentLength - 1) >> 24) + sliceOffset;
  } else {
    idx = 0;
    while (idx <= static_cast<size_t>(sliceOffset) && contentLength > (int64_t{1} << (20 + idx))) ++idx;
    if (idx > static_cast<size_t>(sliceOffset)) return nullptr;
  }
  if (idx >= pool_.size()) return nullptr;
  if (slotSize) *slotSize = pool_[idx].size;
  // The pool stays owned here; callers must not delete it.
  return pool_[idx].pool.get();
}

void bufferPool::collect() {
  for (auto& s : pool_) {
    // The cast picks out the LargePool slots; the power-of-two slots keep their idle buffers.
    if (auto* lp = dynamic_cast<LargePool*>(s.pool.get())) lp->Collect();
  }
}

bufferPool& BufPool() {
  // Built once and never destroyed: the collector runs for the life of the process.
  static bufferPool* p = [] {
    auto* bp = new bufferPool();
    std::thread([bp] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(bufferPool::hugeObjectGCCycleSeconds));
        bp->collect();
      }
    }).detach();
    return bp;
  }();
  return *p;
}

base::Result<int64_t> CopyBuffer(base::Writer& w, base::Reader& r, std::optional<int64_t> size) {
  Buffer pooled;
  std::unique_ptr<char[]> exact;
  std::span<char> buf;
  // The size chooses the buffer, not how much is copied: with size 10, a 25-byte stream is still
  // copied whole, in reads of at most 10 bytes.
  if (size && *size >= 1 && *size <= 65535) {
    exact.reset(new char[*size]);
    buf = {exact.get(), static_cast<size_t>(*size)};
  } else {
    pooled = copyBufPool().Get();
    buf = {pooled.data(), pooled.capacity()};
  }
  int64_t total = 0;
  base::Error err;
  for (int empty = 0;;) {
    auto [n, rerr] = r.Read(buf);
    if (n > 0) {
      empty = 0;
      // Data is written before rerr is examined, because a read may deliver its last bytes
      // together with the end of the stream.
      auto wr = w.Write(std::span<const char>(buf.data(), n));
      total += static_cast<int64_t>(wr.n);
      if (wr.err || wr.n != n) {
        err = wr.err ? wr.err : base::ErrShortWrite();
        break;
      }
    } else if (!rerr && ++empty >= kMaxEmptyReads) {
      // Only consecutive empty reads count, so a reader that returns neither data nor an error
      // cannot spin here forever.
      err = base::ErrNoProgress();
      break;
    }
    if (rerr) {
      // End of stream is the normal way out and is reported as success.
      if (rerr != base::ErrEOF()) err = rerr;
      break;
    }
  }
  if (pooled.capacity()) copyBufPool().Put(std::move(pooled));
  return {total, err};
}

}  // namespace vamu::bufpool
