/*
 * Turns operation names into URL patterns and installs their handlers in a mux. Register gets the
 * handler and the matched prefix from the factory, and patternOf turns the rest of the name into
 * the path. The optional version trimming wraps the handler, so it runs after the mux has chosen
 * the route and changes only the path the handler sees.
 */
#include "foundation/rpcsvc/webroute/webroute.h"

#include "foundation/log/log.h"

namespace vamu::webroute {

namespace {

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }

// "v" followed by an optional sign and at least one decimal digit.
bool VersionSegment(std::string_view s) {
  // "v1" and "v+1" match; "v", "v-" and "v1a" do not.
  if (s.size() < 2 || s[0] != 'v') return false;
  s.remove_prefix(1);
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::pair<std::string, bool> prefixOf(std::string_view name) {
  if (name.empty() || !Upper(name[0])) return {"", false};
  size_t i = 1;
  while (i < name.size() && Lower(name[i])) ++i;
  if (i == name.size()) return {"", false};
  return {std::string(name.substr(0, i)), true};
}

std::string patternOf(std::string_view method, char sep) {
  std::string out;
  for (char c : method) {
    if (Upper(c) && sep != '/') {
      out += '/';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '_') {
      out += sep;
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == sep) out.back() = '/';
  return out;
}

void trimVersionPrefixHandler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) {
  std::string_view path = req.url.path;
  if (!path.empty()) {
    std::string_view rest = path.substr(1);
    size_t slash = rest.find('/');
    if (VersionSegment(rest.substr(0, slash))) {
      // The new string is complete before it is assigned, which matters because rest views the old
      // path. Only one segment goes: "/v1/v2/a" becomes "/v2/a".
      req.url.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
      // Cleared so that it cannot disagree with the shortened path.
      req.url.rawPath.clear();
    }
  }
  handler->ServeHTTP(w, req);
}

base::Result<std::shared_ptr<base::http::ServeMux>> Router::Register(const rpcsvc::Service& rcvr) {
  if (!Mux) Mux = base::http::DefaultServeMux();
  char sep = Style ? Style : '-';
  const hfac::HandlerFactory& factory = Factory.empty() ? hfac::Factory() : Factory;
  for (const auto& m : rcvr.Methods) {
    auto [prefix, handler, err] = factory.Create(rcvr.rcvr, m);
    if (err) continue;
    if (TrimVersionPrefix) handler = std::make_shared<trimVersionPrefixHandler>(handler);
    std::string pattern = PatternPrefix + patternOf(std::string_view(m.Name).substr(prefix.size()), sep);
    // Routes installed before a failing one stay in the mux.
    if (base::Error herr = Mux->Handle(pattern, handler)) return herr;
    log::Debug("Install", pattern, "=>", m.Name);
  }
  return Mux;
}

}  // namespace vamu::webroute
