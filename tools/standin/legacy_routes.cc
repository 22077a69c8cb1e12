// The routes of the older upload protocols: the form upload (POST "/" of a multipart form with
// the token, the key, user variables, an optional CRC-32 and the file), the block upload
// ("/mkblk/<block size>", "/bput/<ctx>/<offset>", "/mkfile/<size>/..." joining the blocks), and
// the upload-host query of the bucket-configuration service ("/v1/query?ak=&bucket=").
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/base64.h"
#include "base/url/url.h"
#include "form_reader.h"
#include "service.h"

namespace vamu::standin {

using base::Error;
using base::Result;
namespace http = base::http;

namespace {

// 4 MiB: the largest block /mkblk accepts, and the exact size /mkfile demands of every block but
// the last.
constexpr int64_t kBlockSize = 4 << 20;
constexpr size_t kMaxField = 64 * 1024;
constexpr int kMaxFields = 100;
constexpr int kInvalidCtx = 701;

// The offset is the number of bytes the block holds so far, while crc covers just the bytes of the
// request being answered.
Reply BlockReply(const std::string& ctx, uint32_t crc, int64_t offset, const std::string& host) {
  base::json::Writer w;
  w.Raw("{\"ctx\":");
  w.String(ctx);
  w.Raw(",\"checksum\":\"\",\"crc32\":");
  w.Uint(crc);
  w.Raw(",\"offset\":");
  w.Int(offset);
  w.Raw(",\"host\":");
  w.String(host);
  w.Char('}');
  return Reply{200, w.str()};
}

}  // namespace

Reply Service::UpHosts(http::Request& r) {
  auto q = base::url::ParseQuery(r.url.rawQuery);
  // The lambda runs at once, and an unknown ak gives a null account, which OwnedBucket answers
  // with null. An unknown ak and a bucket of another owner thus get the same 631.
  const BucketConfig* b = OwnedBucket(q.value.Get("bucket"), [&]() -> const AccountConfig* {
    auto a = accounts_.find(q.value.Get("ak"));
    return a == accounts_.end() ? nullptr : &a->second;
  }());
  if (!b) return ErrorReply(631, "no such bucket");
  base::json::Writer w;
  w.Raw("{\"ttl\":");
  w.Int(b->ttl);
  w.Raw(",\"http\":{\"io\":[");
  w.String(UrlOf("io"));
  w.Raw("],\"up\":[");
  bool first = true;
  for (const auto& l : listeners_) {
    if (l.kind != "up") continue;
    if (!first) w.Char(',');
    first = false;
    w.String(l.url);
  }
  w.Raw("]},\"https\":{}}");
  return Reply{200, w.str()};
}

// Parts may come in any order, so the file is staged as it arrives and the token, key and CRC-32
// are checked only after the loop, when every field is known. From the moment file is set, each
// early return has to go through drop, or the staged file stays behind.
Reply Service::FormUpload(http::Request& r) {
  std::string boundary = FormBoundary(r.header.Get("Content-Type"));
  if (boundary.empty()) return ErrorReply(400, "not a multipart form");
  FormReader form(r, boundary);
  std::map<std::string, std::string> fields;
  std::optional<Staged> file;
  std::string mimeType;
  auto drop = [&](Reply rep) {
    if (file) store_.Discard(*file);
    return rep;
  };
  // The limit is tested after Next, so a form of exactly 100 parts still reaches its end with
  // count at 100, while a 101st part is refused. The file counts as a part too.
  for (int count = 0;; ++count) {
    FormPartHeader h;
    auto more = form.Next(&h);
    if (more.err) return drop(ErrorReply(400, more.err->text()));
    if (!more.value) break;
    if (count >= kMaxFields) return drop(ErrorReply(400, "too many form fields"));
    if (h.name == "file") {
      if (file) return drop(ErrorReply(400, "two files in the form"));
      int64_t total = 0;
      auto staged = store_.Stage([&](char* buf, size_t cap) -> Result<size_t> {
        // The total is checked on each piece as it is read, so an oversized file is stopped on the
        // way and not after it has been stored whole.
        auto n = form.Read(buf, cap);
        if (!n.err && (total += static_cast<int64_t>(n.value)) > cfg_.max_put_bytes)
          return base::NewError("request body too large");
        return n;
      });
      // file is still empty here, as a second file part was refused above, so drop would have
      // nothing to discard.
      if (staged.err) return ErrorReply(400, staged.err->text());
      file = staged.value;
      mimeType = h.contentType;
      continue;
    }
    auto v = form.ReadAll(kMaxField);
    if (v.err) return drop(ErrorReply(400, v.err->text()));
    // A field sent twice keeps its last value.
    fields[h.name] = v.value;
  }
  if (!file) return ErrorReply(400, "no file in the form");
  Reply err;
  auto t = Token("UpToken " + fields["token"], "", &err);
  if (t.err) return drop(err);
  ObjectMeta meta;
  // A key field in the form wins over the key in the token, even when it is empty. ScopeAllows
  // then checks whichever was chosen.
  if (auto k = fields.find("key"); k != fields.end()) {
    meta.key = k->second;
  } else if (t.value.hasKey) {
    meta.key = t.value.key;
  } else {
    return drop(ErrorReply(400, "missing key"));
  }
  if (!ScopeAllows(t.value, meta.key)) return drop(ErrorReply(403, "key doesn't match with scope"));
  if (auto c = fields.find("crc32"); c != fields.end()) {
    auto v = Number(c->second);
    // A crc32 field that is not a number gets the same 406 as a wrong one.
    if (!v || *v != file->crc32) return drop(ErrorReply(406, "crc32 not match"));
  }
  meta.mimeType = mimeType;
  meta.hash = base::UrlsafeBase64(file->hash);
  return Finish(t.value, t.value.bucket, std::move(meta), *file, "");
}

Reply Service::MakeBlock(http::Request& r, const std::string& host) {
  Reply err;
  auto t = Token(r.header.Get("Authorization"), "", &err);
  if (t.err) return err;
  auto segs = r.url.path.substr(7);  // after "/mkblk/"
  auto size = Number(segs);
  // The path gives the block's final size, and the body may bring only its first chunk. For
  // /mkblk/4194304 with 1 MiB staged, the reply's offset is 1048576, which is where the next /bput
  // continues.
  if (!size || *size < 1 || *size > kBlockSize) return ErrorReply(400, "invalid block size");
  auto staged = store_.Stage(BodySource(r, *size));
  if (staged.err) return ErrorReply(400, staged.err->text());
  std::string ctx = store_.NewBlock(*size, staged.value);
  if (ctx.empty()) {
    store_.Discard(staged.value);
    return ErrorReply(503, "too many open blocks");
  }
  return BlockReply(ctx, staged.value.crc32, staged.value.size, host);
}

// A successful BeginAppend must be matched by one EndAppend on every way out, carrying the offset
// the block really has: the old one after a failure, the old one plus added after success.
Reply Service::PutBlock(http::Request& r, const std::string& host) {
  Reply err;
  auto t = Token(r.header.Get("Authorization"), "", &err);
  if (t.err) return err;
  std::string rest = r.url.path.substr(6);  // after "/bput/"
  size_t slash = rest.find('/');
  std::string ctx = rest.substr(0, slash);
  auto offset = slash == std::string::npos ? std::nullopt : Number(rest.substr(slash + 1));
  if (!offset) return ErrorReply(400, "invalid offset");
  bool exists = false;
  auto b = store_.BeginAppend(ctx, *offset, &exists);
  // exists separates a ctx the store does not know from a known block that refuses this append,
  // since b is empty in both cases.
  if (!exists) return ErrorReply(kInvalidCtx, "invalid ctx");
  if (!b) return ErrorReply(400, "invalid offset");
  // With O_APPEND each write lands at the end of the file, so the file must be exactly b->offset
  // bytes long when a chunk begins. That is why a failed chunk is cut off again below.
  int fd = ::open(b->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    store_.EndAppend(ctx, b->offset);
    return ErrorReply(500, "cannot open the block");
  }
  // The chunk may fill only the room left: a 4 MiB block that holds 1 MiB takes 3 MiB more.
  auto read = BodySource(r, b->size - b->offset);
  uLong crc = crc32(0, nullptr, 0);
  int64_t added = 0;
  Error failed;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto [n, rerr] = read(buf.data(), buf.size());
    if (rerr) {
      failed = rerr;
      break;
    }
    if (n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    size_t off = 0;
    // write may take fewer bytes than asked, so the rest is offered again until the whole piece is
    // stored.
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = base::NewError("cannot write the block");
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The break above leaves only the write loop. This one ends the reading before added counts a
    // piece that was not fully written.
    if (failed) break;
    added += static_cast<int64_t>(n);
  }
  if (failed) {
    // Take the block back to where this chunk began.
    if (::ftruncate(fd, b->offset) != 0) added = -1;
    ::close(fd);
    // If the truncation failed, added is -1 and the file no longer matches its offset, so the
    // block is dropped and its ctx cannot be continued.
    store_.EndAppend(ctx, b->offset);
    if (added < 0) store_.DropBlock(ctx);
    return ErrorReply(400, failed->text());
  }
  ::close(fd);
  store_.EndAppend(ctx, b->offset + added);
  return BlockReply(ctx, static_cast<uint32_t>(crc), b->offset + added, host);
}

Reply Service::MakeFile(http::Request& r) {
  Reply err;
  auto t = Token(r.header.Get("Authorization"), "", &err);
  if (t.err) return err;
  std::vector<std::string> segs;
  // "/mkfile/100/key/YQ" splits into four segments: the route, the size, and one name with its
  // value. The count must therefore be even. A trailing slash adds an empty segment, so
  // "/mkfile/100/" has three and is refused.
  for (size_t i = 1; i <= r.url.path.size();) {
    size_t j = r.url.path.find('/', i);
    if (j == std::string::npos) j = r.url.path.size();
    segs.push_back(r.url.path.substr(i, j - i));
    i = j + 1;
  }
  if (segs.size() < 2 || segs.size() % 2 != 0) return ErrorReply(400, "invalid mkfile path");
  auto size = Number(segs[1]);
  if (!size) return ErrorReply(400, "invalid size");
  ObjectMeta meta;
  bool hasKey = false;
  for (size_t i = 2; i < segs.size(); i += 2) {
    // Every value is decoded before its name is looked at, so an unknown name is ignored but its
    // value must still be valid Base64.
    auto v = base::Base64Decode(segs[i + 1], base::B64::kUrl);
    if (!v) return ErrorReply(400, "invalid " + segs[i]);
    if (segs[i] == "key") {
      meta.key = *v;
      hasKey = true;
    } else if (segs[i] == "mimeType") {
      meta.mimeType = *v;
    }
  }
  if (!hasKey) {
    if (!t.value.hasKey) return ErrorReply(400, "missing key");
    meta.key = t.value.key;
  }
  if (!ScopeAllows(t.value, meta.key)) return ErrorReply(403, "key doesn't match with scope");
  auto body = ReadBody(r, 1 << 20);
  if (body.err) return ErrorReply(413, body.err->text());
  std::vector<std::string> ctxs, paths;
  int64_t total = 0;
  // The body is a comma-separated list of ctxs in the object's order. An empty body skips the loop
  // and leaves total at 0, which passes only with a size of 0.
  for (size_t i = 0; !body.value.empty() && i <= body.value.size();) {
    size_t j = body.value.find(',', i);
    if (j == std::string::npos) j = body.value.size();
    std::string ctx = body.value.substr(i, j - i);
    auto b = store_.GetBlock(ctx);
    if (!b) return ErrorReply(kInvalidCtx, "invalid ctx");
    if (b->busy || b->offset != b->size) return ErrorReply(400, "incomplete block");
    // A comma after the ctx means another block follows. Blocks of 4 MiB, 4 MiB and 1 MiB pass
    // with a size of 9437184, while a 1 MiB block in front is refused.
    if (j != body.value.size() && b->size != kBlockSize) return ErrorReply(400, "short block before the last");
    total += b->size;
    ctxs.push_back(ctx);
    paths.push_back(b->path);
    i = j + 1;
  }
  if (total != *size) return ErrorReply(400, "size does not match the blocks");
  auto staged = store_.StageFiles(paths);
  if (staged.err) return ErrorReply(500, staged.err->text());
  meta.hash = base::UrlsafeBase64(staged.value.hash);
  Reply rep = Finish(t.value, t.value.bucket, std::move(meta), staged.value, "");
  // The blocks are dropped only on success, so after a failed request the client can send /mkfile
  // again with the same ctxs.
  if (rep.status == 200)
    for (const auto& c : ctxs) store_.DropBlock(c);
  return rep;
}

}  // namespace vamu::standin
