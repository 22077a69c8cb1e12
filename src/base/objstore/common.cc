#include "base/objstore/common.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <pugixml.hpp>

#include "base/io.h"
#include "base/text.h"

namespace vamu::base::objstore {

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsIpAddress(const std::string& hostname) {
  unsigned char addr[16];
  return inet_pton(AF_INET, hostname.c_str(), addr) == 1 || inet_pton(AF_INET6, hostname.c_str(), addr) == 1;
}

namespace {

struct tm UtcFields(const Time& t) {
  time_t sec = static_cast<time_t>(t.Unix());
  struct tm f {};
  gmtime_r(&sec, &f);
  return f;
}

}  // namespace

std::string AmzDate(const Time& t) {
  struct tm f = UtcFields(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                     f.tm_min, f.tm_sec);
}

std::string HttpDate(const Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm f = UtcFields(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[f.tm_wday], f.tm_mday, kMonths[f.tm_mon],
                     f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
}

Result<std::string> ReadBody(http::Response& resp, int64_t limit) {
  auto out = ReadAllAtMost(*resp.body, limit);
  resp.body->Close();
  if (out.err) return Wrap(out.err, "read reply body");
  return std::move(out.value);
}

Result<std::string> ReadReply(http::Response& resp, std::string_view requestIdHeader,
                              const std::function<Error(int status, ErrorDoc doc)>& makeError) {
  auto [body, err] = ReadBody(resp);
  if (err) return err;
  if (resp.statusCode / 100 == 2) return std::move(body);
  ErrorDoc doc = ParseErrorDoc(body);
  if (doc.requestId.empty()) doc.requestId = resp.header.Get(requestIdHeader);
  return makeError(resp.statusCode, std::move(doc));
}

namespace {

std::string Child(const pugi::xml_node& n, const char* name) { return n.child(name).text().get(); }

}  // namespace

ErrorDoc ParseErrorDoc(std::string_view body) {
  ErrorDoc d;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return d;
  pugi::xml_node e = doc.child("Error");
  if (!e) return d;
  d.code = Child(e, "Code");
  d.message = Child(e, "Message");
  d.requestId = Child(e, "RequestId");
  d.hostId = Child(e, "HostId");
  return d;
}

Result<ListPage> ParseListPage(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return NewError(std::string("listing reply is not XML: ") + parsed.description());
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return NewError("listing reply has no ListBucketResult");
  ListPage page;
  page.name = Child(root, "Name");
  page.nextMarker = Child(root, "NextMarker");
  std::string truncated = Child(root, "IsTruncated");
  page.isTruncated = truncated == "true";
  for (pugi::xml_node c : root.children("Contents")) {
    ObjectEntry e;
    e.key = Child(c, "Key");
    std::string size = Child(c, "Size");
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), e.size);
    if (ec != std::errc() || end != size.data() + size.size() || e.size < 0) {
      return NewError("listing entry " + Quote(e.key) + " has a bad Size " + Quote(size));
    }
    std::string modified = Child(c, "LastModified");
    auto [t, err] = Time::ParseRFC3339(modified);
    if (err) return Wrap(err, "listing entry " + Quote(e.key) + " has a bad LastModified");
    e.lastModified = t;
    e.etag = Child(c, "ETag");
    page.contents.push_back(std::move(e));
  }
  for (pugi::xml_node p : root.children("CommonPrefixes")) page.commonPrefixes.push_back(Child(p, "Prefix"));
  return page;
}

}  // namespace vamu::base::objstore
