// The raw HTTP/1.1 client of the benchmarks' reference loops: what a minimal client costs, so
// that a figure shows what the code under test adds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vamu::bench {

// A raw HTTP/1.1 client on one kept connection: sends prepared request bytes, reads a reply with
// a Content-Length (and keeps its body when asked). One thread per client.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // True when the exchange worked and the status was 200.
  bool RoundTrip(const std::string& request, std::string* body = nullptr) {
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return false;
    }
    size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    size_t len = 0;
    size_t cl = in_.find("Content-Length: ");
    if (cl != std::string::npos && cl < headEnd) len = std::strtoull(in_.c_str() + cl + 16, nullptr, 10);
    while (in_.size() < headEnd + 4 + len) {
      if (!Fill()) return false;
    }
    bool ok = in_.compare(0, 12, "HTTP/1.1 200") == 0;
    if (body) body->assign(in_, headEnd + 4, len);
    in_.erase(0, headEnd + 4 + len);
    return ok;
  }

 private:
  bool Fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool ok_ = false;
  std::string in_;
};

}  // namespace vamu::bench
