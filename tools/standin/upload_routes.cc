// The upload routes: the one-request upload and the multipart protocol (init, parts,
// completion, abort), each authorised by an upload token.

#include <charconv>
#include <chrono>

#include "base/base64.h"
#include "digests.h"
#include "service.h"

namespace vamu::standin {

using base::Error;
using base::Result;
namespace http = base::http;

namespace {

// Upper bound handed to ReadBody for the completion JSON: 4 << 20 is 4,194,304 bytes. It does not
// limit part or object sizes, which have their own settings in cfg_.
constexpr int64_t kCompleteBody = 4 << 20;
constexpr int kMaxParts = 10000;

// Drops the first character, taken to be the leading slash, and cuts at each further slash, so
// "/put/3/key/YWJj" gives put, 3, key, YWJj. Empty segments are kept, so callers can index by
// position. The path must not be empty, since remove_prefix(1) needs a character to remove.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  path.remove_prefix(1);
  for (;;) {
    size_t s = path.find('/');
    out.emplace_back(path.substr(0, s));
    if (s == std::string_view::npos) return out;
    path.remove_prefix(s + 1);
  }
}

Reply HashReply(const std::string& hash, const std::string& key) {
  base::json::Writer w;
  w.Raw("{\"hash\":");
  w.String(hash);
  w.Raw(",\"key\":");
  w.String(key);
  w.Char('}');
  return Reply{200, w.str()};
}

// One entry of the client's part list. The etag has to equal the stored one exactly, and a
// partNumber left at 0 fails the order check, which starts from 0.
struct CompletePart {
  int64_t partNumber = 0;
  std::string etag;
};
inline auto JsonFields(const CompletePart*) {
  using namespace base::json;
  return std::make_tuple(F("partNumber", &CompletePart::partNumber), F("etag", &CompletePart::etag));
}
struct CompleteBody {
  std::vector<CompletePart> parts;
  std::string fname;
  std::string mimeType;
  std::map<std::string, std::string> metadata;
  std::optional<std::map<std::string, std::string>> customVars;
  std::string md5;
};
inline auto JsonFields(const CompleteBody*) {
  using namespace base::json;
  return std::make_tuple(F("parts", &CompleteBody::parts), F("fname", &CompleteBody::fname),
                         F("mimeType", &CompleteBody::mimeType), F("metadata", &CompleteBody::metadata),
                         F("customVars", &CompleteBody::customVars), F("md5", &CompleteBody::md5));
}

// The key of a multipart path segment: URL-safe Base64, or "~" for the token's own key.
std::optional<std::string> PathKey(const std::string& seg, const UpToken& t) {
  // "~" is outside the URL-safe Base64 alphabet, so it cannot clash with an encoded key. With a
  // token that names no key it yields nullopt, which InitUpload answers with 400 and OpenUpload
  // with 612.
  if (seg == "~") return t.hasKey ? std::optional<std::string>(t.key) : std::nullopt;
  return base::Base64Decode(seg, base::B64::kUrl);
}

}  // namespace

// On failure the ready reply is in *err and the result carries an error, so callers just return
// *err; on success *err is untouched. An empty bucket means the request path names none, and the
// token's own bucket then applies.
Result<UpToken> Service::Token(std::string_view authorization, const std::string& bucket, Reply* err) {
  auto t = CheckUpToken(accounts_, authorization, NowUnix());
  if (t.err) {
    *err = ErrorReply(401, t.err->text());
    return t.err;
  }
  // A valid token is not enough: its bucket must be configured and owned by the account of its
  // access key. A bucket of another owner gets the same 631 as one that does not exist.
  bool owned = false;
  for (const auto& b : cfg_.buckets)
    if (b.name == t.value.bucket && b.owner == t.value.accessKey) owned = true;
  if (!owned) {
    *err = ErrorReply(631, "no such bucket");
    return base::NewError("no such bucket");
  }
  if (!bucket.empty() && bucket != t.value.bucket) {
    *err = ErrorReply(401, "bucket does not match the token's scope");
    return base::NewError("scope");
  }
  return t;
}

