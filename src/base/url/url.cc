/*
 * Splits URLs into their parts, writes them out again, resolves references and handles form
 * values. Escape and Unescape do the percent coding, with a Mode for the part of the URL the bytes
 * belong to. Parse and ParseRequestURI share ParseInner, which takes off scheme, query and
 * authority in turn and leaves the path. SetPath stores the path decoded, and the text as given
 * only where escaping would not reproduce it; EscapedPath chooses between the two when a URL is
 * written or resolved.
 */
#include "base/url/url.h"

#include <algorithm>

#include "base/text.h"

namespace vamu::base::url {

namespace {

// The part of a URL that a text belongs to. The same byte may be plain in one and need an escape
// in another: '/' is plain in a path but escaped in a query component.
enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Goes from the general to the particular: unreserved bytes are plain everywhere, then the host
// has its own list, then reserved bytes depend on the mode. What is left, such as a space, '%' or
// a byte from 0x80 up, is escaped.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsUnreserved(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        // Only '?' would end the path; '/' stays, since it separates the segments.
        case Mode::kPath: return c == '?';
        // Here the text is a single segment, so a slash is data: PathEscape("a/b") gives "a%2Fb".
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // These would end the user name or the whole userinfo if they stood there plainly.
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        // A host gets here with '/', '?' or '@', and the last return has them escaped.
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

// Splits s around the first sep: what is before, what is after, and whether sep was there.
struct CutResult {
  std::string_view before, after;
  bool found;
};
// The views point into s, so they must not outlive its bytes. Without sep, before is all of s.
CutResult Cut(std::string_view s, char sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + 1), true};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 as a table index; a
  // negative char would index before the table.
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      // Unescape turns '+' back into a space in this mode only; in the other modes a space is
      // written as %20.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return NewError("invalid URL escape " + Quote(s)); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there. For "a%4", i is 1 and i + 2 equals the size 3, so the error
      // quotes the "%4" that is left.
      if (i + 2 >= s.size()) {
        return EscapeError(s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return EscapeError(s.substr(i, 3));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      // Applies to bytes written plainly, as escaped ones are decoded in the branch above. Bytes
      // from 0x80 up pass, so a host may hold UTF-8 text.
      if (mode == Mode::kHost && ShouldEscape(static_cast<unsigned char>(c), Mode::kHost) &&
          static_cast<unsigned char>(c) < 0x80) {
        return NewError("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
      }
      out += c;
    }
  }
  return out;
}

// True when s is a valid escaped form of a path (what a client may send as given).
bool ValidEncoded(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      // These are accepted as given even where Escape would write an escape: "/a!b" would become
      // "/a%21b", but its own spelling is kept.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']':
        break;
      // The digits are not looked at here; EscapedPath calls Unescape next, which refuses a bad
      // escape.
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Takes the port with its colon: "", ":" and ":8080" pass, "8080" and ":x" do not. Only the digits
// are tested, not the value.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error ParseErr(std::string_view raw, Error cause) {
  return std::make_shared<UrlError>("parse", std::string(raw), std::move(cause));
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so a port can only follow the last ']':
    // "[::1]:80" leaves ":80".
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return Error(NewError("missing ']' in host"));
    std::string_view colonPort = host.substr(end + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Error(NewError("invalid port " + Quote(colonPort) + " after host"));
    }
    // The bracketed form is returned as written, with brackets and port; Hostname and Port take it
    // apart.
    return std::string(host);
  }
  size_t i = host.rfind(':');
  if (i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return Error(NewError("invalid port " + Quote(colonPort) + " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

// Decodes p into path and keeps p in rawPath only if escaping path does not give p back. "/a%2Fb"
// decodes to "/a/b", which escapes to "/a/b", so rawPath holds on to the escaped slash. On a bad
// escape u is left unchanged.
Error SetPath(Url& u, std::string_view p) {
  auto [path, err] = Unescape(p, Mode::kPath);
  if (err) return err;
  u.path = path;
  std::string escaped = EscapePath(u.path);
  u.rawPath = (escaped == p) ? std::string() : std::string(p);
  return nullptr;
}

// viaRequest asks for the stricter form: apart from a lone "*", the text needs a scheme or a
// leading '/', and "//" without a scheme begins a path rather than a host. Errors come back bare,
// and the callers add the whole input to them.
Result<Url> ParseInner(std::string_view raw, bool viaRequest) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error(NewError("invalid control character in URL"));
  }
  if (raw.empty() && viaRequest) return Error(NewError("empty url"));
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  // Scheme.
  std::string_view rest = raw;
  // Looks for a colon that follows scheme characters only. Any other character before it, or a
  // digit or sign at the start, means there is no scheme and rest stays whole, as for "a/b:c" and
  // "1a:b".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error(NewError("missing protocol scheme"));
      u.scheme = std::string(raw.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char x) { return std::tolower(x); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Query.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    // A single '?' at the very end means an empty query. The flag records it, since an empty
    // rawQuery alone would lose the '?' when the URL is written.
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no slash after it, as in "mailto:a@b", there is no host or path to find,
      // and the text is kept undecoded.
      u.opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return Error(NewError("invalid URI for request"));
    // Refuses text such as "1a:b", where the colon could be taken for the end of a scheme; "a/b:c"
    // passes because its slash comes first. Format writes "./" before such a path for the same
    // reason.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error(NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///")) &&
      rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    std::string_view hostPart = authority;
    // The last '@' ends the userinfo, so "a@b@c" has the host "c" and the user name "a@b".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      // Runs on the text before decoding, which is why '%' is among the characters allowed.
      for (unsigned char c : userinfo) {
        if (!IsUnreserved(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) ==
                                    std::string_view::npos) {
          return Error(NewError("invalid userinfo"));
        }
      }
      UserInfo ui;
      // Split before decoding, so an escaped colon stays in the user name, and at the first colon,
      // so the password may hold more of them. "u:" gives an empty password, which is not the same
      // as none.
      auto [name, pass, hasPass] = Cut(userinfo, ':');
      auto un = Unescape(name, Mode::kUserPassword);
      if (un.err) return un.err;
      ui.username = un.value;
      if (hasPass) {
        auto pw = Unescape(pass, Mode::kUserPassword);
        if (pw.err) return pw.err;
        ui.password = pw.value;
      }
      u.user = std::move(ui);
    }
    auto host = ParseHost(hostPart);
    if (host.err) return host.err;
    u.host = host.value;
  }
  if (Error err = SetPath(u, rest)) return err;
  return u;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }
// Turns '+' into a space, while PathUnescape leaves it as it is.
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

Result<Url> Parse(std::string_view raw) {
  // The fragment comes off first, so that a '?' or '/' in it is not read as part of the query or
  // path.
  auto [u, frag, hasFrag] = Cut(raw, '#');
  auto parsed = ParseInner(u, false);
  if (parsed.err) return ParseErr(raw, parsed.err);
  if (hasFrag) {
    auto f = Unescape(frag, Mode::kFragment);
    if (f.err) return ParseErr(raw, f.err);
    parsed.value.fragment = f.value;
  }
  return parsed;
}

Result<Url> ParseRequestURI(std::string_view raw) {
  // No fragment is cut off here; a '#' stays in the path or query it stands in.
  auto parsed = ParseInner(raw, true);
  if (parsed.err) return ParseErr(raw, parsed.err);
  return parsed;
}

std::string Url::EscapedPath() const {
  // rawPath counts only while it still decodes to path. If path was set to "/x" after parsing
  // "/a%2Fb", the old rawPath no longer matches and path is escaped afresh.
  if (!rawPath.empty() && ValidEncoded(rawPath, Mode::kPath)) {
    auto p = Unescape(rawPath, Mode::kPath);
    if (!p.err && p.value == path) return rawPath;
  }
  // EscapePath would write the star as "%2A".
  if (path == "*") return "*";
  return EscapePath(path);
}

std::string Url::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

namespace {
std::string UserText(const UserInfo& u, bool redact) {
  std::string s = Escape(u.username, Mode::kUserPassword);
  // The redacted text has a fixed length, so it does not show how long the password is. An empty
  // password still gets its colon, and a missing one gets none.
  if (u.password) s += ":" + (redact ? std::string("xxxxx") : Escape(*u.password, Mode::kUserPassword));
  return s;
}

std::string Format(const Url& u, bool redact) {
  std::string buf;
  if (!u.scheme.empty()) buf += u.scheme + ":";
  if (!u.opaque.empty()) {
    buf += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!u.host.empty() || !u.path.empty() || u.user) buf += "//";
      if (u.user) buf += UserText(*u.user, redact) + "@";
      if (!u.host.empty()) buf += Escape(u.host, Mode::kHost);
    }
    std::string path = u.EscapedPath();
    // Keeps a relative path from running into the host: host "h" and path "a" give "//h/a".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) buf += '/';
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      size_t colon = path.find(':'), slash = path.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) buf += "./";
    }
    buf += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) buf += "?" + u.rawQuery;
  if (!u.fragment.empty()) buf += "#" + Escape(u.fragment, Mode::kFragment);
  return buf;
}

