// Internal to the server engine: the open connections of one server, what each is doing, and
// the choice of which one to close when the server must make room.
//
// A connection waits for a request (between requests, or before its first), reads a request's
// head, or serves a request (its handler runs or its reply is written). When the server is out
// of room, it closes the connection that has gone longest without delivering a complete request
// head: a client that trickles its headers or sits idle costs its peers nothing, while a request
// being served (a hand-out waiting on its queue, say) is never cut, and a new client, whose head
// comes at once, is the last to go.
//
// Not synchronised: the server calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace vamu::base::http::internal {

enum class ConnPhase {
  kWaiting,  // for the next request of a kept connection
  kHead,     // reading a request's head
  kServing,  // a request's handler runs or its reply is written
};

class ConnTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A new connection, reading its first request's head since now; returns its id (never 0).
  uint64_t Add(int fd, TimePoint now);
  void Remove(uint64_t id);
  // Moves a connection to a phase. The time it has waited for a request counts from when it
  // last began to wait (or was accepted), through the reading of the head.
  void Set(uint64_t id, ConnPhase phase, TimePoint now);
  size_t size() const { return conns_.size(); }

  // True when some connection is waiting for or reading a request and has not been shed yet.
  bool CanShed() const;
  // Shuts down the socket of the connection that has waited longest for a complete request head,
  // so its thread ends it; each connection at most once. False when there is none.
  bool ShedLongestWaiting();
  // Shuts down the sockets of connections waiting between requests / of every connection.
  void ShutdownWaiting();
  void ShutdownAll();

 private:
  struct Entry {
    int fd;
    ConnPhase phase;
    TimePoint waitingSince;
    bool shed;
  };
  // The id of the connection to shed next; 0 when none.
  uint64_t LongestWaiting() const;

  std::map<uint64_t, Entry> conns_;
  uint64_t next_ = 1;
};

}  // namespace vamu::base::http::internal