// Checks the size and checksum limits of a staged object and commits it.
Reply Service::Finish(const UpToken& t, const std::string& bucket, ObjectMeta meta, const Staged& s,
                      const std::string& wantMd5Hex) {
  // Finish owns the staged file, so each refusal goes through here to delete it. That includes a
  // refused Commit, which leaves the file in place.
  auto fail = [&](int code, std::string_view text) {
    store_.Discard(s);
    return ErrorReply(code, text);
  };
  // A limit of 0 or below is off, and both bounds are inclusive: with fsizeLimit 100, 100 bytes
  // pass and 101 give 413.
  if (t.policy.fsizeLimit > 0 && s.size > t.policy.fsizeLimit) return fail(413, "file too large");
  if (t.policy.fsizeMin > 0 && s.size < t.policy.fsizeMin) return fail(403, "file too small");
  std::string md5 = base::Hex(s.md5);
  if (!wantMd5Hex.empty() && wantMd5Hex != md5) return fail(406, "md5 not match");
  // The policy's checksum has the form "md5:" plus hex digits; substr(4) skips that prefix. The
  // comparison is exact, so the digits must be in the case that base::Hex writes.
  if (const std::string& c = t.policy.checksum; !c.empty()) {
    if (c.rfind("md5:", 0) != 0) return fail(400, "invalid checksum");
    if (c.substr(4) != md5) return fail(406, "checksum not match");
  }
  meta.fsize = s.size;
  meta.md5 = md5;
  meta.type = t.policy.fileType;
  if (meta.mimeType.empty()) meta.mimeType = "application/octet-stream";
  // Overwriting needs a token that names its key and a policy without either insert-only flag. A
  // token for a whole bucket can only create new keys.
  bool insertOnly = t.policy.insertOnly != 0 || t.policy.forceInsertOnly || !t.hasKey;
  // Copied for the reply because meta is moved into Commit.
  std::string hash = meta.hash, key = meta.key;
  auto c = store_.Commit(bucket, std::move(meta), s, insertOnly);
  if (c.err) return fail(500, c.err->text());
  if (!c.value) return fail(614, "file exists");
  return HashReply(hash, key);
}

// All checks that need only the path and headers come before Stage, so those early returns leave
// no staging file behind. After staging, each return must either discard the file or hand it to
// Finish.
Reply Service::Put(http::Request& r) {
  Reply err;
  auto t = Token(r.header.Get("Authorization"), "", &err);
  if (t.err) return err;
  auto segs = Segments(r.url.path);  // put, size, then name/value pairs
  // "put" and the size make two segments and each name/value pair adds two, so a valid count is
  // even. This also keeps segs[i + 1] in range in the loop below.
  if (segs.size() < 2 || segs.size() % 2 != 0) return ErrorReply(400, "invalid upload path");
  auto size = Number(segs[1]);
  if (!size) return ErrorReply(400, "invalid size");
  ObjectMeta meta;
  std::optional<uint32_t> crc;
  bool hasKey = false;
  for (size_t i = 2; i < segs.size(); i += 2) {
    const std::string& name = segs[i];
    // The checksum is a plain number, not Base64, so it is handled before the decoding below. The
    // bound 0xffffffff keeps the cast to 32 bits lossless.
    if (name == "crc32") {
      auto v = Number(segs[i + 1]);
      if (!v || *v > 0xffffffffLL) return ErrorReply(400, "invalid crc32");
      crc = static_cast<uint32_t>(*v);
      continue;
    }
    auto value = base::Base64Decode(segs[i + 1], base::B64::kUrl);
    if (!value) return ErrorReply(400, "invalid " + name);
    if (name == "key") {
      meta.key = *value;
      hasKey = true;
    } else if (name == "mimeType") {
      meta.mimeType = *value;
    } else if (name.rfind("x:", 0) == 0) {
      // custom variables are taken and not kept
    } else {
      return ErrorReply(400, "invalid upload path");
    }
  }
  if (!hasKey) {
    if (!t.value.hasKey) return ErrorReply(400, "missing key");
    meta.key = t.value.key;
  }
  // Checked after the fallback, so a key from the path and one from the token pass the same test.
  if (!ScopeAllows(t.value, meta.key)) return ErrorReply(403, "key doesn't match with scope");
  if (*size > cfg_.max_put_bytes) return ErrorReply(413, "request body too large");
  // A negative contentLength means the length is not known in advance; the count taken while
  // staging then settles it.
  if (r.contentLength >= 0 && r.contentLength != *size) return ErrorReply(400, "size does not match the body");
  auto staged = store_.Stage(BodySource(r, *size));
  if (staged.err) return ErrorReply(400, staged.err->text());
  if (staged.value.size != *size) {
    store_.Discard(staged.value);
    return ErrorReply(400, "size does not match the body");
  }
  if (crc && *crc != staged.value.crc32) {
    store_.Discard(staged.value);
    return ErrorReply(406, "crc32 not match");
  }
  // A one-request object is named by the content hash of its bytes, unlike a multipart object,
  // whose hash comes from its parts.
  meta.hash = base::UrlsafeBase64(staged.value.hash);
  return Finish(t.value, t.value.bucket, std::move(meta), staged.value, "");
}

