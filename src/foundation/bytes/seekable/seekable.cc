/*
 * Turns a request body into one held in memory. New hands back a body that is already seekable;
 * otherwise ReadAll drains it, through ReadUpTo when its length is unknown, and New swaps a
 * wrapper over the bytes into the request. Both wrapper classes hold the replaced body, so Close
 * still reaches it.
 */
#include "foundation/bytes/seekable/seekable.h"

#include <algorithm>
#include <utility>

#include "foundation/bytes/reader.h"

namespace vamu::seekable {

using base::Error;
using base::IoResult;

int64_t MaxBodyLength = 16 * 1024 * 1024;

const Error& ErrNoBody() {
  static const Error e = base::NewError("no body");
  return e;
}
const Error& ErrTooLargeBody() {
  static const Error e = base::NewError("too large body");
  return e;
}

namespace {

// The buffered body: reads from the in-memory reader, closes the body it replaced.
class readCloser : public SeekableCloser {
 public:
  readCloser(std::shared_ptr<bytes::Reader> r, std::shared_ptr<base::ReadCloser> old)
      : r_(std::move(r)), old_(std::move(old)) {}
  std::span<const char> Bytes() override { return r_->Bytes(); }
  IoResult Read(std::span<char> p) override { return r_->Read(p); }
  Error SeekToBegin() override { return r_->SeekToBegin(); }
  Error Close() override { return old_->Close(); }

 private:
  std::shared_ptr<bytes::Reader> r_;
  std::shared_ptr<base::ReadCloser> old_;
};

// A body that yields bytes already read from the old body, then the rest of it.
class readCloser2 : public base::ReadCloser {
 public:
  readCloser2(std::string head, std::shared_ptr<base::ReadCloser> old)
      : head_(std::move(head)), old_(std::move(old)) {}
  IoResult Read(std::span<char> p) override {
    if (p.empty()) return {0, nullptr};
    IoResult r = head_.Read(p);
    // Only ErrEOF() from head_ falls through to old_, so a read that meets the seam comes back
    // short and the next one goes on in old_.
    if (r.err != base::ErrEOF()) return r;
    return old_->Read(p);
  }
  Error Close() override { return old_->Close(); }

 private:
  bytes::Reader head_;
  std::shared_ptr<base::ReadCloser> old_;
};

// Reads r to its end or until limit bytes, whichever comes first.
IoResult ReadUpTo(base::Reader& r, std::string& out, size_t limit) {
  size_t step = 32 * 1024;
  for (;;) {
    size_t have = out.size();
    // A full buffer returns without probing for the end, so the caller must judge by the size.
    if (have == limit) return {have, nullptr};
    out.resize(std::min(limit, have + step));
    auto [n, err] = r.Read(std::span<char>(out.data() + have, out.size() - have));
    out.resize(have + n);
    if (err) return {out.size(), err};
    if (step < (size_t{1} << 20)) step *= 2;
  }
}

}  // namespace

base::Result<std::string> ReadAll(base::http::Request& req) {
  int64_t L = req.contentLength;
  if (L > MaxBodyLength) return Error(ErrTooLargeBody());
  if (!req.body || L == 0) return Error(ErrNoBody());
  if (L > 0) {
    std::string b(static_cast<size_t>(L), '\0');
    auto [n, err] = base::ReadFull(*req.body, b);
    b.resize(n);
    return {std::move(b), err};
  }
  std::string b;
  // The extra byte tells a body that just fits from one too long: at 16 MiB, 16777216 bytes pass
  // and a 16777217th is refused.
  auto [n, err] = ReadUpTo(*req.body, b, static_cast<size_t>(MaxBodyLength) + 1);
  if (err == base::ErrEOF()) err = nullptr;
  if (n > static_cast<size_t>(MaxBodyLength)) {
    req.body = std::make_shared<readCloser2>(std::move(b), std::move(req.body));
    return Error(ErrTooLargeBody());
  }
  return {std::move(b), err};
}

base::Result<std::shared_ptr<SeekableCloser>> New(base::http::Request& req) {
  if (!req.body) return Error(ErrNoBody());
  // Tested before the length, so a body buffered by an earlier call comes back even when
  // contentLength is 0.
  if (auto sc = std::dynamic_pointer_cast<SeekableCloser>(req.body)) return sc;
  auto [data, err] = ReadAll(req);
  if (err) return err;
  // The wrapper in the request and the caller share r, hence one position: reading through either
  // moves both.
  auto r = std::make_shared<bytes::Reader>(std::move(data));
  req.body = std::make_shared<readCloser>(r, std::move(req.body));
  return std::shared_ptr<SeekableCloser>(r);
}

}  // namespace vamu::seekable
