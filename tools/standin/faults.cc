/*
 * Holds the fault rules that requests draw from and a bounded log of what was served. Both classes
 * guard their state with their own mutex and hand out copies, so callers never hold references
 * into the containers. LoggableTarget takes no lock and prepares a target's text for the log.
 */
#include "faults.h"

namespace vamu::standin {

base::Error Faults::Add(FaultRule r) {
  if (r.count < 1) return base::NewError("fault count must be at least 1");
  // A cut_body of 0 counts as an effect, since only negative values turn it off.
  if (r.status == 0 && !r.reset && r.delay_ms <= 0 && r.cut_body < 0 && !Stalls(r) && !r.wrong_md5 &&
      !r.wrong_etag)
    return base::NewError("fault does nothing");
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(r.percent >= 0 && r.percent <= 100)) return base::NewError("fault percent must be within 0 and 100");
  if (r.stall_ms < 0) return base::NewError("fault stall_ms must not be negative");
  if (r.status != 0 && (r.status < 100 || r.status > 999)) return base::NewError("fault status out of range");
  std::lock_guard g(mu_);
  if (rules_.size() >= kMaxRules) return base::NewError("too many fault rules");
  rules_.push_back(std::move(r));
  return nullptr;
}

void Faults::Clear() {
  std::lock_guard g(mu_);
  rules_.clear();
}

std::optional<FaultRule> Faults::Take(const std::string& route, const std::string& listener, const std::string& path) {
  std::lock_guard g(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->route.empty() && it->route != route) continue;
    if (!it->listener.empty() && it->listener != listener) continue;
    if (!it->path.empty() && it->path != path) continue;
    // The draw lies in [0, 100): at percent 30, a draw of 30 or more passes this rule by with its
    // count untouched.
    if (it->percent > 0 && it->percent < 100 && std::uniform_real_distribution<double>(0, 100)(rng_) >= it->percent)
      continue;
    // Copied before the count drops, because erasing a spent rule invalidates the iterator.
    FaultRule r = *it;
    if (--it->count <= 0) rules_.erase(it);
    return r;
  }
  return std::nullopt;
}

void RequestLog::Add(LogEntry e) {
  std::lock_guard g(mu_);
  // Numbering under the lock keeps the entries in ascending order.
  e.seq = ++seq_;
  entries_.push_back(std::move(e));
  while (entries_.size() > kKeep) entries_.pop_front();
}

std::vector<LogEntry> RequestLog::Since(uint64_t since) const {
  std::lock_guard g(mu_);
  std::vector<LogEntry> out;
  for (const auto& e : entries_)
    if (e.seq > since) out.push_back(e);
  return out;
}

void RequestLog::Clear() {
  std::lock_guard g(mu_);
  // seq_ is kept, so numbers go on rising and a reader's earlier "since" value still works.
  entries_.clear();
}

std::string LoggableTarget(std::string_view target) {
  constexpr size_t kMaxTarget = 2048;  // the log keeps many entries: long targets are cut
  if (target.size() > kMaxTarget) target = target.substr(0, kMaxTarget);
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    // "/a?token=ab&x=1" becomes "/a?token=xxxxx&x=1"; other pairs are copied unchanged.
    if (pair.substr(0, 6) == "token=") {
      out += "token=xxxxx";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace vamu::standin
