// Size-classed pools of large byte buffers for stream sections, and CopyBuffer, a copy loop with
// pooled 64 KiB copy buffers.
//
// BufPool() has 68 slots: 1, 2, 4, 8 and 16 MiB (ordinary pools), then 32 MiB to 1 GiB in steps
// of 16 MiB (large-object pools, which hand out their oldest idle buffer first and drop the
// oldest idle one every 60 seconds). A new buffer of a slot can hold the CRC32-framed form of the
// slot's size without growing. Buffers are never zero-filled, and the idle buffers of all pools
// together never hold more than MaxIdleBytes(). Every pool, and CopyBuffer, is safe from any
// thread; a Buffer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vamu::bufpool {

// A byte buffer with a length and a capacity. Memory is allocated uninitialised; growing copies.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t capacity);
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  std::span<const char> bytes() const { return {data_.get(), len_}; }
  void Reset() { len_ = 0; }
  // Appends p when the result fits in maxCapacity, growing the buffer (doubling, at least
  // 64 KiB, never beyond maxCapacity) when needed; false, with nothing appended, otherwise.
  bool Append(std::span<const char> p, size_t maxCapacity);

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

// "buffer full": a write that would take a buffer beyond its limit.
const base::Error& ErrBufferFull();

// A Writer that appends to a buffer it does not own, up to maxCapacity bytes in all.
class BufferWriter : public base::Writer {
 public:
  BufferWriter(Buffer& b, size_t maxCapacity) : b_(&b), max_(maxCapacity) {}
  // All of p, or nothing and ErrBufferFull.
  base::IoResult Write(std::span<const char> p) override;

 private:
  Buffer* b_;
  size_t max_;
};

// A pool of buffers: Get gives an idle buffer (emptied) or a new one; Put gives one back.
class BufferPool {
 public:
  virtual ~BufferPool() = default;
  virtual Buffer Get() = 0;
  virtual void Put(Buffer b) = 0;
};

// The most bytes that idle buffers of all pools hold together; a buffer given back beyond it is
// freed. 512 MiB unless set.
int64_t MaxIdleBytes();
void SetMaxIdleBytes(int64_t n);
// Bytes held by idle buffers of all pools right now.
int64_t IdleBytes();

// An ordinary pool: idle buffers are kept while the idle limit allows and the most recent one
// is handed out first. New buffers have newCapacity bytes (0: they start empty and grow).
class ObjectPool : public BufferPool {
 public:
  explicit ObjectPool(size_t newCapacity) : ObjectPool(newCapacity, false) {}
  ~ObjectPool() override;
  Buffer Get() override;
  void Put(Buffer b) override;
  size_t Idle();

 protected:
  ObjectPool(size_t newCapacity, bool oldestFirst) : newCap_(newCapacity), oldestFirst_(oldestFirst) {}
  std::mutex mu_;
  std::deque<Buffer> idle_;  // in arrival order

 private:
  size_t newCap_;
  bool oldestFirst_;
};

// A large-object pool: idle buffers are handed out oldest first, and Collect drops the oldest
// idle buffer (BufPool's collector calls it once a cycle).
class LargePool : public ObjectPool {
 public:
  explicit LargePool(size_t newCapacity) : ObjectPool(newCapacity, true) {}
  // Frees the oldest idle buffer; false when none was idle.
  bool Collect();
};

// One size class: buffers for up to size plain bytes.
struct bufferSlot {
  int64_t size;
  std::unique_ptr<BufferPool> pool;
};

class bufferPool {
 public:
  static constexpr int64_t maxByteSize = int64_t{1} << 30;  // 1 GiB
  static constexpr int64_t maxByteShit = int64_t{1} << 24;  // 16 MiB
  static constexpr int sliceOffset = 4;                     // log2(16): the last power-of-two slot
  static constexpr int64_t hugeObjectGCCycleSeconds = 60;

  bufferPool();
  // The pool of the smallest slot that holds contentLength (> 0) bytes; null above 1 GiB or when
  // there are no slots. The slot's size is written to slotSize when given.
  BufferPool* Get(int64_t contentLength, int64_t* slotSize = nullptr);
  // Drops the oldest idle buffer of every large-object pool (one collector cycle).
  void collect();
  const std::vector<bufferSlot>& slots() const { return pool_; }

 private:
  std::vector<bufferSlot> pool_;
};

// The process's slots, built at first use; a collector thread drops idle large buffers.
bufferPool& BufPool();

// Copies r to w until r reports end of stream (success) or a read or write fails (that error);
// returns the bytes written. A declared size of 1 to 65,535 bytes copies through a buffer of
// exactly that size, anything else through a pooled 64 KiB buffer. A source that keeps
// returning nothing without an error ends the copy with ErrNoProgress.
base::Result<int64_t> CopyBuffer(base::Writer& w, base::Reader& r, std::optional<int64_t> size);

}  // namespace vamu::bufpool
