// Which connection the server closes for room, and when, on times given by the test: the present
// wait on the client and the total of its waits, a handler at work never.
#include "base/http/conn_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace vamu::base::http::internal {
namespace {

using namespace std::chrono_literals;
using TimePoint = ConnTable::TimePoint;

const TimePoint t0 = TimePoint() + 1000s;

// The one connection the table closes for room (by shutting its socket down), found by its
// socket: each connection of the test holds one end of a socket pair.
class Table {
 public:
  ~Table() {
    for (int fd : fds_) ::close(fd);
  }
  uint64_t Add(TimePoint at) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    uint64_t id = table.Add(sv[0], at);
    ends_[id] = sv[0];
    peers_[id] = sv[1];
    return id;
  }
  // A request read at `at` and served until `at` + took; then the connection waits again.
  void Request(uint64_t id, TimePoint at, std::chrono::milliseconds took = 1ms) {
    table.Set(id, ConnPhase::kHead, at);
    table.Set(id, ConnPhase::kServing, at);
    table.Set(id, ConnPhase::kWaiting, at + took);
  }
  // The client sends bytes that the connection's thread has not read yet.
  void ClientSends(uint64_t id, const std::string& bytes) {
    EXPECT_EQ(::send(peers_.at(id), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // The connection's thread reads what came.
  void ServerReads(uint64_t id) {
    char buf[256];
    EXPECT_GT(::recv(ends_.at(id), buf, sizeof buf, MSG_DONTWAIT), 0);
  }
  // Whether the connection was shut down.
  bool Shed(uint64_t id) {
    char c;
    return ::recv(peers_.at(id), &c, 1, MSG_DONTWAIT) == 0;
  }

  ConnTable table;

 private:
  std::vector<int> fds_;
  std::map<uint64_t, int> ends_;  // the table's end of each
  std::map<uint64_t, int> peers_;
};

TEST(ConnTableTest, APresentWaitPastTheFloorGoesFirstAndAHandlerAtWorkNever) {
  Table t;
  uint64_t atWork = t.Add(t0);
  t.table.Set(atWork, ConnPhase::kServing, t0);  // a hand-out waiting for its task since t0
  uint64_t idle = t.Add(t0 + 1s);
  uint64_t caller = t.Add(t0);
  for (auto at = t0 + 1500ms; at < t0 + 10s; at += 1500ms) t.Request(caller, at);
  const TimePoint now = t0 + 10s;
  // The idle one has waited 9 s at present, the caller 1 s or less.
  EXPECT_EQ(t.table.LongestPresentWaitSince(), t0 + 1s);
  EXPECT_FALSE(t.table.ShedPresentWaitSince(t0));
  EXPECT_TRUE(t.table.ShedPresentWaitSince(now - 2s));
  EXPECT_TRUE(t.Shed(idle));
  EXPECT_EQ(t.table.shedPending(), 1u);
  EXPECT_FALSE(t.table.ShedPresentWaitSince(now - 2s)) << "the caller's present wait is short";
  // Whatever the present wait: the caller, which waited on its client nearly all its 10 s.
  EXPECT_TRUE(t.table.ShedMostWaited());
  EXPECT_TRUE(t.Shed(caller));
  EXPECT_FALSE(t.table.ShedMostWaited()) << "the handler at work is never closed";
  EXPECT_FALSE(t.Shed(atWork));
  EXPECT_EQ(t.table.size(), 3u);
  t.table.Remove(idle);
  t.table.Remove(caller);
  EXPECT_EQ(t.table.shedPending(), 0u);
  EXPECT_EQ(t.table.size(), 1u);
}

TEST(ConnTableTest, TheTotalWaitLeavesOutTimeAtWorkAndCountsBlockedWrites) {
  Table t;
  // Old, but its handler was at work all but 1 s: a hand-out that waited long for its task.
  uint64_t handOut = t.Add(t0);
  t.table.Set(handOut, ConnPhase::kServing, t0 + 500ms);
  t.table.Set(handOut, ConnPhase::kWaiting, t0 + 20s - 500ms);
  // Younger, and its reply has waited for the client to take it for 3 s (a nested mark for a
  // read within it changes nothing).
  uint64_t deaf = t.Add(t0 + 15s);
  t.table.Set(deaf, ConnPhase::kServing, t0 + 15s);
  t.table.SetBlocked(deaf, true, t0 + 17s);
  t.table.SetBlocked(deaf, true, t0 + 18s);
  t.table.SetBlocked(deaf, false, t0 + 19s);
  // A newcomer, whose head is due.
  uint64_t fresh = t.Add(t0 + 19900ms);
  EXPECT_EQ(t.table.waitingOnClient(), 3u);
  // At t0 + 20 s: the hand-out has waited on its client 1 s in all, the deaf one 3 s, the
  // newcomer 0.1 s.
  EXPECT_TRUE(t.table.ShedMostWaited());
  EXPECT_TRUE(t.Shed(deaf));
  EXPECT_TRUE(t.table.ShedMostWaited());
  EXPECT_TRUE(t.Shed(handOut));
  EXPECT_FALSE(t.Shed(fresh));
  // A write that ends is no longer a wait on the client.
  t.table.Set(fresh, ConnPhase::kServing, t0 + 20s);
  t.table.SetBlocked(fresh, true, t0 + 20s);
  EXPECT_EQ(t.table.waitingOnClient(), 1u);
  t.table.SetBlocked(fresh, false, t0 + 21s);
  EXPECT_EQ(t.table.waitingOnClient(), 0u);
  EXPECT_FALSE(t.table.ShedMostWaited());
}

// A connection whose request has come but waits unread (its thread has not run yet, on a busy
// machine) waits on the server, not on its client: neither order closes it. A reply the client
// does not take is a wait on the client, whatever it sent after.
TEST(ConnTableTest, ARequestThatCameButWaitsUnreadIsNotClosed) {
  Table t;
  uint64_t fresh = t.Add(t0);  // a newcomer whose head has come
  t.ClientSends(fresh, "GET /progress HTTP/1.1\r\n\r\n");
  uint64_t caller = t.Add(t0 + 1s);  // a kept connection whose next request has come
  t.Request(caller, t0 + 1s);
  t.ClientSends(caller, "GET /progress HTTP/1.1\r\n\r\n");
  uint64_t deaf = t.Add(t0 + 2s);  // pipelines and reads nothing
  t.table.Set(deaf, ConnPhase::kServing, t0 + 2s);
  t.table.SetBlocked(deaf, true, t0 + 2s);
  t.ClientSends(deaf, "GET /progress HTTP/1.1\r\n\r\n");
  uint64_t idle = t.Add(t0 + 3s);
  t.Request(idle, t0 + 3s);

  const TimePoint now = t0 + 10s;
  EXPECT_TRUE(t.table.ShedPresentWaitSince(now - 2s));
  EXPECT_TRUE(t.Shed(idle));
  EXPECT_FALSE(t.table.ShedPresentWaitSince(now - 2s));
  EXPECT_TRUE(t.table.ShedMostWaited());
  EXPECT_TRUE(t.Shed(deaf));
  EXPECT_FALSE(t.table.ShedMostWaited());
  EXPECT_FALSE(t.Shed(fresh));
  EXPECT_FALSE(t.Shed(caller));

  // Once its thread has read the bytes, a connection that still waits for its head waits on
  // its client again.
  t.ServerReads(fresh);
  EXPECT_TRUE(t.table.ShedPresentWaitSince(now - 2s));
  EXPECT_TRUE(t.Shed(fresh));
  EXPECT_FALSE(t.Shed(caller));
}

}  // namespace
}  // namespace vamu::base::http::internal
