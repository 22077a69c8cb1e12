// CRC32-framed streams: a byte stream cut into chunks of at most 64 KiB, each led by the CRC-32
// (IEEE) of its payload, little-endian. Every chunk but the last is BufSize bytes (4 + chunkLen
// payload bytes); an empty stream frames to nothing. The format has no header or length field.
//
//   EncodeSize / DecodeSize     plain <-> framed lengths
//   SimpleEncoder               a reader that frames what it reads from another reader
//   SimpleDecoder               a reader that checks and unframes a framed reader
//   EncodeWriter                a writer that frames what it is given into another writer
//   DecodeRange                 writes plain bytes [from, to) of framed data read at offsets
//   CrcBytes / CrcFile          random-access readers of framed data in memory / in a file
//
// Damage is reported as an error-info whose text is "unmatched checksum". Encoders, decoders and
// the sequential Read/Seek of CrcBytes and CrcFile belong to one thread at a time; ReadAt of
// CrcBytes and CrcFile may be called from any number of threads at once (CrcFile needs a file
// whose ReadAt is itself safe for that). EncodeWriter::Close may race with a Write in progress.
// The pools are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "foundation/errors/table.h"

namespace vamu::crc32util {

constexpr int chunkBits = 16;
constexpr int64_t BufSize = int64_t{1} << chunkBits;  // one framed chunk
constexpr int64_t chunkLen = BufSize - 4;               // the payload of a full chunk

// Framed length of fsize plain bytes, and plain length of totalSize framed bytes. A negative
// length (unknown) is returned as it is; a framed length past the largest int64 is given as the
// largest int64.
int64_t EncodeSize(int64_t fsize);
int64_t DecodeSize(int64_t totalSize);

// The CRC-32 (IEEE) of data.
uint32_t Checksum(std::span<const char> data);

// Fills buf from r until it is full or a read fails. End of stream after at least one byte is
// reported as success with the count; with nothing read it comes back as ErrEOF().
base::IoResult ReadSize(base::Reader& r, std::span<char> buf);

// Errors of the format; compared by identity.
inline const base::Error& ErrUnmatchedChecksum() { return liberrors::ErrUnmatchedChecksum(); }
const base::Error& ErrNilChunk();  // "nil chunk": the writer has been closed
const base::Error& ErrClosed();    // "has already been closed"
const base::Error& SeekError();    // "seek whence not supported"

// A pool of byte buffers of bufSize bytes. Get gives an idle one or a new one; Put gives one
// back (a buffer of another size is dropped). At most maxIdle buffers are kept.
class Pool {
 public:
  Pool(size_t bufSize, size_t maxIdle) : bufSize_(bufSize), maxIdle_(maxIdle) {}
  std::vector<char> Get();
  void Put(std::vector<char> b);
  int64_t getCnt() const { return getCnt_; }
  int64_t putCnt() const { return putCnt_; }

 private:
  // Counting hook: does nothing, so the counters stay 0.
  static void countFn(int64_t*) {}

  size_t bufSize_, maxIdle_;
  std::mutex mu_;
  std::vector<std::vector<char>> idle_;
  int64_t getCnt_ = 0, putCnt_ = 0;
};

// The pool of BufSize-byte chunks shared by writers and range reads.
Pool& chunkPool();

namespace detail {
// A reader that hands out a chunk buffer filled from another reader; an error from that reader
// ends the stream and is returned by every later Read.
class ChunkReader : public base::Reader {
 protected:
  ChunkReader(base::Reader& in, std::vector<char> chunk);
  // Copies what is left of the current chunk from off_.
  base::IoResult handOut(std::span<char> b);
  base::IoResult fail(base::Error err) {
    err_ = err;
    return {0, std::move(err)};
  }

  std::vector<char> chunk_;
  size_t len_;  // length of the current framed chunk
  base::Reader* in_;
  size_t off_;  // hand-out position in the current chunk
  base::Error err_;
};
}  // namespace detail

// A reader that frames what it reads from in. Does not own in. chunk, when given, is reused as
// the chunk buffer. An error from in ends the stream: it is returned by every later Read.
class SimpleEncoder : public detail::ChunkReader {
 public:
  explicit SimpleEncoder(base::Reader& in, std::vector<char> chunk = {}) : ChunkReader(in, std::move(chunk)) {}
  base::IoResult Read(std::span<char> b) override;
};

// A reader that unframes in, checking every chunk. Does not own in. A chunk shorter than 5 bytes
// or with a wrong CRC gives an error-info whose text is "unmatched checksum"; that error, and
// any error from in, ends the stream and is returned by every later Read.
class SimpleDecoder : public detail::ChunkReader {
 public:
  explicit SimpleDecoder(base::Reader& in, std::vector<char> chunk = {}) : ChunkReader(in, std::move(chunk)) {}
  base::IoResult Read(std::span<char> b) override;

