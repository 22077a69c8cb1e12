// Helpers of the HTTP engine tests: an in-process server on 127.0.0.1 with an ephemeral port,
// a raw socket client for what a well-behaved client never does, and a generated stream.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>

#include "base/http/router.h"
#include "base/http/server.h"

namespace vamu::base::http::testing {

class TestServer {
 public:
  explicit TestServer(ServerConfig cfg = {}) {
    cfg.addr = "127.0.0.1:0";
    if (!cfg.errorLog) {
      cfg.errorLog = [this](std::string_view s) {
        std::lock_guard g(logMu_);
        log_ += std::string(s) + "\n";
      };
    }
    mux = std::make_shared<ServeMux>();
    server = std::make_unique<Server>(cfg, mux);
    Error err = server->Start();
    EXPECT_EQ(err, nullptr) << ErrText(err);
    base = "http://" + server->Addr();
  }
  ~TestServer() { server.reset(); }

  int Port() const { return std::stoi(server->Addr().substr(server->Addr().rfind(':') + 1)); }
  std::string Log() {
    std::lock_guard g(logMu_);
    return log_;
  }

  std::shared_ptr<ServeMux> mux;
  std::unique_ptr<Server> server;
  std::string base;

 private:
  std::mutex logMu_;
  std::string log_;
};

// A plain TCP connection to 127.0.0.1:port, with a receive buffer of rcvbuf bytes when given
// (a small one makes a client that does not read stop the server's writes soon).
class RawConn {
 public:
  explicit RawConn(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConn() { Close(); }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until the text holds want, the peer closes, or timeoutMs passes.
  std::string ReadUntil(std::string_view want, int timeoutMs = 5000) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Reads one reply whose body length its Content-Length declares (and not a byte more).
  std::string ReadReply(int timeoutMs = 5000) {
    std::string got;
    size_t want = std::string::npos;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      got += c;
      if (want == std::string::npos && got.ends_with("\r\n\r\n")) {
        size_t at = got.find("Content-Length: ");
        want = at == std::string::npos ? got.size() : got.size() + std::stoul(got.substr(at + 16));
      }
    }
    return got;
  }
  bool closedByPeer() const { return closedByPeer_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool closedByPeer_ = false;
};

// A socket listening on an ephemeral port of 127.0.0.1 (backlog clients queued at most; type
// may carry SOCK_NONBLOCK), its address in addr.
inline int ListenOnLoopback(int backlog, sockaddr_in& addr, int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

// A port on 127.0.0.1 where nothing listens.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A stream of n bytes of a fixed pattern (the same bytes on both ends), read in pieces.
class PatternReader : public ReadCloser {
 public:
  explicit PatternReader(int64_t n) : left_(n) {}
  IoResult Read(std::span<char> buf) override {
    if (left_ == 0) return {0, ErrEOF()};
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    Fill(pos_, buf.first(n));
    pos_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    return {n, nullptr};
  }
  Error Close() override {
    closed = true;
    return nullptr;
  }
  // The pattern repeats every kPeriod bytes, a prime, so shifted or lost blocks show.
  static constexpr size_t kPeriod = 65521;
  static void Fill(int64_t pos, std::span<char> out) {
    static const std::string table = [] {
      std::string t(kPeriod, 0);
      uint32_t x = 2463534242u;
      for (auto& c : t) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
      }
      return t;
    }();
    size_t off = static_cast<size_t>(pos % static_cast<int64_t>(kPeriod));
    size_t done = 0;
    while (done < out.size()) {
      size_t k = std::min(out.size() - done, kPeriod - off);
      std::memcpy(out.data() + done, table.data() + off, k);
      done += k;
      off = 0;
    }
  }
  // True when data equals the pattern at pos.
  static bool Matches(int64_t pos, std::span<const char> data) {
    std::string want(data.size(), 0);
    Fill(pos, want);
    return std::memcmp(want.data(), data.data(), data.size()) == 0;
  }
  bool closed = false;

 private:
  int64_t left_;
  int64_t pos_ = 0;
};

// A one-shot signal between a handler and a test.
class Latch {
 public:
  void Signal() {
    std::lock_guard g(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vamu::base::http::testing
