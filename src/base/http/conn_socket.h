// Internal to the server engine: a connected socket as a Beast synchronous read stream, with
// read and write deadlines kept by poll(), a limit on a write that makes no progress, and a hook
// told when a read waits for the client's bytes or a write waits for the client to take bytes.
// One connection thread uses a socket at a time.
//
// A blocked write's progress is what the client takes: the socket's unsent bytes (SIOCOUTQ)
// shrinking, looked at on every wake-up and at least a few times within the stall limit. Waiting
// for the socket to become writable would not do: that needs about half the send buffer (up to
// megabytes) free, which a client reading slowly but steadily may take longer than the limit to
// free.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace vamu::base::http::internal {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Now plus d, or no deadline for d of 0.
Deadline After(std::chrono::milliseconds d);
// Waits until fd is ready for events or the deadline passes; false on time-out.
bool WaitFd(int fd, short events, const Deadline& deadline);

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  void SetReadDeadline(Deadline d) { readDeadline_ = d; }
  void SetWriteDeadline(Deadline d) { writeDeadline_ = d; }
  // A write fails with ETIMEDOUT when the client takes none of its bytes for this long; 0: none.
  void SetWriteStallLimit(std::chrono::milliseconds d) { stallLimit_ = d; }
  // Called with true when a read starts to wait for the client's bytes or a write for the client
  // to take bytes, and with false when that wait (of a read) or that write ends.
  void OnBlocked(std::function<void(bool)> f) { onBlocked_ = std::move(f); }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return Recv(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Waits until bytes (or the end of the stream) can be read; false past the read deadline.
  bool WaitReadable() const;
  // Reads up to n bytes, waiting up to the read deadline (then ec is timed_out).
  size_t Recv(void* p, size_t n, boost::system::error_code& ec);
  // Writes every byte of the vectors; 0 or an errno (ETIMEDOUT past the write deadline or the
  // stall limit).
  int WriteAll(iovec* v, int count);
  int WriteAll(std::string_view s) {
    iovec v{const_cast<char*>(s.data()), s.size()};
    return WriteAll(&v, 1);
  }

 private:
  // The bytes written that the client has not taken yet; -1 when unknown.
  int Unsent() const;

  int fd_;
  Deadline readDeadline_, writeDeadline_;
  std::chrono::milliseconds stallLimit_{0};
  std::function<void(bool)> onBlocked_;
};

}  // namespace vamu::base::http::internal
