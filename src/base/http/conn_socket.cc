/*
 * Tries each recv or sendmsg first and polls only when the kernel answers EAGAIN, so the deadlines
 * take effect on a non-blocking descriptor. Reads wait in WaitFd; writes run a poll loop of their
 * own, because they must also measure whether the client is taking bytes. Deadlines are points in
 * time, so they span all retries of a call and carry over to later calls until set anew.
 */
#include "base/http/conn_socket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cerrno>

namespace vamu::base::http::internal {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

Deadline After(milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Steady::now() + d;
}

bool WaitFd(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - Steady::now()).count();
      if (left <= 0) return false;
      // The cap keeps a far deadline within poll's int; when poll times out early because of it,
      // the loop computes the rest and waits again.
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r == 0) continue;  // re-check the deadline
    // Any other poll failure counts as ready, so that the caller's next socket call reports the
    // error instead of a time-out.
    if (errno != EINTR) return true;
  }
}

bool Socket::WaitReadable() const { return WaitFd(fd_, POLLIN, readDeadline_); }

size_t Socket::Recv(void* p, size_t n, boost::system::error_code& ec) {
  for (;;) {
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (onBlocked_) onBlocked_(true);
      bool ready = WaitFd(fd_, POLLIN, readDeadline_);
      if (onBlocked_) onBlocked_(false);
      if (!ready) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      continue;
    }
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

int Socket::Unsent() const {
  int n = 0;
  if (::ioctl(fd_, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

int Socket::WriteAll(iovec* v, int count) {
  bool blocked = false;
  int result = 0;
  Steady::time_point progress{};  // when the client last took bytes, while blocked
  int unsent = -1;                // what it had not taken then
  // How often a blocked write looks at what the client took when nothing wakes it.
  const milliseconds look = std::clamp(stallLimit_ / 4, milliseconds(10), milliseconds(1000));
  while (count > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Steady::time_point now = Steady::now();
        int u = stallLimit_.count() > 0 ? Unsent() : -1;
        if (!blocked) {
          if (onBlocked_) onBlocked_(true);
          blocked = true;
          progress = now;
        } else if (u >= 0 && unsent >= 0 && u < unsent) {
          progress = now;
        }
        // If the queue cannot be read this time, the last known count stays as the mark to compare
        // with.
        if (u >= 0 || unsent < 0) unsent = u;
        Deadline wait = writeDeadline_;
        if (stallLimit_.count() > 0) {
          Steady::time_point stall = progress + stallLimit_;
          if (!wait || stall < *wait) wait = stall;
        }
        if (wait && now >= *wait) {
          result = ETIMEDOUT;
          break;
        }
        int timeout = -1;
        if (wait) {
          // Rounded up, since 0.3 ms cut to 0 would make poll return at once and the loop spin
          // until the deadline.
          auto left = std::chrono::ceil<milliseconds>(*wait - now);
          if (unsent >= 0) left = std::min(left, look);
          timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
        }
        pollfd p{fd_, POLLOUT, 0};
        (void)::poll(&p, 1, timeout);
        continue;
      }
      result = errno;
      break;
    }
    if (r > 0) {
      progress = Steady::now();
      unsent = -1;  // more is queued now: looked at anew
    }
    size_t left = static_cast<size_t>(r);
    // A short send resumes mid-vector: with pieces of 100 and 50 bytes and 120 sent, the first is
    // dropped and the second becomes its last 30 bytes. The caller's iovec array is changed by
    // this.
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  if (blocked && onBlocked_) onBlocked_(false);
  return result;
}

}  // namespace vamu::base::http::internal
