/*
 * Counts request-body bytes against one shared limit and makes readers wait when it is used up.
 * BodyHold passes its own total to BodyRoom::Take, which ranks the waiters by it, and records each
 * grant so that Release returns what was taken. The room's held_ stays at or below limit_, so
 * limit_ - held_ cannot wrap.
 */
#include "base/http/body_room.h"

#include <algorithm>
#include <string>
#include <utility>

namespace vamu::base::http::internal {

bool BodyRoom::Take(uint64_t n, uint64_t held, const Context& ctx) {
  if (limit_ == 0 || n == 0) return true;
  n = std::min(n, limit_);
  std::unique_lock lk(mu_);
  // Room for n, and for the need of the body that holds most among those waiting unless this one
  // holds as much (it may be that body itself).
  auto fits = [&] {
    if (n > limit_ - held_) return false;
    if (waiting_.empty()) return true;
    const auto& [mostHeld, need] = *waiting_.rbegin();
    // With 40 bytes free and a top waiter that needs 25, a body holding less may take 15 (15 + 25
    // = 40) but not 20.
    return mostHeld <= held || n + need <= limit_ - held_;
  };
  bool ok = fits();
  if (!ok && wait_.count() > 0) {
    auto me = waiting_.emplace(held, n);
    ok = ctx.WaitUntil(cv_, lk, std::chrono::steady_clock::now() + wait_, fits);
    waiting_.erase(me);
    cv_.notify_all();  // the waiting bodies changed
  }
  if (ok) {
    held_ += n;
    return true;
  }
  const size_t hits = refusalLog_.Hit(std::chrono::steady_clock::now());
  if (hits == 0) return false;
  // Unlocked first, so that a slow log_ does not hold up the other bodies.
  lk.unlock();
  log_("http: request bodies held at once would pass " + std::to_string(limit_) + " bytes for " +
       std::to_string(wait_.count()) + "ms; refused the request with 503 (" + std::to_string(hits) +
       " time(s) since last logged)");
  return false;
}

void BodyRoom::Give(uint64_t n) {
  if (n == 0) return;
  std::lock_guard g(mu_);
  held_ -= std::min(n, held_);
  cv_.notify_all();
}

uint64_t BodyRoom::held() const {
  std::lock_guard g(mu_);
  return held_;
}

bool BodyHold::Grow(uint64_t n, const Context& ctx) {
  if (!room_) return true;
  if (!room_->Take(n, held_, ctx)) return false;
  // The same cut as in Take; adding the full n would later give back more than was taken.
  held_ += std::min(n, room_->limit());
  return true;
}

void BodyHold::Shrink(uint64_t n) {
  if (!room_) return;
  n = std::min(n, held_);
  held_ -= n;
  room_->Give(n);
}

void BodyHold::Release() { Shrink(held_); }

}  // namespace vamu::base::http::internal
