// Internal to the server engine: the open connections of one server, what each is doing, and
// the choice of which one to close when the server must make room.
//
// A connection waits for a request (between requests, or before its first), reads a request's
// head, or serves a request (its handler runs or its reply is written). While it waits for a
// request, or while a write is blocked because the client does not take the reply's bytes (or
// the end of a request waits on the client), the connection waits on its client. When the server
// is out of room, it closes the connection that has waited on its client longest, once that wait
// has lasted a short floor: a client that trickles its headers, sits idle or does not read its
// replies costs its peers nothing, while a handler at work (a hand-out waiting on its queue, say)
// is never cut, and a new client, whose head comes at once, is not closed before it could send it.
//
// Not synchronised: the server calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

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
  // Moves a connection to a phase. The time it has waited for a request counts from when it
  // last began to wait (or was accepted), through the reading of the head.
  void Set(uint64_t id, ConnPhase phase, TimePoint now);
  // Marks a connection blocked on its client since now (a write the client does not take), or
  // no longer so.
  void SetBlocked(uint64_t id, bool blocked, TimePoint now);
  size_t size() const { return conns_.size(); }

  // True when some connection not shed yet has waited on its client for floor or longer by now.
  bool CanShed(TimePoint now, Duration floor) const;
  // Shuts down the socket of the connection that has waited on its client longest, when that is
  // floor or longer, so its thread ends it; each connection at most once. False when there is none.
  bool ShedLongestWaiting(TimePoint now, Duration floor);
  // Shuts down the sockets of connections waiting between requests / of every connection.
  void ShutdownWaiting();
  void ShutdownAll();

 private:
  struct Entry {
    int fd;
    ConnPhase phase;
    TimePoint waitingSince;
    std::optional<TimePoint> blockedSince;
    bool shed;
    // Since when the connection waits on its client; none while its handler works.
    std::optional<TimePoint> OnClientSince() const;
  };
  // The id of the connection to shed next; 0 when none.
  uint64_t LongestWaiting(TimePoint now, Duration floor) const;

  std::map<uint64_t, Entry> conns_;
  uint64_t next_ = 1;
};

}  // namespace vamu::base::http::internal
