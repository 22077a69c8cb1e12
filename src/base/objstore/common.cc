/*
 * Turns request parts into the exact text that is signed and sent, and turns replies back into
 * values or errors. On the way out, EncodeQuery builds on UriEncode, and both date functions
 * format the fields that UtcFields splits a time into. On the way back, ReadReply drains and
 * closes the body through ReadBody, then hands on the text or passes the result of ParseErrorDoc
 * to the caller's makeError. ParseListPage works on a body that has come through ReadReply in both
 * clients.
 */
#include "base/objstore/common.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <pugixml.hpp>

#include "base/io.h"
#include "base/text.h"
#include "base/url/url.h"

namespace vamu::base::objstore {

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: as a negative char, 0xE4 would index kHex below its start. Here it
  // gives 14 and 4, so "%E4".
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

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Even an empty key with an empty value adds "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

bool IsIpAddress(const std::string& hostname) {
  // The buffer fits the longer, IPv6 form; the parsed address is dropped. inet_pton gives 1 only
  // for a valid text, so 0 and -1 both count as no.
  unsigned char addr[16];
  return inet_pton(AF_INET, hostname.c_str(), addr) == 1 || inet_pton(AF_INET6, hostname.c_str(), addr) == 1;
}

namespace {

struct tm UtcFields(const Time& t) {
  time_t sec = static_cast<time_t>(t.Unix());
  struct tm f {};
  // gmtime_r fills the caller's struct, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&sec, &f);
  return f;
}

}  // namespace

std::string AmzDate(const Time& t) {
  struct tm f = UtcFields(t);
  // tm_year counts from 1900 and tm_mon from 0, so 106 and 11 print as 2006 and 12. The
  // zero-padded widths matter: the S3 client takes the first eight characters as the day.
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
  // Closed before the error is looked at, so a failed read releases the body too.
  resp.body->Close();
  if (out.err) return Wrap(out.err, "read reply body");
  return std::move(out.value);
}

Result<std::string> ReadReply(http::Response& resp, std::string_view requestIdHeader,
                              const std::function<Error(int status, ErrorDoc doc)>& makeError) {
  auto [body, err] = ReadBody(resp);
  if (err) return err;
  // Integer division maps 200 to 299 onto 2; a 304 gives 3 and becomes an error.
  if (resp.statusCode / 100 == 2) return std::move(body);
  ErrorDoc doc = ParseErrorDoc(body);
  if (doc.requestId.empty()) doc.requestId = resp.header.Get(requestIdHeader);
  return makeError(resp.statusCode, std::move(doc));
}

namespace {

// pugixml lets calls run on through a null node, so a missing element and an empty one both give
// "".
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
  // Keys and markers are read exactly as sent: text made only of white space is kept (a key " "
  // is not ""), and a carriage return is not turned into a line feed.
  constexpr unsigned kFlags = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), kFlags);
  if (!parsed) return NewError(std::string("listing reply is not XML: ") + parsed.description());
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return NewError("listing reply has no ListBucketResult");
  // A reply to encoding-type=url says so; a peer that ignores the parameter sends the text as is.
  // Only the fields read below are decoded (see ListPage).
  const bool encoded = !std::string_view(root.child("EncodingType").text().get()).empty();
  // Holds the first decoding failure, since the lambda below returns plain text. Once it is set,
  // later fields stay raw, and the page is dropped at the end.
  Error bad;
  auto field = [&](const pugi::xml_node& n, const char* name) {
    std::string raw = Child(n, name);
    if (!encoded || bad) return raw;
    auto [text, err] = url::QueryUnescape(raw);
    if (err) bad = Wrap(err, std::string("listing reply has a bad URL-encoded ") + name + " " + Quote(raw));
    return text;
  };
  ListPage page;
  page.name = Child(root, "Name");
  page.nextMarker = field(root, "NextMarker");
  std::string truncated = Child(root, "IsTruncated");
  page.isTruncated = truncated == "true";
  for (pugi::xml_node c : root.children("Contents")) {
    ObjectEntry e;
    e.key = field(c, "Key");
    std::string size = Child(c, "Size");
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), e.size);
    // Three checks, because from_chars stops quietly at the first odd character: "12x" parses as
    // 12 but leaves end short, "" and overflowing numbers set ec, and "-5" parses well but is no
    // size.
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
  for (pugi::xml_node p : root.children("CommonPrefixes")) page.commonPrefixes.push_back(field(p, "Prefix"));
  // Tested only after both loops, as the common prefixes can fail to decode as well.
  if (bad) return bad;
  return page;
}

}  // namespace vamu::base::objstore
