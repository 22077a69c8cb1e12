#include "foundation/crc32util/crc32util.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "foundation/errors/errors.h"

namespace vamu::crc32util {

using base::Error;
using base::IoResult;

namespace {

void PutLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t GetLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// True when the n payload bytes at p have the CRC stored little-endian at crc.
bool PayloadOk(const char* crc, const char* p, size_t n) {
  return Checksum(std::span<const char>(p, n)) == GetLE32(crc);
}

Error Damaged() { return errors::Info(ErrUnmatchedChecksum(), "crc32util.decode"); }

const Error& ErrPositionOutOfRange() {
  static const Error e = base::NewError("crc32util.Reader.Seek: position out of range");
  return e;
}
const Error& ErrInvalidWhence() {
  static const Error e = base::NewError("crc32util.Reader.Seek: invalid whence");
  return e;
}
const Error& ErrNegativePosition() {
  static const Error e = base::NewError("crc32util.Reader.Seek: negative position");
  return e;
}

// Chunks whose framed offset fits in an int64; no framed data holds a chunk at or past it.
constexpr int64_t kMaxChunks = std::numeric_limits<int64_t>::max() / BufSize;

// Writes all of data to w; a short count without an error is a short write.
Error WriteAll(base::Writer& w, std::span<const char> data) {
  auto [n, err] = w.Write(data);
  if (err) return err;
  return n == data.size() ? nullptr : base::ErrShortWrite();
}

// Checks the n-byte framed chunk at c.
Error checkChunk(const char* c, size_t n) {
  if (n <= 4) return errors::Info(base::ErrUnexpectedEOF(), "crc32util.Decode", "n:", n);
  if (!PayloadOk(c, c + 4, n - 4)) return errors::Info(ErrUnmatchedChecksum(), "crc32util.Decode");
  return nullptr;
}

// Reads chunk idx of in into buf (BufSize bytes) and checks it; n is the framed count. ErrEOF()
// when there is no such chunk.
Error readChunkAt(base::ReaderAt& in, int64_t idx, std::span<char> buf, size_t& n) {
  n = 0;
  if (idx >= kMaxChunks) return base::ErrEOF();
  auto [got, err] = in.ReadAt(buf, idx << chunkBits);
  n = got;
  if (err && err != base::ErrEOF()) return err;
  if (n == 0) return base::ErrEOF();
  return checkChunk(buf.data(), n);
}

// Reads chunk idx of in whole, checks it, and writes its payload bytes [ifrom, ito) to w.
// ErrEOF() when the chunk is missing or holds nothing of that span; n is the framed count.
Error decodeAt(base::Writer& w, base::ReaderAt& in, std::span<char> chunk, int64_t idx, int64_t ifrom,
               int64_t ito, size_t& written, size_t& n) {
  if (Error err = readChunkAt(in, idx, chunk, n)) return err;
  size_t b = static_cast<size_t>(ifrom) + 4, e = std::min(n, static_cast<size_t>(ito) + 4);
  if (b >= e) return base::ErrEOF();
  if (Error werr = WriteAll(w, chunk.subspan(b, e - b))) return werr;
  written += e - b;
  return nullptr;
}

// A chunk from chunkPool for the life of a scope, taken on first use.
class PooledChunk {
 public:
  ~PooledChunk() {
    if (!b_.empty()) chunkPool().Put(std::move(b_));
  }
  std::span<char> get() {
    if (b_.empty()) b_ = chunkPool().Get();
    return b_;
  }

