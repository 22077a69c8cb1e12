/*
 * Wraps a random-access source and hashes its bytes in order while callers read them, possibly
 * from several threads. offset_ is the frontier: bytes before it are hashed, a read that reaches
 * it hashes what is new, and a read starting beyond it waits. When the frontier arrives at size_,
 * finish compares the MD5, runs the callback and stores the last part's hash. mu_ guards the
 * hashing state and resMu_ the results; where both are held, mu_ is taken first.
 */
#include "storage/hashreader/hashreader.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/side_job.h"
#include "foundation/httputil/httputil.h"
#include "foundation/log/log.h"
#include "foundation/xlog/xlog.h"
#include "storage/crypto/md5.h"
#include "storage/etag/hashcheck.h"
#include "storage/etag/tetag.h"
#include "storage/partcache/partcache.h"

namespace vamu::hashreaderat {

namespace {

// New bytes from this many on have their part hashes computed on the second thread.
constexpr size_t kSideHashMin = 64 << 10;

class hashReaderAt final : public HashReaderAt {
 public:
  hashReaderAt(std::shared_ptr<base::ReaderAt> src, int64_t size, int64_t partSize, std::string expectMd5,
               Md5Callback callback, base::Context ctx)
      : src_(std::move(src)),
        expectMd5_(std::move(expectMd5)),
        size_(size),
        partSize_(partSize),
        callback_(std::move(callback)),
        ctx_(std::move(ctx)) {
    // Rounds up: 10 bytes in parts of 4 give 9 / 4 + 1 = 3 entries, each empty until its part is
    // hashed.
    if (size_ > 0) partsEtag_.resize(static_cast<size_t>((size_ - 1) / partSize_ + 1));
  }

  base::IoResult ReadAt(std::span<char> p, int64_t off) override;

