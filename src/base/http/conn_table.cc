/*
 * Keeps each connection's state in a map and files those that wait on their client in two ordered
 * sets, from which the one to close is taken at the front. Every change of phase or block goes
 * through Refile, which keeps the sets in step with the entry. Shedding only shuts the socket down
 * and unfiles the entry; the entry stays, counted as pending, until Remove is called for it.
 */
#include "base/http/conn_table.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vamu::base::http::internal {

uint64_t ConnTable::Add(int fd, TimePoint now) {
  uint64_t id = next_++;
  Entry& e = conns_[id];
  e.fd = fd;
  e.waitingSince = now;
  Refile(id, e, now);
  return id;
}

void ConnTable::Remove(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Unfile(id, it->second);
  if (it->second.shed) --shedPending_;
  conns_.erase(it);
}

void ConnTable::Set(uint64_t id, ConnPhase phase, TimePoint now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Entry& e = it->second;
  // Going from waiting to reading a head keeps the old start, so a client cannot renew its present
  // wait by sending a first byte.
  if (phase == ConnPhase::kWaiting && e.phase != ConnPhase::kWaiting) e.waitingSince = now;
  e.phase = phase;
  Refile(id, e, now);
}

void ConnTable::SetBlocked(uint64_t id, bool blocked, TimePoint now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Entry& e = it->second;
  if (!blocked) {
    if (e.blocked > 0 && --e.blocked == 0) e.blockedSince.reset();
  } else if (e.blocked++ == 0) {
    e.blockedSince = now;
  }
  Refile(id, e, now);
}

std::optional<ConnTable::TimePoint> ConnTable::Entry::OnClientSince() const {
  if (phase != ConnPhase::kServing) return waitingSince;
  return blockedSince;
}

void ConnTable::Unfile(uint64_t id, const Entry& e) {
  if (!e.onClient) return;
  if (e.forRequest) byPresent_.erase({*e.onClient, id});
  byTotal_.erase({*e.onClient - e.waitedBefore, id});
}

// The byTotal_ key is the start of the wait less earlier waits: after 10 s of past waiting, a wait
// begun at 100 is filed at 90, ahead of a first wait begun at 95. Current waits all grow at the
// same rate, so keys need no update as time passes.
void ConnTable::Refile(uint64_t id, Entry& e, TimePoint now) {
  std::optional<TimePoint> since = e.shed ? std::nullopt : e.OnClientSince();
  bool forRequest = e.phase != ConnPhase::kServing;
  if (since == e.onClient && forRequest == e.forRequest) return;
  if (e.onClient) {
    // Must come before waitedBefore grows, because Unfile rebuilds the stored key from the old
    // value.
    Unfile(id, e);
    if (now > *e.onClient) e.waitedBefore += now - *e.onClient;
  }
  e.onClient = since;
  e.forRequest = forRequest;
  if (since) {
    if (forRequest) byPresent_.insert({*since, id});
    byTotal_.insert({*since - e.waitedBefore, id});
  }
}

std::optional<ConnTable::TimePoint> ConnTable::LongestPresentWaitSince() const {
  if (byPresent_.empty()) return std::nullopt;
  return byPresent_.begin()->first;
}

void ConnTable::Shed(uint64_t id) {
  Entry& e = conns_.at(id);
  Unfile(id, e);
  e.onClient.reset();
  // From here Refile sees no wait, so later phase changes cannot put the entry back in the sets.
  e.shed = true;
  ++shedPending_;
  ::shutdown(e.fd, SHUT_RDWR);
}

namespace {

// How many of the first connections in an order are looked at for one to close: those whose
// requests are unread are passed over, and the look stays short under the server's lock.
constexpr int kLookAt = 64;

// Whether bytes the client sent wait unread on the socket.
bool HasUnread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

bool ConnTable::ShedFirst(const std::set<Key>& order, std::optional<TimePoint> before) {
  int looked = 0;
  for (auto it = order.begin(); it != order.end() && looked < kLookAt; ++it, ++looked) {
    // The order is ascending, so once one key is too late all that follow are too.
    if (before && it->first > *before) return false;
    const Entry& e = conns_.at(it->second);
    if (e.forRequest && HasUnread(e.fd)) continue;
    Shed(it->second);
    // Shed erased the element the iterator stands on, so the loop must not go on.
    return true;
  }
  return false;
}

bool ConnTable::ShedPresentWaitSince(TimePoint before) { return ShedFirst(byPresent_, before); }

bool ConnTable::ShedMostWaited() { return ShedFirst(byTotal_, std::nullopt); }

void ConnTable::ShutdownWaiting() {
  for (auto& [id, e] : conns_) {
    if (e.phase == ConnPhase::kWaiting) ::shutdown(e.fd, SHUT_RDWR);
  }
}

void ConnTable::ShutdownAll() {
  for (auto& [id, e] : conns_) ::shutdown(e.fd, SHUT_RDWR);
}

}  // namespace vamu::base::http::internal