 private:
  std::vector<char> b_;
};

}  // namespace

// Chunks are counted without rounding up by addition, which would overflow for lengths near the
// largest int64 (a peer's Content-Length may be one).
int64_t EncodeSize(int64_t fsize) {
  if (fsize <= 0) return fsize;
  int64_t chunks = fsize / chunkLen + (fsize % chunkLen != 0);
  if (fsize > std::numeric_limits<int64_t>::max() - 4 * chunks) return std::numeric_limits<int64_t>::max();
  return fsize + 4 * chunks;
}
int64_t DecodeSize(int64_t totalSize) {
  if (totalSize <= 0) return totalSize;
  return totalSize - 4 * (totalSize / BufSize + (totalSize % BufSize != 0));
}

uint32_t Checksum(std::span<const char> data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

IoResult ReadSize(base::Reader& r, std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    auto [m, err] = r.Read(buf.subspan(n));
    n += m;
    if (err) {
      if (err == base::ErrEOF() && n > 0) return {n, nullptr};
      return {n, err};
    }
  }
  return {n, nullptr};
}

const Error& ErrNilChunk() {
  static const Error e = base::NewError("nil chunk");
  return e;
}
const Error& ErrClosed() {
  static const Error e = base::NewError("has already been closed");
  return e;
}
const Error& SeekError() {
  static const Error e = base::NewError("seek whence not supported");
  return e;
}

// ---- pools

std::vector<char> Pool::Get() {
  {
    std::lock_guard g(mu_);
    countFn(&getCnt_);
    if (!idle_.empty()) {
      std::vector<char> b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  return std::vector<char>(bufSize_);
}

void Pool::Put(std::vector<char> b) {
  if (b.size() != bufSize_) return;
  std::lock_guard g(mu_);
  countFn(&putCnt_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(b));
}

Pool& chunkPool() {
  static Pool* p = new Pool(BufSize, 64);  // lives for the whole process
  return *p;
}

// ---- sequential encoder and decoder

namespace detail {

ChunkReader::ChunkReader(base::Reader& in, std::vector<char> chunk) : chunk_(std::move(chunk)), in_(&in) {
  chunk_.resize(BufSize);
  len_ = off_ = chunk_.size();
}

IoResult ChunkReader::handOut(std::span<char> b) {
  size_t n = std::min(b.size(), len_ - off_);
  if (n > 0) std::memcpy(b.data(), chunk_.data() + off_, n);  // an empty b may have no data()
  off_ += n;
  return {n, nullptr};
}

}  // namespace detail

IoResult SimpleEncoder::Read(std::span<char> b) {
  if (err_) return {0, err_};
  if (off_ == len_) {
    auto [n, err] = ReadSize(*in_, std::span<char>(chunk_).subspan(4));
    // What a failed fetch read is dropped, so the stream cannot go on after it.
    if (err) return fail(err);
    PutLE32(chunk_.data(), Checksum(std::span<const char>(chunk_.data() + 4, n)));
    len_ = n + 4;
    off_ = 0;
  }
  return handOut(b);
}

IoResult SimpleDecoder::Read(std::span<char> b) {
  if (err_) return {0, err_};
  if (off_ == len_ && b.size() >= static_cast<size_t>(chunkLen)) return readWhole(b);
  if (off_ == len_) {
    auto [n, err] = ReadSize(*in_, chunk_);
    if (!err && (n <= 4 || !PayloadOk(chunk_.data(), chunk_.data() + 4, n - 4))) err = Damaged();
    // A damaged or half-read chunk leaves the stream out of step for good.
    if (err) return fail(err);
    len_ = n;
    off_ = 4;
  }
  return handOut(b);
}

IoResult SimpleDecoder::readWhole(std::span<char> b) {
  // The next chunk fits the caller's buffer: its payload goes there directly.
  auto [h, err] = ReadSize(*in_, std::span<char>(chunk_.data(), 4));
  size_t n = 0;
  if (!err && h == 4) {
    IoResult r = ReadSize(*in_, b.first(chunkLen));
    n = r.n;
    err = r.err == base::ErrEOF() ? nullptr : r.err;
  }
  if (!err && (n == 0 || !PayloadOk(chunk_.data(), b.data(), n))) err = Damaged();
  if (err) return fail(err);
  return {n, nullptr};
}

// ---- encoding writer

EncodeWriter::EncodeWriter(base::Writer& w) : w_(&w), chunk_(chunkPool().Get()) {}

EncodeWriter::~EncodeWriter() {
  if (!chunk_.empty()) chunkPool().Put(std::move(chunk_));
}

Error EncodeWriter::writeChunk(size_t n) {
  PutLE32(chunk_.data(), Checksum(std::span<const char>(chunk_.data() + 4, n - 4)));
  return WriteAll(*w_, std::span<const char>(chunk_.data(), n));
}

IoResult EncodeWriter::Write(std::span<const char> p) {
  std::shared_lock g(lk_);
  if (chunk_.empty()) return {0, ErrNilChunk()};
  if (failed_) return {0, failed_};
  size_t offset = off_, pfrom = 0;
  size_t size = offset + p.size() - 4;  // the payload that would be pending
  while (size >= static_cast<size_t>(chunkLen)) {
    size_t n = BufSize - offset;
    // The CRC is taken from the caller's bytes before they are copied: the pass that fetches
    // them from memory is then the checksum's own, and the copy reads them from the cache.
    uint32_t crc = crc32_z(0, reinterpret_cast<const Bytef*>(chunk_.data() + 4), offset - 4);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(p.data() + pfrom), n);
    PutLE32(chunk_.data(), crc);
    std::memcpy(chunk_.data() + offset, p.data() + pfrom, n);
    if (Error err = WriteAll(*w_, chunk_)) {
      failed_ = err;
      return {pfrom, err};
    }
    offset = 4;
    pfrom += n;
    size -= chunkLen;
  }
  size_t rest = p.size() - pfrom;
  std::memcpy(chunk_.data() + offset, p.data() + pfrom, rest);
  off_ = offset + rest;
  return {p.size(), nullptr};
}

Error EncodeWriter::Close() {
  std::unique_lock g(lk_);
  if (chunk_.empty()) return ErrNilChunk();
  Error err = failed_;
  if (!err && off_ > 4) err = writeChunk(off_);
  off_ = 4;
  chunkPool().Put(std::move(chunk_));
  chunk_ = {};
  return err;
}

Error EncodeWriter::CloseWithError(const Error& err) {
  if (!err) return Close();
  std::unique_lock g(lk_);
  if (chunk_.empty()) return ErrNilChunk();
  off_ = 4;
  chunkPool().Put(std::move(chunk_));
  chunk_ = {};
  return err;
}

// ---- range decoding

Error DecodeRange(base::Writer& w, base::ReaderAt& in, std::span<char> chunk, int64_t from, int64_t to) {
  if (from >= to) return nullptr;
  if (from < 0) return base::Errno(EINVAL);
  PooledChunk pooled;
  if (chunk.empty()) {
    chunk = pooled.get();
  } else if (chunk.size() != static_cast<size_t>(BufSize)) {
    throw std::invalid_argument("crc32util.Decode failed: invalid len(chunk)");
  }
  int64_t fromIdx = from / chunkLen, fromOff = from % chunkLen;
  int64_t toIdx = to / chunkLen, toOff = to % chunkLen;
  size_t written = 0, n = 0;
  Error err;
  if (fromIdx == toIdx) {
    err = decodeAt(w, in, chunk, fromIdx, fromOff, toOff, written, n);
  } else {
    for (int64_t idx = fromIdx; idx < toIdx && !err; ++idx) {
      err = decodeAt(w, in, chunk, idx, idx == fromIdx ? fromOff : 0, chunkLen, written, n);
      if (!err && n < static_cast<size_t>(BufSize)) err = base::ErrEOF();  // the data ends here
    }
    if (!err && toOff > 0) err = decodeAt(w, in, chunk, toIdx, 0, toOff, written, n);
  }
  // The data may end inside the last chunk read without that chunk saying so.
  if (!err && written < static_cast<uint64_t>(to - from)) err = base::ErrEOF();
  return err;
}

// ---- random-access readers

IoResult CrcReader::ReadAt(std::span<char> p, int64_t off) {
  if (p.empty()) return {0, nullptr};
  if (off < 0) return {0, base::Errno(EINVAL)};
  // DecodeRange into p, with fewer copies: framed bytes in memory are checked where they are and
  // copied once; a chunk that p takes whole is read straight into p, its CRC landing on the 4
  // bytes before it, which are put back afterwards.
  const std::span<const char>* mem = framedMemory();
  base::ReaderAt* in = mem ? nullptr : framedAt();
  PooledChunk chunk;
  const int64_t size = static_cast<int64_t>(std::min<size_t>(p.size(), std::numeric_limits<int64_t>::max()));
  const int64_t end = off > std::numeric_limits<int64_t>::max() - size ? std::numeric_limits<int64_t>::max() : off + size;
  size_t pos = 0;
  for (int64_t idx = off / chunkLen; idx < kMaxChunks && idx * chunkLen < end; ++idx) {
    int64_t start = idx * chunkLen;
    int64_t ifrom = std::max<int64_t>(off - start, 0), ito = std::min<int64_t>(end - start, chunkLen);
    size_t n = 0;
    const char* c = nullptr;  // the checked chunk, when it is not in p already
    Error err;
    if (mem) {
      size_t at = static_cast<size_t>(idx) << chunkBits;
      n = at < mem->size() ? std::min<size_t>(BufSize, mem->size() - at) : 0;
      c = mem->data() + at;
      err = n == 0 ? base::ErrEOF() : checkChunk(c, n);
    } else if (ifrom == 0 && ito == chunkLen && pos >= 4) {
      char saved[4];
      std::memcpy(saved, p.data() + pos - 4, 4);
      err = readChunkAt(*in, idx, p.subspan(pos - 4, BufSize), n);
      std::memcpy(p.data() + pos - 4, saved, 4);
      if (!err) pos += n - 4;
    } else {
      c = chunk.get().data();
      err = readChunkAt(*in, idx, chunk.get(), n);
    }
    if (err == base::ErrEOF()) break;
    if (err) return {0, err};
    size_t b = static_cast<size_t>(ifrom) + 4, e = std::min(n, static_cast<size_t>(ito) + 4);
    if (c && b < e) {
      std::memcpy(p.data() + pos, c + b, e - b);
      pos += e - b;
    }
    if (n < static_cast<size_t>(BufSize)) break;  // the data ends in this chunk
  }
  return {pos, pos < p.size() ? base::ErrEOF() : nullptr};
}

IoResult CrcReader::Read(std::span<char> p) {
  if (!dec_) dec_ = std::make_unique<SimpleDecoder>(framedSeq());
  IoResult r = dec_->Read(p);
  if (!r.err) i_ += static_cast<int64_t>(r.n);
  return r;
}

base::Result<int64_t> CrcReader::Seek(int64_t offset, base::Whence whence) {
  int64_t abs;
  bool overflow = false;
  switch (whence) {
    case base::Whence::kStart: abs = offset; break;
    case base::Whence::kCurrent: overflow = __builtin_add_overflow(i_, offset, &abs); break;
    case base::Whence::kEnd: overflow = __builtin_add_overflow(dataLen_, offset, &abs); break;
    default: return {0, ErrInvalidWhence()};
  }
  if (overflow) return {0, offset < 0 ? ErrNegativePosition() : ErrPositionOutOfRange()};
  if (abs < 0) return {0, ErrNegativePosition()};
  // Chunks have a fixed framed size, so decoding starts at the chunk that holds the target. Past
  // the end, the source goes to the end of the data, where reads report end of stream.
  const int64_t at = std::max<int64_t>(0, std::min(abs, dataLen_));
  const int64_t idx = std::min(at / chunkLen, kMaxChunks);
  if (Error err = framedSeek(idx * BufSize)) return {offset, err};
  dec_ = std::make_unique<SimpleDecoder>(framedSeq());
  char scratch[16 * 1024];
  for (int64_t skip = at - idx * chunkLen; skip > 0;) {
    auto [n, err] = dec_->Read(std::span<char>(scratch, std::min<int64_t>(skip, sizeof scratch)));
    skip -= static_cast<int64_t>(n);
    if (err == base::ErrEOF()) break;
    if (err) return {offset, err};
  }
  i_ = abs;
  return abs;
}

CrcBytes::CrcBytes(std::span<const char> buf)
    : CrcReader(DecodeSize(static_cast<int64_t>(buf.size()))), mem_(buf) {}

IoResult CrcBytes::Mem::Read(std::span<char> p) {
  if (pos >= buf.size()) return {0, p.empty() ? nullptr : base::ErrEOF()};
  size_t n = std::min(p.size(), buf.size() - pos);
  std::memcpy(p.data(), buf.data() + pos, n);
  pos += n;
  return {n, nullptr};
}

Error CrcBytes::framedSeek(int64_t pos) {
  mem_.pos = static_cast<size_t>(std::min<int64_t>(pos, static_cast<int64_t>(mem_.buf.size())));
  return nullptr;
}

CrcFile::CrcFile(std::unique_ptr<File> file, int64_t dataLen) : CrcReader(dataLen), file_(std::move(file)) {}

base::Result<std::unique_ptr<CrcFile>> NewCrcFile(std::unique_ptr<File> file, int64_t dataLen) {
  if (!file) return base::Error(base::NewError("file is nil"));
  return std::make_unique<CrcFile>(std::move(file), dataLen);
}

}  // namespace vamu::crc32util