  base::Error Close() override {
    {
      // Setting the flag under mu_ keeps a waiter from testing it just before the change and then
      // sleeping through the notification.
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cond_.notify_all();
    if (auto* c = dynamic_cast<base::Closer*>(src_.get())) return c->Close();
    return nullptr;
  }

  std::string Md5Sum() override {
    std::lock_guard g(resMu_);
    return calcedMd5_;
  }

  std::string PartEtag(int64_t i) override {
    std::lock_guard g(resMu_);
    if (i < 0 || static_cast<size_t>(i) >= partsEtag_.size()) return "";
    return partsEtag_[static_cast<size_t>(i)];
  }

 private:
  // Feeds new bytes (those at the frontier pos) to the part digests.
  void hashParts(std::span<const char> nb, int64_t pos);
  void updateCurrentPartEtag(int64_t pos);
  // The end step; an error fails the read with no bytes.
  base::Error finish();

  std::shared_ptr<base::ReaderAt> src_;
  const std::string expectMd5_;
  const int64_t size_;
  const int64_t partSize_;
  const Md5Callback callback_;
  const base::Context ctx_;

  std::mutex mu_;  // the reader's lock: everything below up to resMu_
  std::condition_variable cond_;
  bool closed_ = false;
  bool wrongMd5_ = false;
  crypto::Md5 md5_;
  bool md5Done_ = false;
  tetag::Digest etag_;
  int64_t offset_ = 0;  // the frontier
  // Bytes in the open part; below partSize_ between calls, because hashParts closes a full part at
  // once.
  int64_t partWriteSize_ = 0;
  base::SideJob side_;  // the part hashes of larger reads
  std::atomic<int64_t> frontier_{0};  // offset_, for reads that need no lock
  std::atomic<bool> failed_{false};   // wrongMd5_
  std::multiset<int64_t> waiting_;    // offsets of the reads waiting for the frontier

  std::mutex resMu_;  // results read by other threads
  std::vector<std::string> partsEtag_;
  std::string calcedMd5_;
};

void hashReaderAt::updateCurrentPartEtag(int64_t pos) {
  // Summed before resMu_ is taken, so threads asking for results do not wait for the hashing.
  std::string sum = base::UrlsafeBase64(etag_.Sum());
  std::lock_guard g(resMu_);
  if (size_ > 0) {
    // pos is the end of the part just hashed, so the index is pos / partSize_ rounded up, minus
    // one. With parts of 4 in 10 bytes, ends 4, 8 and 10 give 0, 1 and 2.
    int64_t idx = (pos + partSize_ - 1) / partSize_ - 1;
    if (idx >= 0 && static_cast<size_t>(idx) < partsEtag_.size()) partsEtag_[static_cast<size_t>(idx)] = std::move(sum);
  } else {
    partsEtag_.push_back(std::move(sum));
  }
}

void hashReaderAt::hashParts(std::span<const char> nb, int64_t pos) {
  while (!nb.empty()) {
    // With parts of 4 and 3 bytes already in the open one, 6 new bytes at 7 complete the part
    // ending at 8, then the one ending at 12, and leave 1 byte in the next.
    int64_t left = partSize_ - partWriteSize_;
    if (static_cast<int64_t>(nb.size()) < left) {
      etag_.Write(nb);
      partWriteSize_ += static_cast<int64_t>(nb.size());
      return;
    }
    etag_.Write(nb.first(static_cast<size_t>(left)));
    pos += left;
    updateCurrentPartEtag(pos);
    etag_.Reset();
    partWriteSize_ = 0;
    nb = nb.subspan(static_cast<size_t>(left));
  }
}

base::Error hashReaderAt::finish() {
  // A later read that runs past the end comes here again, and Md5::Sum may be called once only, so
  // the stored value is reused.
  if (!md5Done_) {
    std::string sum = md5_.Sum();
    md5Done_ = true;
    std::lock_guard g(resMu_);
    calcedMd5_ = std::move(sum);
  }
  // Md5Sum locks resMu_, which is not recursive; the guard above has already ended with its block.
  std::string calced = Md5Sum();
  if (!expectMd5_.empty() && expectMd5_ != calced) {
    // The mismatch is kept for later reads: failed_ turns them away from the lock-free path, and
    // wrongMd5_ then refuses them under mu_.
    wrongMd5_ = true;
    failed_.store(true);
    base::Error e = httputil::NewError(400, fmt::format("md5 check failed: expect: {} real: {} read size:{}",
                                                        base::Hex(expectMd5_), base::Hex(calced), offset_));
    log::Warn(e->text());
    return e;
  }
  if (base::Error e = callback_ ? callback_(calced) : nullptr) return e;
  // Full parts were stored by hashParts, so this covers just a shorter last part.
  if (partWriteSize_ > 0) updateCurrentPartEtag(offset_);
  return nullptr;
}

base::IoResult hashReaderAt::ReadAt(std::span<char> p, int64_t off) {
  const int64_t end = off + static_cast<int64_t>(p.size());
  // A range that lies wholly behind the frontier has nothing left to hash and goes straight to the
  // source.
  if (!failed_.load() && frontier_.load() >= end) return src_->ReadAt(p, off);

  std::unique_lock lk(mu_);
  if (wrongMd5_) return {0, ErrMd5CheckFailed()};
  // The frontier may have moved while this thread waited for mu_.
  if (offset_ >= end) {
    lk.unlock();
    return src_->ReadAt(p, off);
  }
  while (!closed_) {
    if (offset_ >= end) return src_->ReadAt(p, off);
    // Everything is hashed and the read starts past the end: nothing will ever fill the gap.
    if (offset_ == size_ && off > offset_) return src_->ReadAt(p, off);
    if (offset_ >= off) {
      // mu_ stays held through the read and the hashing, so one read at a time advances the
      // frontier and the digests get the bytes in order.
      base::IoResult r = src_->ReadAt(p, off);
      // Waiters are woken once this read returns, whatever its outcome; only those the frontier
      // has reached (or all, at the end) could go on, so the others are left asleep.
      struct Wake {
        hashReaderAt& h;
        ~Wake() {
          // Runs while lk is still held, since wake is destroyed first. The set is sorted, so its
          // first entry tells whether anyone can go on: with waiters at 300 and 500 and the
          // frontier at 400, both wake and the second sleeps again.
          if (!h.waiting_.empty() && (h.offset_ >= *h.waiting_.begin() || h.offset_ == h.size_)) h.cond_.notify_all();
        }
      } wake{*this};
      if (r.err && r.err != base::ErrEOF()) return r;
      // Bytes before the frontier were hashed by earlier reads. With offset_ 100, a read of 100
      // bytes at 60 skips 40, hashes 60 and moves the frontier to 160.
      const int64_t skip = offset_ - off;
      if (static_cast<int64_t>(r.n) > skip) {
        std::span<const char> nb(p.data() + skip, r.n - static_cast<size_t>(skip));
        const int64_t pos = offset_;
        if (nb.size() >= kSideHashMin) {
          // The two threads share the bytes but not their digests. Wait must come before offset_
          // changes and before the caller gets its buffer back.
          side_.Run([this, nb, pos] { hashParts(nb, pos); });
          md5_.Write(nb);
          side_.Wait();
        } else {
          md5_.Write(nb);
          hashParts(nb, pos);
        }
        offset_ += static_cast<int64_t>(nb.size());
        frontier_.store(offset_);
      }
      if (offset_ == size_) {
        if (base::Error e = finish()) return {0, e};
      }
      return r;
    }
    auto at = waiting_.insert(off);
    bool woken = ctx_.Wait(cond_, lk, [&] { return closed_ || offset_ >= off || (offset_ == size_); });
    // Erasing by iterator removes this read's entry and leaves others waiting at the same offset.
    waiting_.erase(at);
    if (!woken) return {0, ctx_.Err()};
  }
  return {0, ErrClosed()};
}

}  // namespace

const base::Error& ErrInvalidMd5() {
  static const base::Error e = base::NewError("invalid md5");
  return e;
}
const base::Error& ErrMd5CheckFailed() {
  static const base::Error e = base::NewError("md5 check failed");
  return e;
}

base::Result<std::unique_ptr<HashReaderAt>> NewMd5ReaderAt(std::shared_ptr<base::ReaderAt> src, int64_t size,
                                                           int64_t partSize, std::string_view md5Str,
                                                           Md5Callback callback, base::Context ctx) {
  // The constructor and the part index divide by partSize, so zero must be refused here.
  if (partSize <= 0) return base::Error(httputil::NewError(400, "invalid part size"));
  if (size < 0) return base::Error(httputil::NewError(400, "invalid size"));
  std::string expect;
  if (!md5Str.empty()) {
    // Base64 text of a length other than 16 bytes also parses; it then fails the comparison in
    // finish.
    auto m = hashcheck::ParseMd5(xlog::GenReqId(), md5Str);
    if (!m) return ErrInvalidMd5();
    expect = std::move(*m);
  }
  return std::unique_ptr<HashReaderAt>(std::make_unique<hashReaderAt>(std::move(src), size, partSize, std::move(expect),
                                                                     std::move(callback), std::move(ctx)));
}

}  // namespace vamu::hashreaderat
