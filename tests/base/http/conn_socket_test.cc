// A connection's blocked write against clients that read slowly: one that takes bytes, however
// few, is not cut, one that takes none for the stall limit is.
#include "base/http/conn_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/http/test_server.h"

namespace vamu::base::http::internal {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A loopback connection: the server's end non-blocking with a send buffer of megabytes, the
// client's with a small receive window, so that what the client reads shows at once.
struct Pair {
  Pair() {
    sockaddr_in a{};
    int l = testing::ListenOnLoopback(1, a);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    int rcv = 4096, mss = 536;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    ::setsockopt(client, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = ::accept(l, nullptr, nullptr);
    ::close(l);
    int snd = 2 << 20;
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    ::close(client);
    ::close(server);
  }
  int client = -1, server = -1;
};

TEST(ConnSocketTest, AWriteIsCutOnlyWhenTheClientTakesNothingForTheStallLimit) {
  constexpr auto kLimit = 500ms;
  Pair p;
  Socket sock(p.server);
  sock.SetWriteStallLimit(kLimit);
  std::atomic<int> blocked{0};
  sock.OnBlocked([&](bool b) { blocked += b ? 1 : -1; });
  std::atomic<bool> done{false};
  int result = -1;
  Steady::time_point ended;
  std::thread writer([&] {
    std::string reply(64 << 20, 'x');
    result = sock.WriteAll(reply);
    ended = Steady::now();
    done = true;
  });
  // The client takes 1 KiB every 20 ms, some 50 KB/s: freeing half of the send buffer would
  // take it many times the limit. It reads so from the start; what is measured begins once the
  // writer has filled the buffers and waits on the client, however long that takes.
  char buf[1024];
  Steady::time_point taken;  // when the client last took bytes
  bool reading = true;       // until a read fails
  auto take = [&] {
    std::this_thread::sleep_for(20ms);
    pollfd r{p.client, POLLIN, 0};
    reading = ::poll(&r, 1, 60000) == 1 && ::recv(p.client, buf, sizeof buf, 0) > 0;
    if (reading) taken = Steady::now();
  };
  for (auto until = Steady::now() + 120s; reading && blocked == 0 && !done && Steady::now() < until;) take();
  EXPECT_EQ(blocked, 1) << "the writer never waited on the client";
  for (auto until = Steady::now() + 6 * kLimit; reading && Steady::now() < until && !done;) take();
  EXPECT_TRUE(reading);
  EXPECT_FALSE(done) << "cut while the client read";
  EXPECT_EQ(blocked, 1);
  // Now it takes nothing: the write fails once the limit has passed since the last byte it took
  // (the last of its window may still go meanwhile).
  const Steady::time_point stopped = taken;
  writer.join();
  EXPECT_EQ(result, ETIMEDOUT);
  EXPECT_GE(ended - stopped, kLimit - 50ms);
  EXPECT_LT(ended - stopped, kLimit + 3s);
  EXPECT_EQ(blocked, 0);
}

}  // namespace
}  // namespace vamu::base::http::internal
