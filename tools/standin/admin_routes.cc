// The admin routes that tests use: faults, the request log, stored objects and deleted keys.
//
//   POST   /faults                 a rule or a list of rules (see faults.h)
//   DELETE /faults                 drops every rule
//   GET    /log?since=N            the request log after entry N, as a JSON list
//   DELETE /log                    empties the log
//   GET    /object?bucket=&key=    the stored bytes; headers X-Standin-Hash, -Md5, -Path
//   PUT    /object?bucket=&key=    stores the body as that object
//   GET    /objects?bucket=        the bucket's object records
//   POST   /deleted?bucket=&key=   the deleted-key query reports the key deleted
//   DELETE /deleted?bucket=&key=   ... and no longer
#include "base/base64.h"
#include "base/url/url.h"
#include "service.h"

namespace vamu::standin {

using base::Error;
using base::Result;
namespace http = base::http;

namespace {

constexpr int64_t kAdminBody = 1 << 20;
constexpr int64_t kAdminObject = int64_t{1} << 30;

}  // namespace

void Service::Admin(http::ResponseWriter& w, http::Request& r) {
  auto q = base::url::ParseQuery(r.url.rawQuery);
  const std::string& path = r.url.path;
  const std::string& m = r.method;
  auto ok = [&](std::string body = "{}") { Send(w, r, Reply{200, std::move(body)}, nullptr); };
  auto fail = [&](int code, std::string_view text) { Send(w, r, ErrorReply(code, text), nullptr); };
  std::string bucket = q.value.Get("bucket"), key = q.value.Get("key");

  if (path == "/faults" && m == "POST") {
    auto body = ReadBody(r, kAdminBody);
    if (body.err) return fail(413, body.err->text());
    std::vector<FaultRule> rules;
    FaultRule one;
    if (Error e = base::json::DecodeStrict(body.value, rules); e) {
      if (Error e2 = base::json::DecodeStrict(body.value, one)) return fail(400, e2->text());
      rules = {one};
    }
    for (auto& rule : rules)
      if (Error e = faults_.Add(rule)) return fail(400, e->text());
    return ok();
  }
  if (path == "/faults" && m == "DELETE") {
    faults_.Clear();
    return ok();
  }
  if (path == "/log" && m == "GET") {
    uint64_t since = 0;
    if (std::string s = q.value.Get("since"); !s.empty()) since = std::stoull(s);
    return ok(base::json::Encode(log_.Since(since)));
  }
  if (path == "/log" && m == "DELETE") {
    log_.Clear();
    return ok();
  }
  if (path == "/object" && m == "GET") {
    auto meta = store_.Get(bucket, key);
    if (!meta) return fail(404, "no such object");
    if (meta->path.empty()) return fail(410, kDroppedText);
    w.header().Set("X-Standin-Hash", meta->hash);
    w.header().Set("X-Standin-Md5", meta->md5);
    w.header().Set("X-Standin-Path", meta->path);
    if (!SendFile(w, r, *meta, nullptr)) return fail(404, "no such object");
    return;
  }
  if (path == "/object" && m == "PUT") {
    if (!store_.HasBucket(bucket)) return fail(631, "no such bucket");
    auto staged = store_.Stage(BodySource(r, kAdminObject));
    if (staged.err) return fail(400, staged.err->text());
    ObjectMeta meta;
    meta.key = key;
    meta.fsize = staged.value.size;
    meta.hash = base::UrlsafeBase64(staged.value.hash);
    meta.md5 = base::Hex(staged.value.md5);
    meta.mimeType = "application/octet-stream";
    std::string hash = meta.hash;
    if (auto c = store_.Commit(bucket, std::move(meta), staged.value, false); c.err) return fail(500, c.err->text());
    return ok("{\"hash\":\"" + hash + "\"}");
  }
  if (path == "/objects" && m == "GET") {
    if (!store_.HasBucket(bucket)) return fail(631, "no such bucket");
    bool more = false;
    auto items = store_.List(bucket, "", "", SIZE_MAX, &more);
    base::json::Writer jw;
    jw.Char('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) jw.Char(',');
      jw.Raw("{\"key\":");
      jw.String(items[i].key);
      jw.Raw(",\"fsize\":");
      jw.Int(items[i].fsize);
      jw.Raw(",\"hash\":");
      jw.String(items[i].hash);
      jw.Raw(",\"md5\":");
      jw.String(items[i].md5);
      jw.Raw(",\"path\":");
      jw.String(items[i].path);
      jw.Char('}');
    }
    jw.Char(']');
    return ok(jw.str());
  }
  if (path == "/deleted" && (m == "POST" || m == "DELETE")) {
    if (!store_.HasBucket(bucket)) return fail(631, "no such bucket");
    store_.SetDeleted(bucket, key, m == "POST");
    return ok();
  }
  fail(404, "404 page not found");
}

}  // namespace vamu::standin