// Segment 1 is the bucket and segment 3 the key, so the path must have at least four segments.
// NewUpload comes last so that a refused request takes none of the kMaxUploads slots.
Reply Service::InitUpload(http::Request& r) {
  auto segs = Segments(r.url.path);
  Reply err;
  auto t = Token(r.header.Get("Authorization"), segs[1], &err);
  if (t.err) return err;
  auto key = PathKey(segs[3], t.value);
  if (!key) return ErrorReply(400, "invalid key");
  if (!ScopeAllows(t.value, *key)) return ErrorReply(403, "key doesn't match with scope");
  std::string id = store_.NewUpload(segs[1], *key);
  if (id.empty()) return ErrorReply(503, "too many open uploads");
  base::json::Writer w;
  w.Raw("{\"uploadId\":");
  w.String(id);
  w.Raw(",\"expireAt\":");
  // Seven days from now in Unix seconds: 7 * 86400 = 604800.
  w.Int(NowUnix() + 7 * 86400);
  w.Char('}');
  return Reply{200, w.str()};
}

// Common entry of the part, completion and abort routes. It checks the token again on each request
// and ties the id in segment 5 to the bucket and key in the path; nullopt means *err holds the
// reply.
std::optional<Service::OpenedUpload> Service::OpenUpload(http::Request& r, Reply* err) {
  OpenedUpload up;
  up.segs = Segments(r.url.path);
  const auto& segs = up.segs;
  auto t = Token(r.header.Get("Authorization"), segs[1], err);
  if (t.err) return std::nullopt;
  auto key = PathKey(segs[3], t.value);
  auto target = store_.UploadTarget(segs[5]);
  // An id used with another bucket or key gets the same answer as an unknown id. The tests for key
  // and target come first because the later ones dereference them.
  if (!key || !target || target->first != segs[1] || target->second != *key) {
    *err = ErrorReply(612, "no such upload");
    return std::nullopt;
  }
  if (!ScopeAllows(t.value, *key)) {
    *err = ErrorReply(403, "key doesn't match with scope");
    return std::nullopt;
  }
  up.token = std::move(t.value);
  up.key = std::move(*key);
  return up;
}

Reply Service::UploadPart(http::Request& r, const std::optional<FaultRule>& fault) {
  Reply err;
  auto up = OpenUpload(r, &err);
  if (!up) return err;
  const std::string& id = up->segs[5];

  auto number = Number(up->segs[6]);
  if (!number || *number < 1 || *number > kMaxParts) return ErrorReply(400, "invalid part number");
  if (r.contentLength > cfg_.max_part_bytes) return ErrorReply(413, "request body too large");
  auto staged = store_.Stage(BodySource(r, cfg_.max_part_bytes));
  if (staged.err) return ErrorReply(400, staged.err->text());
  // Catches a body that ended before its declared length; without a declared length there is
  // nothing to compare.
  if (r.contentLength >= 0 && staged.value.size != r.contentLength) {
    store_.Discard(staged.value);
    return ErrorReply(400, "size does not match the body");
  }
  PartMeta pm;
  pm.size = staged.value.size;
  pm.md5 = staged.value.md5;
  pm.innerSum = staged.value.innerSum;
  pm.etag = base::UrlsafeBase64(staged.value.hash);
  // Taken before pm is moved away. The fault rules below change only these copies, so the stored
  // part keeps its true digests.
  std::string etag = pm.etag, md5 = base::Hex(pm.md5);
  // The upload may have been completed or aborted while the body was streaming. PutPart then
  // refuses the part, and the staged file is still ours to delete.
  if (!store_.PutPart(id, static_cast<int>(*number), staged.value, std::move(pm))) {
    store_.Discard(staged.value);
    return ErrorReply(612, "no such upload");
  }
  if (DropsBytes(cfg_, up->segs[1])) folder_.Fold(id, store_);
  if (fault && fault->wrong_md5) md5 = base::Hex(std::string(16, '\0'));
  // Keeps the shape of a real hash, one kind byte and 20 bytes of digest, so only the value is
  // wrong. A client that sends it back on completion fails the etag check.
  if (fault && fault->wrong_etag) etag = base::UrlsafeBase64(std::string(1, '\x16') + std::string(20, '\0'));
  base::json::Writer w;
  w.Raw("{\"etag\":");
  w.String(etag);
  w.Raw(",\"md5\":");
  w.String(md5);
  w.Char('}');
  return Reply{200, w.str()};
}

