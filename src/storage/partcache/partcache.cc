/*
 * Maps an offset to a section, then finds, fills or waits for that section under mu_. The filling
 * thread drops the lock while it reads the stream, then publishes the file, advances off_ and
 * wakes the others through cond_. Files are shared pointers, so a release only gives up the
 * section's reference and a read in progress keeps its own.
 */
#include "storage/partcache/partcache.h"

#include <algorithm>
#include <cerrno>

#include "foundation/httputil/httputil.h"
#include "foundation/log/log.h"

namespace vamu::hashreaderat {

namespace {
constexpr int kMaxEmptyReads = 100;
}  // namespace

const base::Error& ErrPartDeleted() {
  static const base::Error e = base::NewError("this part has been deleted");
  return e;
}
const base::Error& ErrReadAt() {
  static const base::Error e = httputil::NewError(400, "stream not support ReadAt");
  return e;
}
const base::Error& ErrClosed() {
  static const base::Error e = base::NewError("closed");
  return e;
}

// One section: absent -> being filled -> filled or failed (done) -> released (closed).
struct CacheReaderAt::Section {
  std::shared_ptr<uputil::File> file;  // closed when the last holder lets go
  int64_t size = 0;                    // plain bytes
  // Also set when the fill failed; file is then null and the cause is in err_.
  bool done = false;
  bool closed = false;
};

// An end offset belongs to the next part: with ends {5, 8}, offset 5 gives 1 and offset 8 gives 2,
// which is past the last part.
size_t binarySearch(const std::vector<int64_t>& ends, int64_t off) {
  return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), off) - ends.begin());
}

CacheReaderAt::CacheReaderAt(std::shared_ptr<base::Reader> r, std::string cacheDir, int64_t fileSize,
                             int64_t sectionSize, int64_t fileInMemory, std::vector<int64_t> parts,
                             base::Context ctx)
    : fileInMemory_(fileInMemory > 0 ? fileInMemory : DefaultFileInMemory),
      cacheConf_{std::move(cacheDir), kCachePrefix, ""},
      r_(std::move(r)),
      sectionSize_(sectionSize),
      parts_(std::move(parts)),
      fileSize_(fileSize),
      ctx_(std::move(ctx)) {
  if (sectionSize_ <= 0 && parts_.empty()) log::Panic("invalid sectionSize or parts");
  int64_t sum = 0;
  for (int64_t p : parts_) {
    // Running sum: parts {5, 3} give end offsets {5, 8}.
    sum += p;
    partOffsets_.push_back(sum);
  }
}

CacheReaderAt::~CacheReaderAt() { Close(); }

std::optional<CacheReaderAt::Loc> CacheReaderAt::locate(int64_t off) const {
  // With sections of 4 bytes, offset 10 is byte 2 of section 2.
  if (sectionSize_ > 0) return Loc{off / sectionSize_, off % sectionSize_, sectionSize_};
  size_t i = 0;
  if (parts_.size() <= 100) {
    while (i < partOffsets_.size() && partOffsets_[i] <= off) ++i;
  } else {
    i = binarySearch(partOffsets_, off);
  }
  if (i >= parts_.size()) return std::nullopt;
  int64_t start = i == 0 ? 0 : partOffsets_[i - 1];
  return Loc{static_cast<int64_t>(i), off - start, parts_[i]};
}

base::Error CacheReaderAt::cacheData(int64_t len, std::shared_ptr<uputil::File>& file, int64_t& size) {
  // Only the taker of a section reads or moves the stream position, so it is stable here.
  int64_t pos;
  {
    std::lock_guard g(mu_);
    pos = off_;
  }
  // The last section may be short: with fileSize 10, len 4 and pos 8, 2 bytes are expected. With
  // an unknown length, -1 turns off the check for a stream that ends early.
  int64_t expected = fileSize_ > 0 ? std::min(len, fileSize_ - pos) : -1;
  base::LimitedReader lim(*r_, len);
  auto [st, err] = cacheConf_.ReadStream(lim, expected, fileInMemory_, true);
  if (err) return err;
  if (expected > 0 && st.fsize < expected) {
    st.file->Close();
    return base::ErrUnexpectedEOF();
  }
  // The deleter closes the file before freeing it, on whichever thread drops the last reference.
  file = std::shared_ptr<uputil::File>(st.file.release(), [](uputil::File* f) {
    f->Close();
    delete f;
  });
  size = st.fsize;
  return nullptr;
}

