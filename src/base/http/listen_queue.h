// Internal to the server engine: how long the clients in a listening socket's accept queue have
// waited there.
//
// The kernel tells how many connections wait in the queue, not since when; the queue is first in,
// first out. So each look notes the time with the number of clients that had come in all by then
// (those taken from the queue so far plus those in it): a client whose place in that count is
// within a look's number came in at that look's time or earlier. The first client's wait is
// therefore known to within the time between looks, and a look is one system call. Where the
// queue's length cannot be read, a queue seen non-empty counts as having held its first client
// since it was first seen so, until it is seen empty.
//
// Used by the accept loop only (one thread at a time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace vamu::base::http::internal {

class ListenQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void SetFd(int fd) { fd_ = fd; }
  // A client was taken from the queue (accepted, or aborted before it was).
  void Taken() { ++taken_; }
  // Looks at the queue at now; returns the clients in it (1 when only known to be non-empty).
  size_t Look(TimePoint now);
  // Of the clients in the queue at the last look, those that came in at or before `before`.
  size_t CameBy(TimePoint before) const;
  // When the first client in the queue came in, at the latest; none when the queue was empty.
  std::optional<TimePoint> FirstSince() const;

 private:
  struct Mark {
    TimePoint at;
    uint64_t cameIn;  // clients that had come in all by `at`
  };
  // The clients waiting, -1 when the kernel does not tell.
  int Length() const;

  int fd_ = -1;
  uint64_t taken_ = 0;
  size_t length_ = 0;
  std::deque<Mark> marks_;  // by time and count; the first one counts the first client waiting
};

}  // namespace vamu::base::http::internal
