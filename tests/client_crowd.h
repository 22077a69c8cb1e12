// A crowd of raw TCP clients for tests of a server that many connections press at once: each
// connects to 127.0.0.1:port, sends its opening bytes (pipelined requests, say) and nothing more,
// and never reads what comes back; or, given a period, reads every reply and sends its opening
// again that often on the same connection, as a kept-alive client that calls often. A connection
// the server closes is opened again at once, so the crowd keeps its size. One thread drives every
// client with epoll.
//
//   ClientCrowd crowd(port, 4200, head);
//   ... // the server is pressed until crowd is destroyed
//
// The counters may be read from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vamu::testing {

class ClientCrowd {
 public:
  // clients connections to 127.0.0.1:port, each sending opening once connected. With
  // smallWindow, each offers the server a tiny receive window and segment size, so that the
  // server's send buffer stays small and its writes stop after a few hundred bytes are queued.
  ClientCrowd(int port, size_t clients, std::string opening, bool smallWindow = false)
      : ClientCrowd(port, clients, std::move(opening), smallWindow, std::chrono::milliseconds(0)) {}
  // clients connections to 127.0.0.1:port, each sending opening once connected and again every
  // period, reading what comes back.
  ClientCrowd(int port, size_t clients, std::string opening, std::chrono::milliseconds period)
      : ClientCrowd(port, clients, std::move(opening), false, period) {}
  ~ClientCrowd() {
    stop_ = true;
    thread_.join();
    for (Client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep_);
  }
  ClientCrowd(const ClientCrowd&) = delete;
  ClientCrowd& operator=(const ClientCrowd&) = delete;

  // Connections made so far, those opened again included.
  size_t connected() const { return connected_; }
  // Connections that the server closed (or that failed) so far.
  size_t closed() const { return closed_; }
  // Bytes read from the server so far (with a period).
  size_t received() const { return received_; }

 private:
  using Steady = std::chrono::steady_clock;
  struct Client {
    int fd = -1;
    bool connecting = false;
    size_t sent = 0;  // bytes of the opening
    Steady::time_point nextSend{};
  };

  ClientCrowd(int port, size_t clients, std::string opening, bool smallWindow, std::chrono::milliseconds period)
      : port_(port), opening_(std::move(opening)), smallWindow_(smallWindow), period_(period), clients_(clients) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (Client& c : clients_) Connect(c);
    thread_ = std::thread([this] { Loop(); });
  }

  void Connect(Client& c) {
    c = Client{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    if (smallWindow_) {
      int one = 1, mss = 536;
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.connecting = true;
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLRDHUP | EPOLLET;
    if (period_.count() > 0) ev.events |= EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void Reopen(Client& c) {
    ++closed_;
    ::close(c.fd);
    Connect(c);
  }

  // Sends the rest of the opening until the socket takes no more; false when it failed.
  bool Pump(Client& c) {
    while (c.sent < opening_.size()) {
      ssize_t n = ::send(c.fd, opening_.data() + c.sent, opening_.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what the server sent; false when it closed.
  bool Drain(Client& c) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        received_ += static_cast<size_t>(n);
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
  }

  void Loop() {
    std::vector<epoll_event> events(1024);
    const bool periodic = period_.count() > 0;
    while (!stop_) {
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), periodic ? 20 : 100);
      for (int i = 0; i < n; ++i) {
        Client& c = *static_cast<Client*>(events[i].data.ptr);
        if ((events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) || (periodic && !Drain(c))) {
          Reopen(c);
          continue;
        }
        if (c.connecting) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            Reopen(c);
            continue;
          }
          c.connecting = false;
          c.nextSend = Steady::now() + period_;
          ++connected_;
        }
        if (!Pump(c)) Reopen(c);
      }
      if (periodic) {
        // Clients whose period is up send their opening again, once the last one has gone.
        auto now = Steady::now();
        for (Client& c : clients_) {
          if (c.fd < 0 || c.connecting || c.sent < opening_.size() || now < c.nextSend) continue;
          c.sent = 0;
          c.nextSend = now + period_;
          if (!Pump(c)) Reopen(c);
        }
      }
      // Clients whose socket could not even be made are tried again.
      for (Client& c : clients_) {
        if (c.fd < 0 && !stop_) Connect(c);
      }
    }
  }

  const int port_;
  const std::string opening_;
  const bool smallWindow_;
  const std::chrono::milliseconds period_;
  std::vector<Client> clients_;
  int ep_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connected_{0}, closed_{0}, received_{0};
  std::thread thread_;
};

// Sends what the socket takes of data, stopping when the peer closes (or the send fails); the
// bytes sent.
inline size_t SendSome(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

}  // namespace vamu::testing
