#include "base/http/conn_table.h"

#include <sys/socket.h>

namespace vamu::base::http::internal {

uint64_t ConnTable::Add(int fd, TimePoint now) {
  uint64_t id = next_++;
  conns_.emplace(id, Entry{fd, ConnPhase::kHead, now, std::nullopt, false});
  return id;
}

void ConnTable::Remove(uint64_t id) { conns_.erase(id); }

void ConnTable::Set(uint64_t id, ConnPhase phase, TimePoint now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Entry& e = it->second;
  if (phase == ConnPhase::kWaiting && e.phase != ConnPhase::kWaiting) e.waitingSince = now;
  e.phase = phase;
}

void ConnTable::SetBlocked(uint64_t id, bool blocked, TimePoint now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Entry& e = it->second;
  if (!blocked) {
    e.blockedSince.reset();
  } else if (!e.blockedSince) {
    e.blockedSince = now;
  }
}

std::optional<ConnTable::TimePoint> ConnTable::Entry::OnClientSince() const {
  if (phase != ConnPhase::kServing) return waitingSince;
  return blockedSince;
}

uint64_t ConnTable::LongestWaiting(TimePoint now, Duration floor) const {
  uint64_t best = 0;
  TimePoint since{};
  for (const auto& [id, e] : conns_) {
    if (e.shed) continue;
    std::optional<TimePoint> t = e.OnClientSince();
    if (!t || now - *t < floor) continue;
    if (best == 0 || *t < since) {
      best = id;
      since = *t;
    }
  }
  return best;
}

bool ConnTable::CanShed(TimePoint now, Duration floor) const { return LongestWaiting(now, floor) != 0; }

bool ConnTable::ShedLongestWaiting(TimePoint now, Duration floor) {
  uint64_t id = LongestWaiting(now, floor);
  if (id == 0) return false;
  Entry& e = conns_.at(id);
  e.shed = true;
  ::shutdown(e.fd, SHUT_RDWR);
  return true;
}

void ConnTable::ShutdownWaiting() {
  for (auto& [id, e] : conns_) {
    if (e.phase == ConnPhase::kWaiting) ::shutdown(e.fd, SHUT_RDWR);
  }
}

void ConnTable::ShutdownAll() {
  for (auto& [id, e] : conns_) ::shutdown(e.fd, SHUT_RDWR);
}

}  // namespace vamu::base::http::internal