// Joins ref to base and removes "." and ".." elements. An empty ref stands for base itself, one
// with a leading slash replaces it, and any other replaces what follows base's last slash: "/a/b"
// and "../c" join to "/a/../c".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // dst has a slash of its own, and the empty element before a leading slash leads to a second
  // one, which is erased at the end. "/a/../c" takes dst through "//a", "/" and "//c" to "/c".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        // Nothing is left to go up from, so extra ".." elements stop at the root and the next
        // element needs no slash before it.
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A last "." or ".." names a directory, so the result ends in a slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}
}  // namespace

std::string Url::String() const { return Format(*this, false); }
std::string Url::Redacted() const { return Format(*this, true); }

std::string LoggableUrl(const Url& u) {
  // Works on a copy, so the caller's URL keeps its query and fragment. The user name stays in the
  // result; only the password is masked.
  Url c = u;
  c.rawQuery.clear();
  c.forceQuery = false;
  c.fragment.clear();
  return c.Redacted();
}

std::string LoggableUrl(std::string_view raw) {
  if (raw.empty()) return "";
  auto [u, err] = Parse(raw);
  if (!err) return LoggableUrl(u);
  std::string_view cut = raw.substr(0, raw.find_first_of("?#"));
  size_t start = cut.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = cut.find('/', start);
  size_t at = cut.substr(0, end).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    return std::string(cut.substr(0, start)) + std::string(cut.substr(at + 1));
  }
  return std::string(cut);
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  // What follows the last colon is removed only if it has the form of a port; otherwise it stays
  // in the name.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // A last colon before the ']' is part of the address, so "[::1]" has no port.
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos || colon < end) return "";
  }
  std::string_view port = h.substr(colon);
  if (!ValidOptionalPort(port)) return "";
  return std::string(port.substr(1));
}

