// Internal to the server engine: the open connections of one server, what each is doing, and
// the choice of which ones to close when the server must make room.
//
// A connection waits for a request (between requests, or before its first), reads a request's
// head, or serves a request (its handler runs or its reply is written). While it waits for a
// request or reads its head, or while a write is blocked because the client does not take the
// reply's bytes (or the end of a request waits on the client), the connection waits on its
// client; while its handler is at work it does not, and it is never closed for room. Nor is one
// whose request has come but waits unread, its thread not yet run on a busy machine.
//
// Two measures of that wait choose whom to close:
//   - the present wait for a request, from when the connection last began to wait for one (or
//     was accepted): a connection that has waited a floor for its next request, or for the rest
//     of its head, is idle or stuck, costs nothing to replace, and may be closed for any client
//     that waits in the listen queue. A reply the client does not take is not counted here: a
//     client whose connection was served is replaced only at the pace of the listen queue, so
//     clients that pipeline requests and never read cannot make the server answer a new crowd
//     of them every floor;
//   - the total wait, the sum of every wait on its client since it was accepted. Once a client
//     has waited in the listen queue for the floor, the connection with the largest total wait is
//     closed for it, however short its present wait. A client that sends a cheap request every
//     second or so starts a new present wait each time, but its total wait grows with its age as
//     if it sent nothing: it cannot look fresh. A handler at work adds nothing to it, so a
//     connection that mostly waits on its handler (a hand-out waiting for its task) is the last
//     to go, and a newcomer, whose total is still small, is not closed before it could send its
//     head.
//
// Both orders are kept in sorted sets, so a choice costs a logarithm, however many connections
// are open.
//
// Not synchronised: the server calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace vamu::base::http::internal {

enum class ConnPhase {
  kWaiting,  // for the next request of a kept connection
  kHead,     // reading a request's head
  kServing,  // a request's handler runs or its reply is written
};

class ConnTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A new connection, reading its first request's head since now; returns its id (never 0).
  uint64_t Add(int fd, TimePoint now);
  void Remove(uint64_t id);
  // Moves a connection to a phase. Its present wait for a request counts from when it last began
  // to wait (or was accepted), through the reading of the head.
  void Set(uint64_t id, ConnPhase phase, TimePoint now);
  // Marks a connection blocked on its client since now (a write the client does not take, a
  // read of bytes it does not send), or no longer so; the marks nest.
  void SetBlocked(uint64_t id, bool blocked, TimePoint now);
  // Open connections, those being closed for room included.
  size_t size() const { return conns_.size(); }
  // Connections closed for room whose threads have not ended yet.
  size_t shedPending() const { return shedPending_; }
  // Connections that wait on their client and are not closed yet (those that may be closed).
  size_t waitingOnClient() const { return byTotal_.size(); }

  // When the longest present wait for a request (or its head) of a connection not closed yet
  // began; none when no connection waits for one.
  std::optional<TimePoint> LongestPresentWaitSince() const;
  // Shuts down the socket of the connection whose present wait for a request began longest ago,
  // when that was at or before `before`, so its thread ends it. False when there is none.
  bool ShedPresentWaitSince(TimePoint before);
  // Shuts down the socket of the connection with the largest total wait on its client, whatever
  // its present wait. False when no connection waits on its client.
  // Neither closes a connection whose request (or the rest of its head) has come and waits
  // unread on its socket: it waits on this server (its thread has not run yet), not on its client.
  bool ShedMostWaited();
  // Shuts down the sockets of connections waiting between requests / of every connection.
  void ShutdownWaiting();
  void ShutdownAll();

 private:
  using Key = std::pair<TimePoint, uint64_t>;
  struct Entry {
    int fd = -1;
    ConnPhase phase = ConnPhase::kHead;
    TimePoint waitingSince{};  // of the present wait for a request
    std::optional<TimePoint> blockedSince;
    int blocked = 0;  // marks not yet taken back
    Duration waitedBefore{};  // the waits on the client that have ended
    std::optional<TimePoint> onClient;  // since when it waits on its client, as filed in the sets
    bool forRequest = false;            // filed as waiting for a request
    bool shed = false;
    // Since when the connection waits on its client by its phase; none while its handler works.
    std::optional<TimePoint> OnClientSince() const;
  };
  // Files the entry's wait anew after its phase or block changed at now.
  void Refile(uint64_t id, Entry& e, TimePoint now);
  void Unfile(uint64_t id, const Entry& e);
  void Shed(uint64_t id);
  // Sheds the first connection of order (up to `before`, when given) that does not wait unread.
  bool ShedFirst(const std::set<Key>& order, std::optional<TimePoint> before);

  std::unordered_map<uint64_t, Entry> conns_;
  std::set<Key> byPresent_;  // (start of the present wait, id) of those waiting for a request
  std::set<Key> byTotal_;    // (start of the present wait less the earlier waits, id): first waited most
  size_t shedPending_ = 0;
  uint64_t next_ = 1;
};

}  // namespace vamu::base::http::internal
