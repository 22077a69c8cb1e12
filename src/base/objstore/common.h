// What the S3 and OSS clients share: the strict URI escaping of their signatures and URLs, the
// UTC time texts of their headers, reading a reply body with a limit, the XML error document
// both services answer with, and the parsing of the listing's XML (through pugixml, kept out of
// this header).
//
// Everything here is a pure function or a value type: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/time.h"

namespace vamu::base::objstore {

// Every byte but A-Z, a-z, 0-9, "-", "_", ".", "~" (and "/" when keepSlash) as "%XX", upper case.
std::string UriEncode(std::string_view s, bool keepSlash);
// "k1=v1&k2=v2" with keys and values escaped by UriEncode (a blank as "%20", never "+", which the
// services read as a plus sign), keys in sorted order: the query of a request, which is also the
// canonical query that S3 signs.
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// True when hostname (without port or brackets) is an IPv4 or IPv6 address: a bucket cannot go
// into such a host, so it goes into the path.
bool IsIpAddress(const std::string& hostname);

// "20061231T150405Z" of a time, in UTC.
std::string AmzDate(const Time& t);
// "Sun, 31 Dec 2006 15:04:05 GMT" (the HTTP date form), in UTC.
std::string HttpDate(const Time& t);

// Listing and error replies are small; a larger body is refused rather than held.
inline constexpr int64_t kMaxReplyBytes = 16 << 20;
// Reads the whole reply body, at most limit bytes (an error beyond), and closes it.
Result<std::string> ReadBody(http::Response& resp, int64_t limit = kMaxReplyBytes);

// The error document of a failed request: <Error><Code/><Message/><RequestId/><HostId/></Error>.
struct ErrorDoc {
  std::string code, message, requestId, hostId;
};
// Fields of body when it is such a document; empty fields otherwise (a reply without a body, as
// to a HEAD, or a proxy's HTML page).
ErrorDoc ParseErrorDoc(std::string_view body);

// A failed request as the service answered it; each client gives it its own text.
class ServiceError : public ErrorObject, public HttpCoder, public ErrorCoder {
 public:
  ServiceError(int status, ErrorDoc doc) : status_(status), doc_(std::move(doc)) {}
  int HttpCode() const override { return status_; }
  std::string ErrorCode() const override { return doc_.code; }
  int statusCode() const { return status_; }
  const std::string& code() const { return doc_.code; }
  const std::string& message() const { return doc_.message; }
  const std::string& requestId() const { return doc_.requestId; }

 protected:
  int status_;
  ErrorDoc doc_;
};

// The body of a reply with a 2xx status; for any other, the error that makeError builds from the
// status and the error document (its request id taken from the header requestIdHeader when the
// document has none).
Result<std::string> ReadReply(http::Response& resp, std::string_view requestIdHeader,
                              const std::function<Error(int status, ErrorDoc doc)>& makeError);

// One object of a listing page.
struct ObjectEntry {
  std::string key;
  int64_t size = 0;
  Time lastModified;
  std::string etag;
};

// A listing page: <ListBucketResult> with <IsTruncated>, <NextMarker>, <Contents> entries. Keys,
// common prefixes and the next marker come exactly as the service sent them, white space
// included, and decoded when the reply says they are URL-encoded (<EncodingType>). The reply's
// echo of the request's <Marker> and <Prefix> is not read: some stores that encode keys send those
// back as given, so they may not decode.
struct ListPage {
  std::string name;
  std::vector<ObjectEntry> contents;
  std::vector<std::string> commonPrefixes;
  std::string nextMarker;
  bool isTruncated = false;
};
// Parses a listing page; a body that is not one, an entry whose size or time cannot be read, or an
// encoded key, common prefix or next marker that does not decode, is an error that quotes the field.
Result<ListPage> ParseListPage(std::string_view body);

}  // namespace vamu::base::objstore
