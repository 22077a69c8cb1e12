// How long the first client in a listening socket's queue has waited, on times given by the test.
#include "base/http/listen_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/http/test_server.h"

namespace vamu::base::http::internal {
namespace {

using namespace std::chrono_literals;
using TimePoint = ListenQueue::TimePoint;

const TimePoint t0 = TimePoint() + 1000s;

// A listening socket on 127.0.0.1 and clients that connect to it.
class Listener {
 public:
  Listener() {
    fd = testing::ListenOnLoopback(64, addr_, SOCK_STREAM | SOCK_NONBLOCK);
  }
  ~Listener() {
    for (int c : fds_) ::close(c);
    ::close(fd);
  }
  void Connect(int n) {
    for (int i = 0; i < n; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
      fds_.push_back(c);
    }
  }
  void Accept(ListenQueue& q, int n) {
    for (int i = 0; i < n; ++i) {
      int c = ::accept(fd, nullptr, nullptr);
      ASSERT_GE(c, 0);
      fds_.push_back(c);
      q.Taken();
    }
  }
  int fd;

 private:
  sockaddr_in addr_{};
  std::vector<int> fds_;
};

TEST(ListenQueueTest, TheFirstClientsWaitCountsFromTheLookThatSawItCome) {
  Listener l;
  ListenQueue q;
  q.SetFd(l.fd);
  EXPECT_EQ(q.Look(t0), 0u);
  EXPECT_EQ(q.FirstSince(), std::nullopt);
  l.Connect(3);
  EXPECT_EQ(q.Look(t0 + 1s), 3u);
  l.Connect(2);
  EXPECT_EQ(q.Look(t0 + 2s), 5u);
  EXPECT_EQ(q.FirstSince(), t0 + 1s);
  EXPECT_EQ(q.CameBy(t0 + 1s), 3u);
  EXPECT_EQ(q.CameBy(t0 + 2s), 5u);
  EXPECT_EQ(q.CameBy(t0), 0u);
  // Two of the first three are taken in: the third still came by t0 + 1 s; once it is taken
  // in too, the first waiting came by t0 + 2 s.
  l.Accept(q, 2);
  EXPECT_EQ(q.Look(t0 + 3s), 3u);
  EXPECT_EQ(q.FirstSince(), t0 + 1s);
  EXPECT_EQ(q.CameBy(t0 + 1s), 1u);
  l.Accept(q, 1);
  l.Connect(1);
  EXPECT_EQ(q.Look(t0 + 4s), 3u);
  EXPECT_EQ(q.FirstSince(), t0 + 2s);
  EXPECT_EQ(q.CameBy(t0 + 2s), 2u);
  EXPECT_EQ(q.CameBy(t0 + 4s), 3u);
  // An empty queue forgets.
  l.Accept(q, 3);
  EXPECT_EQ(q.Look(t0 + 5s), 0u);
  EXPECT_EQ(q.FirstSince(), std::nullopt);
  l.Connect(1);
  EXPECT_EQ(q.Look(t0 + 6s), 1u);
  EXPECT_EQ(q.FirstSince(), t0 + 6s);
}

}  // namespace
}  // namespace vamu::base::http::internal