 private:
  base::IoResult readWhole(std::span<char> b);
};

inline std::unique_ptr<SimpleEncoder> NewSimpleEncoder(base::Reader& in, std::vector<char> chunk = {}) {
  return std::make_unique<SimpleEncoder>(in, std::move(chunk));
}
inline std::unique_ptr<SimpleDecoder> NewSimpleDecoder(base::Reader& in, std::vector<char> chunk = {}) {
  return std::make_unique<SimpleDecoder>(in, std::move(chunk));
}

// A writer that frames what it is given into w. A chunk goes to w the moment it fills; Close
// writes the last, partial chunk and gives the chunk back to chunkPool. Close never closes w.
// Does not own w.
//
// A failed write to w leaves the framed output short by an unknown amount, so the writer keeps
// that error: later Write and Close calls return it, and Close writes nothing more.
class EncodeWriter : public base::WriteCloser {
 public:
  explicit EncodeWriter(base::Writer& w);
  ~EncodeWriter() override;
  EncodeWriter(const EncodeWriter&) = delete;
  EncodeWriter& operator=(const EncodeWriter&) = delete;

  // Takes all of p or reports an error; the count is then the part of p that reached w.
  base::IoResult Write(std::span<const char> p) override;
  // Writes what is pending. ErrNilChunk when already closed.
  base::Error Close() override;
  // With no error, Close. With an error the producer gave up: the pending bytes are dropped,
  // the writer is closed, and err is returned so that the abandoned stream is never taken for
  // a complete one.
  base::Error CloseWithError(const base::Error& err);

 private:
  base::Error writeChunk(size_t n);

  base::Writer* w_;
  std::vector<char> chunk_;  // empty once closed
  size_t off_ = 4;           // fill position; 4 means no payload pending
  base::Error failed_;       // the first failed write to w_
  std::shared_mutex lk_;
};

inline std::unique_ptr<EncodeWriter> NewEncodeWriteCloser(base::Writer& w) {
  return std::make_unique<EncodeWriter>(w);
}

// Writes the plain bytes [from, to) of the framed data in to w, reading and checking every chunk
// that the range touches (one positioned read each). When the data ends before to, what exists
// is written and the result is ErrEOF(). A damaged chunk gives an error-info "unmatched
// checksum", a chunk of 1 to 4 bytes one of "unexpected EOF". chunk is scratch space of exactly
// BufSize bytes, or empty to use chunkPool; any other length is a programming error
// (std::invalid_argument).
base::Error DecodeRange(base::Writer& w, base::ReaderAt& in, std::span<char> chunk, int64_t from,
                        int64_t to);

// A framed source that can be read in sequence, read at offsets, positioned and closed: a file
// for CrcFile, and the shape of CrcBytes and CrcFile themselves.
class File : public base::Reader, public base::ReaderAt, public base::Seeker, public base::Closer {};

// Random access to plain bytes of framed data, shared by CrcBytes and CrcFile.
class CrcReader : public File {
 public:
  // Decodes exactly the chunks under [off, off + len(p)); keeps no state in the reader, so any
  // number of threads may call it at once. Fewer bytes than asked come with ErrEOF().
  base::IoResult ReadAt(std::span<char> p, int64_t off) override;
  // Sequential reading and positioning in plain bytes; one thread at a time. A position past
  // the end is allowed, and reads there report end of stream; one past the largest int64 is
  // "position out of range".
  base::IoResult Read(std::span<char> p) override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  int64_t Len() const { return dataLen_; }

 protected:
  explicit CrcReader(int64_t dataLen) : dataLen_(dataLen) {}
  // The framed source read at offsets, when it is not in memory.
  virtual base::ReaderAt* framedAt() { return nullptr; }
  // The framed source read in sequence, from where it stands.
  virtual base::Reader& framedSeq() = 0;
  // Moves the sequential framed source to framed offset pos.
  virtual base::Error framedSeek(int64_t pos) = 0;
  // The framed bytes when they are in memory, else null.
  virtual const std::span<const char>* framedMemory() const { return nullptr; }

 private:
  int64_t dataLen_;
  std::unique_ptr<SimpleDecoder> dec_;
  int64_t i_ = 0;  // sequential position in plain bytes
};

// Framed bytes in memory. Does not own them: they must outlive the reader and stay unchanged.
class CrcBytes : public CrcReader {
 public:
  explicit CrcBytes(std::span<const char> buf);
  base::Error Close() override { return nullptr; }

 private:
  struct Mem : base::Reader {
    explicit Mem(std::span<const char> b) : buf(b) {}
    base::IoResult Read(std::span<char> p) override;
    std::span<const char> buf;
    size_t pos = 0;
  };
  base::Reader& framedSeq() override { return mem_; }
  base::Error framedSeek(int64_t pos) override;
  const std::span<const char>* framedMemory() const override { return &mem_.buf; }

  Mem mem_;
};

inline std::unique_ptr<CrcBytes> NewCrcBytes(std::span<const char> buf) {
  return std::make_unique<CrcBytes>(buf);
}

// Framed bytes in a file, which the reader owns and closes. The first Read reads from the
// file's current position.
class CrcFile : public CrcReader {
 public:
  CrcFile(std::unique_ptr<File> file, int64_t dataLen);
  base::Error Close() override { return file_->Close(); }

 private:
  base::ReaderAt* framedAt() override { return file_.get(); }
  base::Reader& framedSeq() override { return *file_; }
  base::Error framedSeek(int64_t pos) override { return file_->Seek(pos, base::Whence::kStart).err; }

  std::unique_ptr<File> file_;
};

// "file is nil" when file is null.
base::Result<std::unique_ptr<CrcFile>> NewCrcFile(std::unique_ptr<File> file, int64_t dataLen);

}  // namespace vamu::crc32util
