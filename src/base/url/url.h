// URLs: parsing, the text form, path and query escaping, and form values.
//
// A Url keeps its path both decoded (`path`, what routers match) and as it was written
// (`rawPath`, what a client sends), and its query as written (`rawQuery`), so a request goes out
// byte for byte as the caller gave it. Parse failures are UrlError "parse" values ("parse
// "<url>": <reason>"), which the status map turns into 400.
//
// Everything here is a value type or a pure function: safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vamu::base::url {

struct UserInfo {
  std::string username;
  std::optional<std::string> password;
};

struct Url {
  std::string scheme;             // lower case, without "://"
  std::optional<UserInfo> user;
  std::string host;               // host or host:port ("[::1]:80" for IPv6)
  std::string path;               // decoded
  std::string rawPath;            // the path as written, escaped; empty: escape `path`
  std::string rawQuery;           // without "?"
  bool forceQuery = false;        // a "?" with nothing after it
  std::string fragment;           // decoded, without "#"
  std::string opaque;             // "scheme:opaque" URLs without "//"

  // The path as it goes on the wire: rawPath when it is a valid encoding of path, else the
  // escaped path.
  std::string EscapedPath() const;
  // Path and query as a request line carries them ("/" for an empty path).
  std::string RequestURI() const;
  // The whole URL.
  std::string String() const;
  // The URL with the password replaced by "xxxxx".
  std::string Redacted() const;
  // The host without the port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The port, or empty.
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // ref resolved against this URL as a base (RFC 3986, section 5.2).
  Url ResolveReference(const Url& ref) const;
};

// Parses an absolute or relative URL. The fragment is split off first.
Result<Url> Parse(std::string_view raw);
// Parses a request target of an HTTP request line: an absolute URL or an absolute path (no
// fragment allowed).
Result<Url> ParseRequestURI(std::string_view raw);

// A URL as log lines and error texts show it: without its password, query and fragment, which
// may hold secrets (signed URLs carry their tokens in the query). Text that does not parse is cut
// at its first "?" or "#", and loses what stands before an "@" of its authority.
std::string LoggableUrl(std::string_view raw);
std::string LoggableUrl(const Url& u);

// Escaping. QueryEscape writes a blank as "+"; PathEscape as "%20" and keeps "/" escaped too
// (a path segment); EscapePath escapes a whole path, keeping "/".
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
std::string EscapePath(std::string_view path);
// Decoding: QueryUnescape turns "+" into a blank, PathUnescape does not.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Form values: keys to lists of values, encoded with the keys in sorted order.
class Values {
 public:
  // The first value of key, or empty.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Find(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool empty() const { return m_.empty(); }
  // "a=1&b=x+y", keys sorted, values in the order added.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2"; a malformed escape fails, but every well-formed pair is kept.
Result<Values> ParseQuery(std::string_view query);

}  // namespace vamu::base::url
