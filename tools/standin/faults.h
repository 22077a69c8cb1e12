// Scripted faults and the request log of the stand-in platform.
//
// A fault rule names a route ("put", "part", "complete", ...; "" for every route), a listener
// ("up", "up1", ...; "" for every listener) and a request path ("/bucket/key" of a download,
// for example; compared whole, without the query; "" for every path) and applies to the next
// `count` requests that match it; rules are tried in the order they were added and a spent rule
// is dropped. With `percent` between 0 and 100 (exclusive) a matching request meets the rule
// only with that chance (drawn per request; a request that escapes it neither spends it nor
// stops the search for a later rule). What a rule does, in this order: wait `delay_ms`; with `after` false, answer at
// once (a reset, or `status` with an error body); with `after` true, serve the request first and
// then reset or answer `status` in place of the real reply (not on downloads); `wrong_md5` and
// `wrong_etag` change those members of a part reply; `cut_body` sends only that many bytes of a
// reply body of declared length and closes the connection.
//
// Stalls: with `stall_ms` above 0 the reply goes silent for that long at one point and then
// goes on whole; with `hang` it stays silent at that point until the client gives up (closes
// its connection) and is then dropped. The point is after `cut_body` bytes of the reply body
// (the headers and those bytes are flushed first), or, with `cut_body` negative, before the
// reply's headers, once the request has been served (an upload is stored by then). A stall
// with a status rule applies to the error reply. A download ("io") reply stalls in the same
// way.
//
// The request log keeps the last entries (method, target with its token values blanked and cut
// at 2 KiB, listener, route, status, what a fault did); a request's "Authorization" header is
// never kept.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vamu::standin {

struct FaultRule {
  std::string route;
  std::string listener;
  std::string path;
  int count = 1;
  double percent = 0;  // 0 or 100: every matching request
  int status = 0;
  std::string error;  // text of the error body; empty: the status's reason
  int64_t delay_ms = 0;
  bool reset = false;
  bool after = false;
  int64_t cut_body = -1;
  int64_t stall_ms = 0;
  bool hang = false;
  bool wrong_md5 = false;
  bool wrong_etag = false;
};

inline auto JsonFields(const FaultRule*) {
  using namespace base::json;
  return std::make_tuple(F("route", &FaultRule::route), F("listener", &FaultRule::listener), F("path", &FaultRule::path),
                         F("count", &FaultRule::count), F("percent", &FaultRule::percent), F("status", &FaultRule::status), F("error", &FaultRule::error),
                         F("delay_ms", &FaultRule::delay_ms), F("reset", &FaultRule::reset),
                         F("after", &FaultRule::after), F("cut_body", &FaultRule::cut_body),
                         F("stall_ms", &FaultRule::stall_ms), F("hang", &FaultRule::hang),
                         F("wrong_md5", &FaultRule::wrong_md5), F("wrong_etag", &FaultRule::wrong_etag));
}

// Whether a rule makes its reply go silent somewhere.
inline bool Stalls(const FaultRule& r) { return r.stall_ms > 0 || r.hang; }

struct LogEntry {
  uint64_t seq = 0;
  std::string listener;
  std::string route;
  std::string method;
  std::string target;
  int status = 0;
  std::string fault;  // what a fault rule did, or empty
};

inline auto JsonFields(const LogEntry*) {
  using namespace base::json;
  return std::make_tuple(F("seq", &LogEntry::seq), F("listener", &LogEntry::listener), F("route", &LogEntry::route),
                         F("method", &LogEntry::method), F("target", &LogEntry::target),
                         F("status", &LogEntry::status), F("fault", &LogEntry::fault, kOmitEmpty));
}

class Faults {
 public:
  static constexpr size_t kMaxRules = 10000;
  // Refuses a rule that does nothing or counts below 1.
  base::Error Add(FaultRule r);
  void Clear();
  // The rule for this request, taken (its count lowered), or none.
  std::optional<FaultRule> Take(const std::string& route, const std::string& listener, const std::string& path);

 private:
  std::mutex mu_;
  std::vector<FaultRule> rules_;
  std::mt19937_64 rng_{std::random_device{}()};
};

class RequestLog {
 public:
  static constexpr size_t kKeep = 20000;
  void Add(LogEntry e);
  // Entries with a sequence number above since.
  std::vector<LogEntry> Since(uint64_t since) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<LogEntry> entries_;
  uint64_t seq_ = 0;
};

// A request target as the log keeps it: the values of "token" query parameters blanked.
std::string LoggableTarget(std::string_view target);

}  // namespace vamu::standin
