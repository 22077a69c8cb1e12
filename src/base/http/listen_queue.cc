#include "base/http/listen_queue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace vamu::base::http::internal {

namespace {

constexpr size_t kMaxMarks = 4096;  // past it, later clients are counted with the last mark

}  // namespace

int ListenQueue::Length() const {
  // For a listening socket, the kernel reports its accept queue's length as the unacknowledged
  // segments of TCP_INFO.
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || len < sizeof ti) return -1;
  return static_cast<int>(std::min<uint32_t>(ti.tcpi_unacked, std::numeric_limits<int>::max()));
}

size_t ListenQueue::Look(TimePoint now) {
  int n = Length();
  uint64_t cameIn;
  if (n < 0) {
    pollfd p{fd_, POLLIN, 0};
    n = ::poll(&p, 1, 0) > 0 ? 1 : 0;
    cameIn = std::numeric_limits<uint64_t>::max();  // every client waiting came by the first look
  } else {
    cameIn = taken_ + static_cast<uint64_t>(n);
  }
  length_ = static_cast<size_t>(n);
  if (n == 0) {
    marks_.clear();
    return 0;
  }
  // Fewer clients than counted before (some left the queue unseen): the earlier marks count no
  // more than there are.
  while (marks_.size() >= 2 && marks_[marks_.size() - 2].cameIn >= cameIn) marks_.pop_back();
  if (!marks_.empty() && marks_.back().cameIn > cameIn) marks_.back().cameIn = cameIn;
  if (marks_.empty() || marks_.back().cameIn < cameIn) {
    if (marks_.size() < kMaxMarks) {
      marks_.push_back({now, cameIn});
    } else {
      marks_.back().cameIn = cameIn;  // counted as come earlier: their wait is not understated
    }
  }
  while (!marks_.empty() && marks_.front().cameIn <= taken_) marks_.pop_front();
  return length_;
}

size_t ListenQueue::CameBy(TimePoint before) const {
  uint64_t came = 0;
  for (const Mark& m : marks_) {
    if (m.at > before) break;
    came = m.cameIn;
  }
  uint64_t waiting = taken_ + length_;
  if (came > waiting) came = waiting;
  return came > taken_ ? static_cast<size_t>(came - taken_) : 0;
}

std::optional<ListenQueue::TimePoint> ListenQueue::FirstSince() const {
  for (const Mark& m : marks_) {
    if (m.cameIn > taken_) return m.at;
  }
  return std::nullopt;
}

}  // namespace vamu::base::http::internal