base::IoResult CacheReaderAt::ReadAt(std::span<char> p, int64_t off) {
  if (off < 0) return {0, base::Errno(EINVAL)};
  auto loc = locate(off);
  if (!loc) return {0, base::ErrEOF()};
  const int64_t idx = loc->idx;
  const int64_t end = loc->off + static_cast<int64_t>(p.size());

  std::unique_lock lk(mu_);
  std::shared_ptr<Section> s;
  std::vector<std::shared_ptr<uputil::File>> drop;  // released outside the lock
  for (;;) {
    if (auto it = cache_.find(idx); it != cache_.end()) {
      s = it->second;
      break;
    }
    if (closed_) return {0, ErrClosed()};
    if (err_) return {0, err_};
    if (endIdx_ && idx > *endIdx_) return {0, base::ErrEOF()};
    if (off == off_) {
      // This reader takes the section.
      s = std::make_shared<Section>();
      // Entered before the unlock, so a second reader at this offset finds the section and waits
      // for it. That keeps r_ to one reading thread at a time.
      cache_[idx] = s;
      lk.unlock();
      // Filled outside the lock into locals: Close and ClosePart may look at the section
      // meanwhile, so its file and size are set under the lock.
      std::shared_ptr<uputil::File> file;
      int64_t size = 0;
      base::Error e = cacheData(loc->len, file, size);
      lk.lock();
      s->file = std::move(file);
      s->size = size;
      s->done = true;
      // The lock is still held, so woken threads see err_, off_ and endIdx_ as updated below.
      cond_.notify_all();
      if (e) {
        if (!err_) err_ = e;
        return {0, e};
      }
      off_ += s->size;
      // A short section marks the end: 10 bytes in sections of 4 give 4, 4 and 2, so endIdx_ is 2
      // and offset 12 gets end of stream.
      if (s->size < loc->len) endIdx_ = idx;
      break;
    }
    // The condition mirrors the exits of the loop, which then runs again to choose one. An offset
    // inside an untaken section waits until a reader at the section's first byte takes it.
    if (!ctx_.Wait(cond_, lk, [&] {
          return closed_ || err_ || off == off_ || cache_.count(idx) || (endIdx_ && idx > *endIdx_);
        })) {
      return {0, ctx_.Err()};
    }
  }
  if (!ctx_.Wait(cond_, lk, [&] { return s->done || s->closed; })) return {0, ctx_.Err()};
  if (s->closed) {
    // Released while it was being filled: the filler lets its file go here.
    if (s->file) drop.push_back(std::move(s->file));
    lk.unlock();
    return {0, ErrPartDeleted()};
  }
  // Also guards the use of f below: a section that failed to fill has no file.
  if (err_) return {0, err_};
  std::shared_ptr<uputil::File> f = s->file;
  const int64_t size = s->size;
  lk.unlock();
  // A read of 4 bytes at byte 8 of a 10-byte section ends at 12 and is refused whole.
  if (size > 0 && end > size) return {0, base::ErrShortBuffer()};
  return f->ReadAt(p, loc->off);
}

// The caller holds mu_. The section stays in cache_ marked closed, so later reads of it fail
// instead of waiting. One still being filled has no file yet and is only marked.
void CacheReaderAt::releaseLocked(Section& s, std::vector<std::shared_ptr<uputil::File>>& drop) {
  if (s.closed) return;
  s.closed = true;
  if (s.file) drop.push_back(std::move(s.file));
}

void CacheReaderAt::ClosePart(int64_t idx) {
  // Declared before the lock guard and so destroyed after it: files are closed once mu_ is free.
  std::vector<std::shared_ptr<uputil::File>> drop;
  std::lock_guard g(mu_);
  auto it = cache_.find(idx);
  if (it == cache_.end()) return;
  releaseLocked(*it->second, drop);
  cond_.notify_all();
}

base::Error CacheReaderAt::Close() {
  std::vector<std::shared_ptr<uputil::File>> drop;
  std::lock_guard g(mu_);
  closed_ = true;
  for (auto& [idx, s] : cache_) releaseLocked(*s, drop);
  cond_.notify_all();
  return nullptr;
}

base::IoResult fakeReaderAt::ReadAt(std::span<char> p, int64_t off) {
  std::lock_guard g(l_);
  if (off != off_) return {0, ErrReadAt()};
  size_t n = 0;
  for (int empty = 0; n < p.size();) {
    auto r = r_->Read(p.subspan(n));
    n += r.n;
    // Counted before the error check, since bytes can arrive together with an error and the stream
    // has moved past them.
    off_ += static_cast<int64_t>(r.n);
    if (r.err) return {n, r.err};
    if (r.n > 0) {
      empty = 0;
    } else if (++empty >= kMaxEmptyReads) {
      return {n, base::ErrNoProgress()};
    }
  }
  return {n, nullptr};
}

}  // namespace vamu::hashreaderat