Url Url::ResolveReference(const Url& ref) const {
  Url u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  // A ref that names its own scheme, host or user takes nothing but a missing scheme from this
  // URL. Its path is only cleared of dot elements, as the empty second argument makes ResolvePath
  // use the first alone.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    SetPath(u, ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    u.rawPath.clear();
    return u;
  }
  // An empty ref, or one with just a fragment, points into the same document and so keeps this
  // URL's query; a ref of "?" or "?x" does not.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    u.rawQuery = rawQuery;
    if (ref.fragment.empty()) u.fragment = fragment;
  }
  u.host = host;
  u.user = user;
  // Both paths go in escaped, so an escaped slash within a segment does not count as a separator.
  SetPath(u, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

// ---- form values ----------------------------------------------------------------------------

std::string Values::Get(std::string_view key) const {
  // A missing key and an empty first value give the same result; Has or Find tells them apart.
  auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}
// The pointer leads into m_, so it must not be used after the key is deleted.
const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}
// Replaces all values of the key, where Add appends one.
void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}
bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

// A key with several values is written once for each: "a=1&a=2".
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Goes on after a bad pair and returns the good ones along with the first error, so both may be
// set. "a=1;b&c=2" yields c = 2 and the semicolon error.
Result<Values> ParseQuery(std::string_view query) {
  Values v;
  Error first;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view k = pair, val;
    // Split before decoding, so an escaped '=' stays in the key. A pair without '=' is a key with
    // an empty value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      val = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    if (key.err) {
      if (!first) first = key.err;
      continue;
    }
    auto value = QueryUnescape(val);
    if (value.err) {
      if (!first) first = value.err;
      continue;
    }
    v.Add(std::move(key.value), std::move(value.value));
  }
  return {std::move(v), first};
}

}  // namespace vamu::base::url