// Errors before the final success leave the upload and its parts in the store, so a client can
// correct its request and complete again.
Reply Service::CompleteUpload(http::Request& r) {
  Reply err;
  auto up = OpenUpload(r, &err);
  if (!up) return err;
  const std::string& id = up->segs[5];

  const UpToken& token = up->token;
  auto body = ReadBody(r, kCompleteBody);
  if (body.err) return ErrorReply(413, body.err->text());
  CompleteBody cb;
  if (Error e = base::json::DecodeLenient(body.value, cb)) return ErrorReply(400, "invalid completion body");
  if (cb.parts.empty()) return ErrorReply(400, "no parts");
  // A copy of the part table. The pointers in chosen refer into it, so it must stay alive and
  // unchanged until the end of the function.
  auto parts = store_.Parts(id);
  if (!parts) return ErrorReply(612, "no such upload");
  std::vector<const PartMeta*> chosen;
  int64_t last = 0;
  for (const auto& p : cb.parts) {
    // Numbers must rise strictly but may have gaps: 1, 3 passes, while 2, 2 and 3, 1 are refused.
    // This also rules out zero, negatives and duplicates.
    if (p.partNumber <= last) return ErrorReply(400, "parts out of order");
    last = p.partNumber;
    // Clamped before narrowing, as 4294967297 would otherwise typically become part 1. It turns
    // into 10001 instead, a number UploadPart never stores, so the lookup fails.
    auto it = parts->find(static_cast<int>(std::min<int64_t>(p.partNumber, kMaxParts + 1)));
    if (it == parts->end()) return ErrorReply(400, "no such part " + std::to_string(p.partNumber));
    if (it->second.etag != p.etag) return ErrorReply(400, "etag of part " + std::to_string(p.partNumber) + " not match");
    chosen.push_back(&it->second);
  }
  ObjectMeta meta;
  meta.key = up->key;
  meta.mimeType = cb.mimeType;
  std::string wantMd5 = cb.md5;
  for (const auto& [k, v] : cb.metadata) {
    constexpr std::string_view kPrefix = "x-zr-meta-";
    if (k.rfind(kPrefix, 0) != 0) return ErrorReply(400, "invalid metadata key");
    std::string name = k.substr(kPrefix.size());
    // The expected MD5 can arrive here or in the md5 field; if both are given they must agree. The
    // entry is still kept in xmeta like the others.
    if (name == "!Content-Md5") {
      if (!wantMd5.empty() && wantMd5 != v) return ErrorReply(406, "md5 not match");
      wantMd5 = v;
    }
    meta.xmeta[name] = v;
  }
  if (cb.customVars)
    for (const auto& [k, v] : *cb.customVars)
      if (k.rfind("x:", 0) != 0) return ErrorReply(400, "invalid custom variable");
  // Spares assembling the parts when the outcome is already known. The insert-only Commit in
  // Finish still decides, since the key may appear in the meantime.
  if ((token.policy.insertOnly || token.policy.forceInsertOnly) && store_.Get(up->segs[1], up->key))
    return ErrorReply(614, "file exists");
  base::Result<Staged> staged;
  if (DropsBytes(cfg_, up->segs[1])) {
    // Here the staged record comes from folder_, which UploadPart feeds after each part, rather
    // than from joining part files. The casts are lossless because each number was found in the
    // part table.
    std::vector<std::pair<int, std::string>> numbered;
    for (const auto& p : cb.parts) numbered.emplace_back(static_cast<int>(p.partNumber), p.etag);
    staged = folder_.Assembled(id, numbered);
    if (staged.err) return ErrorReply(400, staged.err->text());
  } else {
    std::vector<std::string> paths;
    for (const auto* p : chosen) paths.push_back(p->path);
    staged = store_.StageFiles(paths);
    if (staged.err) return ErrorReply(500, staged.err->text());
  }
  // The object's hash is built from the inner sums of the parts in order, not from
  // staged.value.hash. Finish therefore takes the hash from meta.
  std::vector<std::string> sums;
  for (const auto* p : chosen) {
    sums.push_back(p->innerSum);
    meta.parts.push_back(p->size);
  }
  meta.hash = base::UrlsafeBase64(PartFormHash(sums));
  Reply rep = Finish(token, up->segs[1], std::move(meta), staged.value, wantMd5);
  // The upload ends only once the object is committed. After a refusal Finish has discarded the
  // assembled file, but the parts remain for another try.
  if (rep.status == 200) {
    store_.EndUpload(id);
    folder_.Forget(id);
  }
  return rep;
}

Reply Service::AbortUpload(http::Request& r) {
  Reply err;
  auto up = OpenUpload(r, &err);
  if (!up) return err;
  const std::string& id = up->segs[5];

  // The result is ignored: if another request ended the upload since OpenUpload, the abort still
  // answers 200.
  store_.EndUpload(id);
  folder_.Forget(id);
  return Reply{200, "{}"};
}

}  // namespace vamu::standin
