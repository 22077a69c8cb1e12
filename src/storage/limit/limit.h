// Limits on how many units of work run at once: the interface, its two errors, and the
// blocking counting semaphore that bounds the part threads of a multipart upload.
//
// A limit is shared by the threads it bounds: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace vamu::limit {

class Limit {
 public:
  virtual ~Limit() = default;
  // Takes one unit for key (or fails with ErrLimit or ErrTimeout, by the kind of limit).
  virtual base::Error Acquire(std::string_view key) = 0;
  virtual void Release(std::string_view key) = 0;
  // The units taken.
  virtual int Running() = 0;
};

const base::Error& ErrLimit();    // "limit exceeded"
const base::Error& ErrTimeout();  // "timeout"

// "time out": the error of pools that give up waiting.
const base::Error& Pool_Timeout();

// A counting semaphore of n tokens: Acquire waits while none is left and then always succeeds
// (its key is ignored); Release puts one back; Running is the number taken. Releasing more than
// was taken is a programming error and is ignored.
class BlockingCountLimit final : public Limit {
 public:
  explicit BlockingCountLimit(int n) : cap_(n), left_(n) {}
  base::Error Acquire(std::string_view key) override;
  void Release(std::string_view key) override;
  int Running() override;

 private:
  const int cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

std::unique_ptr<Limit> NewBlockingCount(int n);

}  // namespace vamu::limit
