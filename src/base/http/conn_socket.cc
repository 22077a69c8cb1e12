#include "base/http/conn_socket.h"

#include <poll.h>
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
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r == 0) continue;  // re-check the deadline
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
      if (!WaitFd(fd_, POLLIN, readDeadline_)) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      continue;
    }
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

int Socket::WriteAll(iovec* v, int count) {
  bool blocked = false;
  int result = 0;
  while (count > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!blocked && onBlocked_) onBlocked_(true);
        blocked = true;
        Deadline wait = writeDeadline_;
        if (Deadline stall = After(stallLimit_); stall && (!wait || *stall < *wait)) wait = stall;
        if (!WaitFd(fd_, POLLOUT, wait)) {
          result = ETIMEDOUT;
          break;
        }
        continue;
      }
      result = errno;
      break;
    }
    size_t left = static_cast<size_t>(r);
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
