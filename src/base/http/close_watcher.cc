/*
 * One thread waits on an epoll set and calls a connection's cancel function when its peer hangs
 * up. Watch registers a descriptor under a token, Arm and Disarm set and clear the function for
 * that token, and Unwatch ends the registration. mu_ guards watched_ between the callers and Loop;
 * the cancel functions run outside it.
 */
#include "base/http/close_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace vamu::base::http::internal {

CloseWatcher::CloseWatcher() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Token 0 stands for the wake-up event, on which Loop returns, so no watched descriptor may have
  // it; Watch also returns 0 for failure.
  ev.data.u64 = 0;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { Loop(); });
}

CloseWatcher::~CloseWatcher() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The thread must have ended before the descriptors it waits on are closed.
  thread_.join();
  ::close(wake_);
  ::close(ep_);
}

uint64_t CloseWatcher::Watch(int fd) {
  std::lock_guard g(mu_);
  uint64_t token = next_++;
  epoll_event ev{};
  // Edge-triggered, because a hung-up descriptor stays registered until Unwatch and would
  // otherwise wake the loop again and again.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = token;
  // Done under mu_, so that an event arriving at once makes Loop wait until the entry exists.
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(token, Entry{fd, nullptr, false});
  return token;
}

void CloseWatcher::Arm(uint64_t token, CancelFunc cancel) {
  {
    std::lock_guard g(mu_);
    auto it = watched_.find(token);
    if (it == watched_.end()) return;
    if (!it->second.hungUp) {
      it->second.cancel = std::move(cancel);
      return;
    }
  }
  // The hang-up came before Arm and will not be reported again, so the function is called here,
  // after the lock is released.
  cancel();
}

void CloseWatcher::Disarm(uint64_t token) {
  std::lock_guard g(mu_);
  if (auto it = watched_.find(token); it != watched_.end()) it->second.cancel = nullptr;
}

void CloseWatcher::Unwatch(uint64_t token) {
  std::lock_guard g(mu_);
  auto it = watched_.find(token);
  if (it == watched_.end()) return;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watched_.erase(it);
}

void CloseWatcher::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(ep_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == 0) return;
      CancelFunc cancel;
      {
        std::lock_guard g(mu_);
        auto it = watched_.find(token);
        // The entry may have been removed after epoll_wait returned this event. Looking up by
        // token rather than descriptor keeps a reused descriptor number from being mistaken for
        // the old one.
        if (it == watched_.end()) continue;
        it->second.hungUp = true;
        cancel = std::move(it->second.cancel);
        it->second.cancel = nullptr;
      }
      if (cancel) cancel();
    }
  }
}

}  // namespace vamu::base::http::internal
