#include "base/http/conn_table.h"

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

void ConnTable::Refile(uint64_t id, Entry& e, TimePoint now) {
  std::optional<TimePoint> since = e.shed ? std::nullopt : e.OnClientSince();
  bool forRequest = e.phase != ConnPhase::kServing;
  if (since == e.onClient && forRequest == e.forRequest) return;
  if (e.onClient) {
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
  e.shed = true;
  ++shedPending_;
  ::shutdown(e.fd, SHUT_RDWR);
}

bool ConnTable::ShedPresentWaitSince(TimePoint before) {
  if (byPresent_.empty() || byPresent_.begin()->first > before) return false;
  Shed(byPresent_.begin()->second);
  return true;
}

bool ConnTable::ShedMostWaited() {
  if (byTotal_.empty()) return false;
  Shed(byTotal_.begin()->second);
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
