/*
 * Routes a request path to its handler through two tables: a map of exact patterns and a list of
 * patterns ending in "/", kept longest first. Registration takes the lock exclusively and lookups
 * share it. Match returns its own reference to the handler, so ServeHTTP runs it after the lock is
 * released and a slow handler does not hold up registration.
 */
#include "base/http/router.h"

#include <algorithm>
#include <mutex>

namespace vamu::base::http {

namespace {

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

// Supplies wording for the codes listed here and leaves the rest to StatusText.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 499: return "Client Closed Request";
    case 579: return "Callback Failed";
    case 599: return "Function Failed";
    case 612: return "No Such Entry";
    case 614: return "Entry Exists";
    case 631: return "No Such Bucket";
    case 701: return "Invalid Context";
    default: return StatusText(status);
  }
}

Error ServeMux::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty() || pattern[0] != '/') return NewError("http: invalid pattern " + pattern);
  if (!handler) return NewError("http: nil handler for " + pattern);
  std::unique_lock lock(mu_);
  if (pattern.back() == '/') {
    for (const auto& [p, h] : trees_) {
      if (p == pattern) return NewError("http: multiple registrations for " + pattern);
    }
    trees_.emplace_back(std::move(pattern), std::move(handler));
    // Match takes the first prefix that fits, so "/api/v1/" must come before "/api/" or it would
    // never be reached.
    std::stable_sort(trees_.begin(), trees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return nullptr;
  }
  // "/api" and "/api/" live in different tables and do not count as duplicates.
  if (exact_.count(pattern)) return NewError("http: multiple registrations for " + pattern);
  exact_.emplace(std::move(pattern), std::move(handler));
  return nullptr;
}

Error ServeMux::HandleFunc(std::string pattern, HandlerFunc fn) {
  // Checked before wrapping, because MakeHandler returns a non-null handler even for an empty
  // function, which Handle would accept.
  if (!fn) return NewError("http: nil handler for " + pattern);
  return Handle(std::move(pattern), MakeHandler(std::move(fn)));
}

std::pair<std::shared_ptr<Handler>, std::string> ServeMux::Match(std::string_view path) const {
  std::shared_lock lock(mu_);
  // An exact hit can be returned at once: it is as long as the path itself, so no prefix could be
  // longer.
  if (auto it = exact_.find(path); it != exact_.end()) return {it->second, it->first};
  for (const auto& [p, h] : trees_) {
    // A path shorter than the pattern cannot match, so "/api" is not served by "/api/".
    if (path.substr(0, p.size()) == p) return {h, p};
  }
  return {nullptr, std::string()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  auto [h, pattern] = Match(r.url.path);
  if (!h) {
    std::string_view body = "404 page not found\n";
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.WriteString(body);
    return;
  }
  h->ServeHTTP(w, r);
}

std::shared_ptr<ServeMux> DefaultServeMux() {
  static const std::shared_ptr<ServeMux> mux = std::make_shared<ServeMux>();
  return mux;
}

}  // namespace vamu::base::http
