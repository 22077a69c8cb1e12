// The bucket-record, bucket-configuration, resource, listing, download and deleted-key routes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>

#include "base/base64.h"
#include "base/url/url.h"
#include "service.h"

namespace vamu::standin {

using base::Error;
using base::Result;
namespace http = base::http;

namespace {

// The most that Signed reads of a form body, 1 MiB.
constexpr int64_t kManagementBody = 1 << 20;

// Takes the lowest digit first and inserts each at the front: 100 leaves 28, written "s", then 2,
// giving "2s". Zero needs its own case because the loop would not run and the text would be empty.
std::string Base36(uint32_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return s;
}

// Decodes an entry name of a resource path: URL-safe Base64 of "bucket:key", or the escaped
// form ("!" in front, "!" for "/", "'" and two hex digits for other bytes).
std::optional<std::string> DecodeEntry(std::string_view enc) {
  // The Base64 alphabet has no colon, while the escaped form shows the one between bucket and key,
  // so a colon is enough to tell the two apart. As an example, "!bkt:a!b'20c" decodes to "bkt:a/b
  // c".
  if (enc.find(':') == std::string_view::npos) return base::Base64Decode(enc, base::B64::kUrl);
  if (!enc.empty() && enc[0] == '!') enc.remove_prefix(1);
  std::string out;
  for (size_t i = 0; i < enc.size(); ++i) {
    char c = enc[i];
    if (c == '!') {
      out += '/';
    } else if (c == '\'') {
      // Both digits must lie inside the text, so a quote with fewer than two characters after it
      // makes the whole name invalid.
      if (i + 2 >= enc.size()) return std::nullopt;
      auto b = base::HexDecode(std::string(enc.substr(i + 1, 2)));
      if (!b) {
        // HexDecode takes lower case; the escape writes upper case.
        std::string lower(enc.substr(i + 1, 2));
        // The cast matters because std::tolower is undefined for negative values other than EOF,
        // which a plain char can hold.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        b = base::HexDecode(lower);
        if (!b) return std::nullopt;
      }
      out += *b;
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Writes one object as JSON for both Stat and List. List asks for the key, while Stat leaves it
// out as the caller named it. An empty md5, xmeta or parts is omitted entirely and not written as
// an empty value.
void WriteMeta(base::json::Writer& w, const ObjectMeta& m, bool withKey, bool withParts) {
  w.Char('{');
  if (withKey) {
    w.Raw("\"key\":");
    w.String(m.key);
    w.Char(',');
  }
  w.Raw("\"hash\":");
  w.String(m.hash);
  w.Raw(",\"fsize\":");
  w.Int(m.fsize);
  w.Raw(",\"putTime\":");
  w.Int(m.putTime);
  w.Raw(",\"mimeType\":");
  w.String(m.mimeType);
  w.Raw(",\"endUser\":\"\",\"type\":");
  w.Uint(m.type);
  if (!m.md5.empty()) {
    w.Raw(",\"md5\":");
    w.String(m.md5);
  }
  if (!m.xmeta.empty()) {
    w.Raw(",\"x-zr-meta\":{");
    bool first = true;
    for (const auto& [k, v] : m.xmeta) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      w.String(v);
    }
    w.Char('}');
  }
  if (withParts && !m.parts.empty()) {
    w.Raw(",\"parts\":[");
    for (size_t i = 0; i < m.parts.size(); ++i) {
      if (i) w.Char(',');
      w.Int(m.parts[i]);
    }
    w.Char(']');
  }
  w.Char('}');
}

}  // namespace

// The body enters the signature check only when the content type is exactly the form type. For
// other types it stays unread and an empty text is passed instead. A form body is consumed here,
// so a handler that runs after this cannot read it again from the request.
Result<const AccountConfig*> Service::Signed(http::Request& r) {
  std::string contentType;
  if (auto* v = r.header.Values("Content-Type"); v && !v->empty()) contentType = v->front();
  std::string body;
  if (contentType == "application/x-www-form-urlencoded") {
    auto b = ReadBody(r, kManagementBody);
    if (b.err) return b.err;
    body = std::move(b.value);
  }
  // The signed text holds the path as the client sent it (escaped), not the decoded path.
  std::string path = r.url.EscapedPath();
  if (path.empty()) path = "/";
  return CheckRequestSignature(accounts_, r.header.Get("Authorization"), path, r.url.rawQuery, contentType, body);
}

// Returns null for a missing bucket, a bucket of another owner and a null account alike, so
// callers answer all three in the same way. The pointer leads into cfg_.buckets and holds only
// while that vector is unchanged.
const BucketConfig* Service::OwnedBucket(const std::string& name, const AccountConfig* acct) const {
  for (const auto& b : cfg_.buckets)
    if (b.name == name && acct && b.owner == acct->access_key) return &b;
  return nullptr;
}

// Declares acct and authErr in the calling method and may return from it, so it fits only methods
// that return a Reply, once per scope. The 413 depends on the exact error text: with other wording
// the reply would become 401.
#define STANDIN_SIGNED(r)                                                              \
  auto [acct, authErr] = Signed(r);                                                    \
  if (authErr) {                                                                       \
    if (authErr->text() == "request body too large") return ErrorReply(413, "");       \
    return ErrorReply(401, "bad token");                                               \
  }

Reply Service::BucketRecord(http::Request& r) {
  STANDIN_SIGNED(r);
  // The bucket name is whatever follows the first eight characters of the path.
  const BucketConfig* b = OwnedBucket(r.url.path.substr(8), acct);
  if (!b) return ErrorReply(631, "no such bucket");
  base::json::Writer w;
  w.Raw("{\"id\":");
  w.String(std::to_string(acct->uid) + ":" + b->name);
  w.Raw(",\"tbl\":");
  w.String(b->name);
  w.Raw(",\"itbl\":");
  w.Uint(b->itbl);
  w.Raw(",\"phy\":");
  w.String(b->name);
  w.Raw(",\"uid\":");
  w.Uint(acct->uid);
  w.Raw(",\"zone\":");
  w.String(b->region);
  w.Raw(",\"region\":");
  w.String(b->region);
  w.Raw(",\"global\":false,\"line\":false,\"ctime\":0,\"oitbl\":0,\"ouid\":0,\"otbl\":\"\",\"oid\":\"\","
        "\"perm\":0,\"share_users\":null,\"versioning\":false,\"allow_nullkey\":false,"
        "\"encryption_enabled\":false,\"private\":");
  // Written as the number 0 or 1, unlike the flags before it, which are JSON booleans.
  w.Int(b->is_private ? 1 : 0);
  w.Char('}');
  return Reply{200, w.str()};
}

Reply Service::Domains(http::Request& r) {
  STANDIN_SIGNED(r);
  auto q = base::url::ParseQuery(r.url.rawQuery);
  const BucketConfig* b = OwnedBucket(q.value.Get("tbl"), acct);
  if (!b) return ErrorReply(631, "no such bucket");
  std::vector<std::string> domains = b->domains;
  if (domains.empty()) domains.push_back(UrlOf("io").substr(7) + "/" + b->name);
  base::json::Writer w;
  w.Char('[');
  for (size_t i = 0; i < domains.size(); ++i) {
    if (i) w.Char(',');
    w.Raw("{\"domain\":");
    w.String(domains[i]);
    w.Raw(",\"domaintype\":1,\"apiscope\":0,\"tbl\":");
    w.String(b->name);
    w.Raw(",\"uid\":");
    w.Uint(acct->uid);
    w.Raw(",\"refresh\":false,\"ctime\":0,\"utime\":0}");
  }
  w.Char(']');
  return Reply{200, w.str()};
}

Reply Service::Regions(http::Request& r) {
  STANDIN_SIGNED(r);
  auto q = base::url::ParseQuery(r.url.rawQuery);
  // The access key in the query must be the one that signed, so an account cannot ask in the name
  // of another.
  if (q.value.Get("ak") != acct->access_key) return ErrorReply(400, "ak does not match the signature");
  const BucketConfig* b = OwnedBucket(q.value.Get("bucket"), acct);
  if (!b) return ErrorReply(631, "no such bucket");
  // Each call starts with a comma, so it must come after some field of the same JSON object. The
  // region written before the first call provides that.
  auto hosts = [&](base::json::Writer& w, const char* name, std::vector<std::string> urls) {
    w.Raw(",\"");
    w.Raw(name);
    w.Raw("\":{\"domains\":[");
    for (size_t i = 0; i < urls.size(); ++i) {
      if (i) w.Char(',');
      w.String(urls[i]);
    }
    w.Raw("],\"old\":[]}");
  };
  std::vector<std::string> ups;
  for (const auto& l : listeners_)
    if (l.kind == "up") ups.push_back(l.url);
  base::json::Writer w;
  w.Raw("{\"hosts\":[{\"ttl\":");
  w.Int(b->ttl);
  w.Raw(",\"region\":");
  w.String(b->region);
  hosts(w, "up", ups);
  hosts(w, "io", {UrlOf("io")});
  hosts(w, "io_src", {UrlOf("io")});
  hosts(w, "rs", {UrlOf("rs")});
  hosts(w, "rsf", {UrlOf("rsf")});
  hosts(w, "api", {UrlOf("uc")});
  w.Raw("}]}");
  return Reply{200, w.str()};
}

// Looks up an object or deletes it, depending on remove. Both share the decoding of the name and
// the owner check, so a deletion cannot skip either.
Reply Service::Stat(http::Request& r, bool remove) {
  STANDIN_SIGNED(r);
  std::string_view enc = r.url.path;
  // Drops the first path segment: in "/stat/YTpi" the second slash is at 5, so six characters go
  // and "YTpi" remains, which decodes to "a:b", bucket a and key b.
  enc.remove_prefix(enc.find('/', 1) + 1);
  auto entry = DecodeEntry(enc);
  if (!entry) return ErrorReply(400, "invalid entry name");
  // The first colon splits the name, so a key may contain colons of its own.
  size_t c = entry->find(':');
  if (c == std::string::npos) return ErrorReply(400, "invalid entry name");
  std::string bucket = entry->substr(0, c), key = entry->substr(c + 1);
  if (!OwnedBucket(bucket, acct)) return ErrorReply(631, "no such bucket");
  if (remove) {
    if (!store_.Delete(bucket, key)) return ErrorReply(612, "no such file or directory");
    return Reply{200, "{}"};
  }
  auto m = store_.Get(bucket, key);
  if (!m) return ErrorReply(612, "no such file or directory");
  base::json::Writer w;
  WriteMeta(w, *m, false, true);
  return Reply{200, w.str()};
}

Reply Service::List(http::Request& r) {
  STANDIN_SIGNED(r);
  auto q = base::url::ParseQuery(r.url.rawQuery);
  if (q.err) return ErrorReply(400, "invalid query");
  const BucketConfig* b = OwnedBucket(q.value.Get("bucket"), acct);
  if (!b) return ErrorReply(631, "no such bucket");
  // The query can only lower the configured limit. With list_limit at 1000, limit=50 gives 50,
  // while 5000, 0 and negative numbers leave 1000.
  int64_t limit = cfg_.list_limit;
  if (q.value.Has("limit")) {
    std::string t = q.value.Get("limit");
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The number must use up the whole text, so "10x" and an empty limit are refused.
    if (ec != std::errc() || p != t.data() + t.size()) return ErrorReply(400, "invalid limit");
    if (v > 0 && v < limit) limit = v;
  }
  std::string after;
  // A marker is the URL-safe Base64 of a small JSON object whose "k" is the last key of the page
  // before, and the listing resumes from that key. An empty or absent marker starts at the
  // beginning.
  if (std::string marker = q.value.Get("marker"); !marker.empty()) {
    auto json = base::Base64Decode(marker, base::B64::kUrl);
    if (!json) return ErrorReply(400, "invalid marker");
    auto v = base::json::Parse(*json);
    const base::json::Value* k = v.err ? nullptr : v.value.Find("k");
    if (!k || k->kind != base::json::Value::Kind::kString) return ErrorReply(400, "invalid marker");
    after = k->s;
  }
  bool needParts = q.value.Get("needparts") == "true";
  bool more = false;
  auto items = store_.List(b->name, q.value.Get("prefix"), after, static_cast<size_t>(limit), &more);
  base::json::Writer w;
  w.Raw("{\"marker\":");
  // A marker is given only when more objects remain, so an empty one tells the client that the
  // listing is complete.
  if (more && !items.empty()) {
    base::json::Writer m;
    m.Raw("{\"c\":0,\"k\":");
    m.String(items.back().key);
    m.Char('}');
    w.String(base::UrlsafeBase64(m.str()));
  } else {
    w.String("");
  }
  w.Raw(",\"items\":[");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) w.Char(',');
    WriteMeta(w, items[i], true, needParts);
  }
  w.Raw("]}");
  return Reply{200, w.str()};
}

Reply Service::DeletedQuery(http::Request& r) {
  auto q = base::url::ParseQuery(r.url.rawQuery);
  if (q.err) return ErrorReply(400, "invalid query");
  std::string itbl = q.value.Get("itbl");
  for (const auto& b : cfg_.buckets) {
    // The query carries the bucket's number in base 36, so the comparison is between texts: itbl
    // 100 matches "2s" but not "2S" or "02s". The first bucket that matches decides the answer.
    if (Base36(b.itbl) != itbl) continue;
    if (store_.IsDeleted(b.name, q.value.Get("key"))) return Reply{200, "{}"};
    break;
  }
  return ErrorReply(404, "not deleted");
}

// Reports its outcome through *status as well as to the client. Errors go through fail, which sets
// both. When SendFile throws to reset the connection, *status keeps the value the caller gave it.
void Service::Download(http::ResponseWriter& w, http::Request& r, const FaultRule* fault, int* status) {
  std::string_view path = r.url.path;
  path.remove_prefix(1);
  size_t slash = path.find('/');
  std::string bucket(path.substr(0, slash)), key(path.substr(slash + 1));
  const BucketConfig* b = nullptr;
  for (const auto& c : cfg_.buckets)
    if (c.name == bucket) b = &c;
  auto fail = [&](int code, std::string_view text) {
    *status = code;
    Send(w, r, ErrorReply(code, text), nullptr);
  };
  if (!b) return fail(631, "no such bucket");
  if (b->is_private) {
    // The token check takes the full URL, which is put together again from the host and
    // requestURI, the target as it came in the request and not the decoded path.
    std::string host = r.host.empty() ? r.url.host : r.host;
    if (Error err = CheckDownloadToken(accounts_, "http://" + host + r.requestURI, NowUnix(), b->owner))
      return fail(401, err->text());
  }
  auto m = store_.Get(bucket, key);
  if (!m) return fail(404, "no such file or directory");
  // An object with metadata but no file behind it exists without its bytes, so it gets 410 and not
  // the 404 of an unknown key.
  if (m->path.empty()) return fail(410, kDroppedText);
  w.header().Set("Etag", "\"" + m->hash + "\"");
  if (!SendFile(w, r, *m, fault)) return fail(404, "no such file or directory");
  *status = 200;
}

// Returns false only when the file cannot be opened, before any header is written, so the caller
// can still send an error. Once the headers are out it returns true, even if the body ends early.
bool SendFile(http::ResponseWriter& w, http::Request& r, const ObjectMeta& m, const FaultRule* fault) {
  int fd = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Closes the file on every way out, including the exception thrown when a stall fails.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  w.header().Set("Content-Type", m.mimeType);
  w.header().Set("Content-Length", std::to_string(m.fsize));
  w.WriteHeader(200);
  if (r.method == "HEAD") return true;
  std::vector<char> buf(256 * 1024);
  int64_t sent = 0;
  // A cut counts only inside the body. For 1000 bytes, cut_body 300 stops at 300, while 1000 or
  // more has no effect, and neither does a null fault.
  const int64_t cut = fault && fault->cut_body >= 0 && fault->cut_body < m.fsize ? fault->cut_body : -1;
  int64_t limit = cut >= 0 ? cut : m.fsize;
  while (!r.ctx.Done()) {
    // The comparison with m.fsize must come before fault is dereferenced: without a fault, limit
    // equals m.fsize, so the null pointer is never touched. After a stall, limit moves to m.fsize
    // and the loop sends the rest.
    if (sent == limit) {
      // At the fault's point: a stall goes silent and then sends the rest; a plain cut ends the
      // reply short of its declared length (the connection then closes).
      if (limit == m.fsize || !Stalls(*fault)) break;
      if (!StallBody(w, r, *fault)) throw http::ResetConnection{};
      limit = m.fsize;
      continue;
    }
    // The read is capped at limit - sent, so the bytes sent stop exactly at the cut even when it
    // falls inside a buffer.
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(limit - sent, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (w.Write(std::span<const char>(buf.data(), static_cast<size_t>(n))).err) break;
    sent += n;
  }
  // A body cut short ends with the connection closed after it: the declared length is not met.
  return true;
}

}  // namespace vamu::standin
