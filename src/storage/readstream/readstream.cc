#include "storage/readstream/readstream.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/bytes/reader.h"
#include "foundation/log/log.h"
#include "storage/bufpool/bufpool.h"
#include "storage/ioutil/tempfile.h"

namespace vamu::uputil {

namespace {

constexpr int kMaxEmptyReads = 100;

// Buffers of streams whose length is not declared: they start empty and grow.
bufpool::ObjectPool& bufPool() {
  static auto* p = new bufpool::ObjectPool(0);
  return *p;
}

// Plain bytes in memory, read in sequence (position shared by Read and Seek) or at offsets.
class PlainBytes : public File {
 public:
  explicit PlainBytes(std::span<const char> b) : b_(b), seq_(b) {}
  base::IoResult Read(std::span<char> p) override { return seq_.Read(p); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return seq_.Seek(offset, whence); }
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    if (off < 0) return {0, base::Errno(EINVAL)};
    if (off >= static_cast<int64_t>(b_.size())) return {0, p.empty() ? nullptr : base::ErrEOF()};
    size_t n = std::min(p.size(), b_.size() - static_cast<size_t>(off));
    std::memcpy(p.data(), b_.data() + off, n);
    return {n, n < p.size() ? base::ErrEOF() : nullptr};
  }
  base::Error Close() override { return nullptr; }

 private:
  std::span<const char> b_;
  bytes::Reader seq_;
};

// A section in a memory buffer, plain or framed. Close gives the buffer back to its pool once.
class MemFile : public File {
 public:
  MemFile(bufpool::Buffer buf, bufpool::BufferPool* pool, bool framed) : buf_(std::move(buf)), pool_(pool) {
    if (framed) {
      in_ = crc32util::NewCrcBytes(buf_.bytes());
    } else {
      in_ = std::make_unique<PlainBytes>(buf_.bytes());
    }
  }
  ~MemFile() override { Close(); }
  base::IoResult Read(std::span<char> p) override { return in_->Read(p); }
  base::IoResult ReadAt(std::span<char> p, int64_t off) override { return in_->ReadAt(p, off); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return in_->Seek(offset, whence); }
  base::Error Close() override {
    std::call_once(once_, [this] {
      if (pool_) pool_->Put(std::move(buf_));
      buf_ = bufpool::Buffer();
    });
    return nullptr;
  }

 private:
  bufpool::Buffer buf_;
  bufpool::BufferPool* pool_;
  std::unique_ptr<File> in_;
  std::once_flag once_;
};

// A temporary file that deletes itself when closed (or dropped unclosed).
class fileRemover : public File, public base::Writer {
 public:
  explicit fileRemover(std::unique_ptr<ioutil::OsFile> f) : f_(std::move(f)) {}
  ~fileRemover() override { Close(); }
  base::IoResult Read(std::span<char> p) override { return f_->Read(p); }
  base::IoResult ReadAt(std::span<char> p, int64_t off) override { return f_->ReadAt(p, off); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return f_->Seek(offset, whence); }
  base::IoResult Write(std::span<const char> p) override { return f_->Write(p); }
  // Closes and deletes the file; always succeeds.
  base::Error Close() override {
    if (!removed_.exchange(true)) {
      f_->Close();
      ::unlink(f_->Name().c_str());
    }
    return nullptr;
  }

 private:
  std::unique_ptr<ioutil::OsFile> f_;
  std::atomic<bool> removed_{false};
};

// The readers one after another.
class MultiReader : public base::Reader {
 public:
  explicit MultiReader(std::vector<base::Reader*> rs) : rs_(std::move(rs)) {}
  base::IoResult Read(std::span<char> p) override {
    while (i_ < rs_.size()) {
      auto r = rs_[i_]->Read(p);
      if (r.err == base::ErrEOF()) {
        ++i_;
        if (r.n > 0) return {r.n, nullptr};
        continue;
      }
      return r;
    }
    return {0, base::ErrEOF()};
  }

 private:
  std::vector<base::Reader*> rs_;
  size_t i_ = 0;
};

// Reads from r until it gives a byte or an error; a source that gives neither for long is
// ErrNoProgress.
base::IoResult readSome(base::Reader& r, std::span<char> p) {
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    auto res = r.Read(p);
    if (res.n > 0 || res.err) return res;
  }
  return {0, base::ErrNoProgress()};
}

}  // namespace

