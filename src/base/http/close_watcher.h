// Internal to the server engine: ends request contexts when their client hangs up.
//
// One thread per server waits on an epoll set that holds every connection's socket for
// hang-ups only (edge-triggered EPOLLRDHUP, never EPOLLIN, so a pipelined next request does not
// look like a close). Each request arms its connection with the cancel function of its context;
// a hang-up that comes while no request runs is remembered and cancels the next one at once.
// All operations are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace vamu::base::http::internal {

class CloseWatcher {
 public:
  CloseWatcher();
  ~CloseWatcher();
  CloseWatcher(const CloseWatcher&) = delete;
  CloseWatcher& operator=(const CloseWatcher&) = delete;

  // Starts watching a connection; 0 when it cannot be watched.
  uint64_t Watch(int fd);
  // cancel runs when the client hangs up while armed (at once if it already has).
  void Arm(uint64_t token, CancelFunc cancel);
  void Disarm(uint64_t token);
  // Stops watching; call before the socket is closed.
  void Unwatch(uint64_t token);

 private:
  struct Entry {
    int fd;
    CancelFunc cancel;
    bool hungUp;
  };
  void Loop();

  int ep_, wake_;
  std::mutex mu_;
  std::map<uint64_t, Entry> watched_;
  uint64_t next_ = 1;
  std::thread thread_;
};

}  // namespace vamu::base::http::internal
