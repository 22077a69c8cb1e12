/*
 * Implements the header map and its name rules on plain ASCII, independent of the locale. The
 * map's comparator folds case, so look-ups find a name in whatever case it is given; Set and Add
 * canonicalise a name only when they insert it. The map itself checks neither names nor values:
 * ValidHeaderName and ValidHeaderValue are separate tests for callers to apply. Reason phrases
 * come from a fixed switch.
 */
#include "base/http/header.h"

#include <algorithm>

namespace vamu::base::http {

namespace {

bool IsTokenChar(unsigned char c) {
  // Rules out non-ASCII bytes, control characters, space and DEL; the switch then rejects the
  // separators.
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// ASCII case folding, inline: header names are ASCII tokens, and the C library's locale-aware
// calls cost a call per character on every header lookup.
inline unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
inline unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

}  // namespace

// Compares folded bytes, so "x-reqid" and "X-Reqid" are equivalent and share one map entry. The
// unsigned casts make bytes from 0x80 up sort after ASCII even where char is signed.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = Lower(static_cast<unsigned char>(a[i]));
    int y = Lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // With a common prefix the shorter name goes first: "Accept" before "Accept-Encoding".
  return a.size() < b.size();
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal lengths also keep the index into b within range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before a letter changes, so an invalid name is never half converted.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? Upper(static_cast<unsigned char>(c)) : Lower(static_cast<unsigned char>(c)));
    // Only a hyphen makes the next character upper case: "x-3d-MODEL" becomes "X-3d-Model", since
    // the digit uses up the turn and the d after it is lowered.
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  // The loop alone would accept an empty name.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // CR or LF would end the header line early and let the rest of the value pass as further
  // headers. An empty value is valid, and so are tabs and bytes from 0x80 up.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string Header::Get(std::string_view name) const {
  auto it = m_.find(name);
  // Returns a copy. An absent name and one whose first value is empty look the same here; Has
  // tells them apart.
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = m_.find(name);
  // The pointer leads into the map: later Set and Add calls on this name change the list it shows,
  // and Del of the name leaves it dangling.
  return it == m_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view name) const { return m_.find(name) != m_.end(); }

void Header::Set(std::string_view name, std::string value) {
  auto it = m_.find(name);
  if (it == m_.end()) {
    m_.emplace(CanonicalHeaderKey(name), std::vector<std::string>{std::move(value)});
  } else {
    // The existing key stays as first stored, and the list shrinks to one value. As value is a
    // separate string, it may be a copy of one being replaced.
    it->second.assign(1, std::move(value));
  }
}

// Adding "a" and then "b" under names differing only in case gives one entry holding both in that
// order; repeated values are kept.
void Header::Add(std::string_view name, std::string value) {
  auto it = m_.find(name);
  if (it == m_.end()) {
    m_.emplace(CanonicalHeaderKey(name), std::vector<std::string>{std::move(value)});
  } else {
    it->second.push_back(std::move(value));
  }
}

void Header::Del(std::string_view name) {
  auto it = m_.find(name);
  // Drops the name with its whole list; an absent name is no error.
  if (it != m_.end()) m_.erase(it);
}

// The views refer to string literals, so they stay valid for the whole run. A code without a case,
// such as 299, gives an empty view rather than an error.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace vamu::base::http
