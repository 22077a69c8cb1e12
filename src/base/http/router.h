// The pattern router of the servers.
//
// A pattern names a path from its root ("/acquire"). A pattern that ends in "/" serves every
// path below it as well ("/api/" serves "/api/x/y"; "/" serves everything not served otherwise);
// any other pattern serves only itself. The longest pattern that serves a path wins. Registering
// one pattern twice is refused. Paths are matched as decoded (URL::path). A path that nothing
// serves gets 404 "404 page not found".
//
// Thread safety: Handle and ServeHTTP may be called from any threads at once.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/handler.h"

namespace vamu::base::http {

class ServeMux : public Handler {
 public:
  // Errors: an empty pattern or one not starting with "/", a null handler, a pattern already
  // registered ("http: multiple registrations for /x").
  Error Handle(std::string pattern, std::shared_ptr<Handler> handler);
  Error HandleFunc(std::string pattern, HandlerFunc fn);

  // The handler that serves path and its pattern, or null and empty.
  std::pair<std::shared_ptr<Handler>, std::string> Match(std::string_view path) const;

  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> exact_;
  // Patterns ending in "/", longest first.
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> trees_;
};

// The process-wide router, for routes registered without a router of their own.
std::shared_ptr<ServeMux> DefaultServeMux();

}  // namespace vamu::base::http