base::Result<Stream> ReadStreamConf::ReadStream(base::Reader& r, int64_t contentLength, int64_t maxMemory,
                                                bool encodeCrc) const {
  if (maxMemory == 0) log::Panic("ReadStreamConf.ReadStream maxMemory is 0");
  if (contentLength > maxMemory) return newTempFile(r, encodeCrc);

  // The buffer, and the plain bytes it may take: what it was sized for, never above maxMemory.
  bufpool::BufferPool* pool = nullptr;
  int64_t room = maxMemory;
  if (contentLength <= 0) {
    pool = &bufPool();
  } else {
    int64_t slot = 0;
    pool = bufpool::BufPool().Get(contentLength, &slot);
    room = pool ? slot : contentLength;
  }
  room = std::max<int64_t>(std::min(room, maxMemory), 0);
  const size_t maxCap = static_cast<size_t>(encodeCrc ? crc32util::EncodeSize(room) : room);
  bufpool::Buffer buf = pool ? pool->Get() : bufpool::Buffer(maxCap);
  auto giveBack = [&] {
    if (pool) pool->Put(std::move(buf));
  };

  bufpool::BufferWriter bw(buf, maxCap);
  std::unique_ptr<crc32util::EncodeWriter> enc;
  base::Writer* dst = &bw;
  if (encodeCrc) {
    enc = crc32util::NewEncodeWriteCloser(bw);
    dst = enc.get();
  }
  base::LimitedReader lim(r, room);
  auto [count, err] =
      bufpool::CopyBuffer(*dst, lim, contentLength > 0 ? std::optional(contentLength) : std::nullopt);

  // A full buffer: one more read tells whether the stream goes on.
  std::array<char, 4096> probe;
  size_t extra = 0;
  if (!err && lim.N == 0) {
    auto pr = readSome(r, probe);
    extra = pr.n;
    if (pr.err && pr.err != base::ErrEOF()) err = pr.err;
  }
  if (err) {
    if (enc) enc->CloseWithError(err);
    enc.reset();
    giveBack();
    return {Stream{nullptr, count}, err};
  }
  if (enc) err = enc->Close();  // the last chunk goes into memory
  enc.reset();
  if (err) {
    giveBack();
    return {Stream{nullptr, count}, err};
  }

  if (extra > 0) {
    // The stream did not fit: its plain bytes so far, the probe and the rest go to a file.
    bytes::Reader held(buf.bytes());
    std::unique_ptr<crc32util::SimpleDecoder> dec;
    base::Reader* plain = &held;
    if (encodeCrc) {
      dec = crc32util::NewSimpleDecoder(held);
      plain = dec.get();
    }
    bytes::Reader probed(std::span<const char>(probe.data(), extra));
    MultiReader all({plain, &probed, &r});
    auto res = newTempFile(all, encodeCrc);
    dec.reset();
    giveBack();
    return res;
  }
  return Stream{std::make_unique<MemFile>(std::move(buf), pool, encodeCrc), count};
}

base::Result<Stream> ReadStreamConf::newTempFile(base::Reader& r, bool encodeCrc) const {
  auto [f, err] = ioutil::TempFile(TempDir, Prefix, Suffix);
  if (err) return err;
  auto fr = std::make_unique<fileRemover>(std::move(f));
  std::unique_ptr<crc32util::EncodeWriter> enc;
  base::Writer* dst = fr.get();
  if (encodeCrc) {
    enc = crc32util::NewEncodeWriteCloser(*fr);
    dst = enc.get();
  }
  auto [count, cerr] = bufpool::CopyBuffer(*dst, r, std::nullopt);
  if (!cerr && enc) cerr = enc->Close();  // writes the last partial chunk
  if (cerr) {
    if (enc) enc->CloseWithError(cerr);
    enc.reset();
    fr->Close();
    return cerr;
  }
  enc.reset();
  std::unique_ptr<File> out;
  if (encodeCrc) {
    auto [cf, e] = crc32util::NewCrcFile(std::move(fr), count);
    if (e) return e;
    out = std::move(cf);
  } else {
    out = std::move(fr);
  }
  if (auto s = out->Seek(0, base::Whence::kStart); s.err) {
    out->Close();
    return s.err;
  }
  return Stream{std::move(out), count};
}

}  // namespace vamu::uputil
