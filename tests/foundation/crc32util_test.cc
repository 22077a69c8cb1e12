/*
 * Checks a checksummed stream format in which the data is cut into chunks of at most 65532 bytes
 * and each chunk is sent behind its own 4-byte CRC, 65536 bytes in total when full. Pseudo-random
 * text goes through the pull encoder, and its output then serves as the reference for the push
 * writer, the sequential decoder, the in-memory and file range readers, and the range copy. The
 * two range readers are driven through their common base so that one set of expectations covers
 * both. Other tests flip bits, cut tails or use extreme offsets to fix which error comes back and
 * how many bytes are delivered with it.
 */
#include "foundation/crc32util/crc32util.h"

#include "foundation/errors/errors.h"
#include "foundation/string_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vamu::crc32util {
namespace {

using base::ErrEOF;
using base::Error;
using base::IoResult;

// The generator is seeded, so the same n and seed give the same bytes on every run and a failing
// length can be reproduced.
std::string Plain(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using testing::StringReader;
using testing::StringWriter;

// The result is the reference that the other encoders and the decoders are held against. A read
// error is recorded as a test failure but does not stop the caller, which then works on whatever
// was read.
std::string EncodeAll(std::string_view plain) {
  StringReader in(plain);
  SimpleEncoder enc(in);
  auto [out, err] = base::ReadAll(enc);
  EXPECT_EQ(err, nullptr);
  return out;
}

// Returns the bytes decoded before a failure together with the error, so that callers can check
// how much of a damaged stream was still delivered.
base::Result<std::string> DecodeAll(std::string_view framed) {
  StringReader in(framed, 1000);  // small reads: chunks are gathered across them
  SimpleDecoder dec(in);
  return base::ReadAll(dec);
}

// Lengths at and around every chunk boundary of the first three chunks.
std::vector<size_t> BoundaryLengths() {
  std::vector<size_t> v = {0, 1, 2, 3, 4, 5};
  for (size_t k = 1; k <= 3; ++k) {
    // For k = 1 this adds 65530 to 65534. A negative d is applied in size_t arithmetic, where the
    // wrap-around still ends at the right value because k * chunkLen is larger than 2.
    for (int d = -2; d <= 2; ++d) v.push_back(k * chunkLen + d);
  }
  return v;
}

TEST(Crc32Util, SizeArithmetic) {
  // 65532 plain bytes fill one chunk exactly, 4 + 65532 = 65536. One byte more opens a second
  // chunk with a CRC of its own, so 65533 becomes 65533 + 8 = 65541.
  struct {
    int64_t plain, framed;
  } cases[] = {{0, 0},         {1, 5},           {65531, 65535},   {65532, 65536},
               {65533, 65541}, {100000, 100008}, {131064, 131072}, {131065, 131077}};
  for (auto c : cases) {
    EXPECT_EQ(EncodeSize(c.plain), c.framed) << c.plain;
    EXPECT_EQ(DecodeSize(c.framed), c.plain) << c.framed;
  }
  // Since 7 does not divide 65532, the samples fall at different distances from the chunk ends in
  // successive chunks.
  for (int64_t n = 0; n < 4 * chunkLen; n += 7) ASSERT_EQ(DecodeSize(EncodeSize(n)), n) << n;
  // Lengths from a peer may be anything that fits: no overflow at the ends of the range.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // kMax is 2^63 - 1, so kMax / BufSize is 2^47 - 1 full chunks with 65535 bytes over. That rest
  // is one more chunk, which is why 4 bytes are taken off 2^47 times.
  EXPECT_EQ(DecodeSize(kMax), kMax - 4 * (kMax / BufSize + 1));
  // The framed size would not fit in an int64_t, so the result stops at the maximum instead of
  // wrapping to a negative number.
  EXPECT_EQ(EncodeSize(kMax), kMax);
  EXPECT_EQ(EncodeSize(DecodeSize(kMax)), kMax);
  for (int64_t n : {int64_t{-1}, kMin}) {
    // Negative lengths pass through both functions unchanged, so a marker such as -1 survives the
    // conversion.
    EXPECT_EQ(EncodeSize(n), n);
    EXPECT_EQ(DecodeSize(n), n);
  }
}

TEST(Crc32Util, EncodersAgreeAndRoundTripAroundChunkBoundaries) {
  for (size_t n : BoundaryLengths()) {
    SCOPED_TRACE(n);
    std::string plain = Plain(n);
    std::string framed = EncodeAll(plain);
    // This has to be fatal: the layout loop below takes its chunk bounds from framed.size() and
    // uses them to index plain.
    ASSERT_EQ(static_cast<int64_t>(framed.size()), EncodeSize(n));
    // Layout: every chunk is a little-endian CRC then its payload.
    for (size_t at = 0, p = 0; at < framed.size(); at += BufSize, p += chunkLen) {
      size_t len = std::min<size_t>(BufSize, framed.size() - at);
      // Five is a CRC plus one payload byte. A chunk with an empty payload is never emitted, not
      // even when n is an exact multiple of chunkLen.
      ASSERT_GE(len, 5u);
      uint32_t crc = Checksum(std::span<const char>(plain.data() + p, len - 4));
      for (int i = 0; i < 4; ++i) ASSERT_EQ(static_cast<uint8_t>(framed[at + i]), (crc >> (8 * i)) & 0xff);
    }
    // The writer gives the same bytes whatever the sizes of the writes.
    for (size_t step : {size_t{1} + n / 3, size_t{chunkLen}, size_t{4000}}) {
      StringWriter dst;
      EncodeWriter w(dst);
      for (size_t i = 0; i < n; i += step) {
        std::string_view part = std::string_view(plain).substr(i, step);
        // The count is in plain bytes; the CRC bytes added on the way out are not part of it.
        ASSERT_EQ(w.Write(part).n, part.size());
      }
      // A last chunk that is only partly filled goes out here, so dst.out can be compared only
      // after the close.
      ASSERT_EQ(w.Close(), nullptr);
      EXPECT_EQ(dst.out, framed) << "step " << step;
    }
    auto [back, err] = DecodeAll(framed);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(back, plain);
  }
}

// No data means no chunk at all: the encoder reports the end on its first read, and the writer
// closes without touching its destination.
TEST(Crc32Util, EmptyStream) {
  StringReader in("");
  SimpleEncoder enc(in);
  char b[8];
  EXPECT_EQ(enc.Read(b).err, ErrEOF());
  StringWriter dst;
  EncodeWriter w(dst);
  EXPECT_EQ(w.Close(), nullptr);
  EXPECT_EQ(dst.calls, 0);
}

TEST(Crc32Util, WriterSendsAChunkTheMomentItFills) {
  StringWriter dst;
  EncodeWriter w(dst);
  std::string plain = Plain(chunkLen);
  ASSERT_EQ(w.Write(std::string_view(plain).substr(0, 100)).err, nullptr);
  EXPECT_EQ(dst.calls, 0);
  ASSERT_EQ(w.Write(std::string_view(plain).substr(100)).err, nullptr);  // exactly the room left
  // One call carries the whole chunk, CRC and payload together, so a destination never sees a
  // header on its own.
  EXPECT_EQ(dst.calls, 1);
  EXPECT_EQ(dst.out.size(), static_cast<size_t>(BufSize));
  ASSERT_EQ(w.Close(), nullptr);
  EXPECT_EQ(dst.calls, 1);  // nothing was pending
  EXPECT_EQ(dst.out, EncodeAll(plain));
}

TEST(Crc32Util, WriterAfterCloseAndFailures) {
  {
    StringWriter dst;
    EncodeWriter w(dst);
    ASSERT_EQ(w.Close(), nullptr);
    // The first Close ends the writer for good. A further Close or Write gets this error and is
    // not quietly ignored.
    EXPECT_EQ(w.Close(), ErrNilChunk());
    EXPECT_EQ(w.Write(std::string_view("x")).err, ErrNilChunk());
    EXPECT_EQ(ErrNilChunk()->text(), "nil chunk");
  }
  {
    // A failed destination write sticks: the stream cannot be completed any more.
    StringWriter dst;
    // One destination write succeeds and the next one fails, so out of three chunks exactly one
    // arrives.
    dst.failAfter = 1;
    EncodeWriter w(dst);
    std::string plain = Plain(3 * chunkLen);
    IoResult r = w.Write(plain);
    EXPECT_EQ(ErrText(r.err), "disk full");
    EXPECT_EQ(r.n, static_cast<size_t>(chunkLen));  // what reached the destination
    EXPECT_EQ(ErrText(w.Write(std::string_view("more")).err), "disk full");
    // The first Close still reports the write failure, so a caller that checks only Close learns
    // of it. After that the writer counts as closed and answers with ErrNilChunk.
    EXPECT_EQ(ErrText(w.Close()), "disk full");
    EXPECT_EQ(dst.out.size(), static_cast<size_t>(BufSize));
    EXPECT_EQ(w.Close(), ErrNilChunk());
  }
  {
    // Giving up with an error drops what is pending and says so.
    StringWriter dst;
    EncodeWriter w(dst);
    ASSERT_EQ(w.Write(std::string_view("partial")).err, nullptr);
    Error why = base::NewError("source failed");
    // The very same error object comes back, and the seven pending bytes are never framed or sent.
    EXPECT_EQ(w.CloseWithError(why), why);
    EXPECT_EQ(dst.calls, 0);
    EXPECT_EQ(w.Close(), ErrNilChunk());
  }
  {
    StringWriter dst;
    EncodeWriter w(dst);
    ASSERT_EQ(w.Write(std::string_view("whole")).err, nullptr);
    // Without an error this is an ordinary Close: the pending chunk is flushed, and the output
    // decodes completely.
    EXPECT_EQ(w.CloseWithError(nullptr), nullptr);
    EXPECT_EQ(DecodeAll(dst.out).value, "whole");
  }
}

// Declared ahead because the definition needs the file class further down. dataLen is the plain
// length, not the framed one.
std::unique_ptr<CrcFile> FramedFile(const std::string& framed, int64_t dataLen);

TEST(Crc32Util, FlippedBitFailsOnlyItsChunk) {
  std::string plain = Plain(3 * chunkLen + 10);
  std::string framed = EncodeAll(plain);
  // Offset 65536 skips chunk 0 and 4 skips the CRC of chunk 1, so the flipped bit sits in payload
  // byte 1234 of chunk 1.
  framed[BufSize + 4 + 1234] ^= 0x10;  // chunk 1

  auto [got, err] = DecodeAll(framed);
  EXPECT_EQ(ErrText(err), "unmatched checksum");
  // Chunk 0 is delivered in full, and nothing of the damaged chunk gets out.
  EXPECT_EQ(got, plain.substr(0, chunkLen));

  CrcBytes mem(framed);
  auto file = FramedFile(framed, DecodeSize(framed.size()));
  // Success depends on which chunks a range touches. Reading 2 bytes at chunkLen - 1 takes the
  // last byte of chunk 0 and the first of chunk 1, so it fails, while a range that starts at chunk
  // 2 does not notice the damage.
  struct {
    int64_t off, len;
    bool ok;
  } cases[] = {{0, chunkLen, true},
               {2 * chunkLen, chunkLen + 10, true},
               {chunkLen - 1, 2, false},
               {chunkLen + 5, 1, false},
               {0, 3 * chunkLen, false},
               {1, 3 * chunkLen, false}};
  for (auto c : cases) {
    // The casts give both elements one type, without which the braced list could not be deduced.
    for (CrcReader* r : {static_cast<CrcReader*>(&mem), static_cast<CrcReader*>(file.get())}) {
      std::string buf(c.len, '\0');
      IoResult res = r->ReadAt(buf, c.off);
      if (c.ok) {
        EXPECT_EQ(res.err, nullptr) << c.off;
        EXPECT_EQ(buf, plain.substr(c.off, c.len));
      } else {
        EXPECT_EQ(ErrText(res.err), "unmatched checksum") << c.off;
        // The count is zero even for the range from 0 to 3 * chunkLen, where chunk 0 was intact: a
        // range read that fails its checksum reports no partial success.
        EXPECT_EQ(res.n, 0u);
      }
    }
  }
}

TEST(Crc32Util, TruncatedTail) {
  std::string plain = Plain(chunkLen + 100);
  std::string framed = EncodeAll(plain);
  // Up to 4 bytes are left after the full chunk, at most a CRC and no payload. The sequential
  // decoder calls this a checksum mismatch, while the range readers report an unexpected end.
  for (size_t tail : {1, 2, 4}) {
    SCOPED_TRACE(tail);
    std::string cut = framed.substr(0, BufSize + tail);
    EXPECT_EQ(ErrText(DecodeAll(cut).err), "unmatched checksum");
    CrcBytes mem(cut);
    // The declared length promises one byte in chunk 1, which the cut file cannot supply.
    auto file = FramedFile(cut, chunkLen + 1);
    for (CrcReader* r : {static_cast<CrcReader*>(&mem), static_cast<CrcReader*>(file.get())}) {
      char b[10];
      IoResult res = r->ReadAt(b, chunkLen);
      EXPECT_EQ(ErrText(res.err), "unexpected EOF");
      EXPECT_NE(errors::Detail(res.err).find("n:" + std::to_string(tail)), std::string::npos)
          << errors::Detail(res.err);
      std::string whole(chunkLen + 1, '\0');
      // Starting in the intact chunk 0 does not help, because the range still ends in the
      // truncated one.
      EXPECT_EQ(ErrText(r->ReadAt(whole, 0).err), "unexpected EOF");
    }
  }
  // Cut inside the payload of the last chunk: its CRC no longer matches.
  std::string cut = framed.substr(0, framed.size() - 1);
  EXPECT_EQ(ErrText(DecodeAll(cut).err), "unmatched checksum");
}

TEST(Crc32Util, DecodeRangeChecksItsChunkArgument) {
  struct FramedAt : base::ReaderAt {
    IoResult ReadAt(std::span<char> p, int64_t off) override {
      // Comparing off with the size first keeps the unsigned subtraction from wrapping when the
      // offset lies past the end.
      size_t n = off < static_cast<int64_t>(framed.size()) ? std::min(p.size(), framed.size() - off) : 0;
      std::copy_n(framed.data() + off, n, p.data());
      return {n, n < p.size() ? ErrEOF() : nullptr};
    }
    std::string framed = EncodeAll("abc");
  } src;
  StringWriter dst;
  std::vector<char> small(100);
  // A scratch buffer that is supplied must be able to hold a framed chunk. A short one is a caller
  // mistake and throws, whereas an empty one is accepted below.
  EXPECT_THROW(DecodeRange(dst, src, small, 0, 1), std::invalid_argument);
  std::vector<char> chunk(BufSize);
  // The range is half open in plain offsets: 1 to 3 of "abc" is "bc".
  EXPECT_EQ(DecodeRange(dst, src, chunk, 1, 3), nullptr);
  EXPECT_EQ(dst.out, "bc");
  EXPECT_EQ(DecodeRange(dst, src, {}, 2, 9), ErrEOF());  // writes what exists
  EXPECT_EQ(dst.out, "bcc");
  // An empty range at the very end asks for nothing, so it succeeds where the longer range above
  // reported the end.
  EXPECT_EQ(DecodeRange(dst, src, {}, 3, 3), nullptr);
}

// A file on a descriptor; ReadAt is a positioned read, safe from several threads.
class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    // Close sets fd_ to -1, so a descriptor that was closed explicitly is not closed a second time
    // here, when its number may already belong to another file.
    if (fd_ >= 0) ::close(fd_);
  }
  IoResult Read(std::span<char> p) override {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n < 0) return {0, base::Errno(errno)};
    // read also returns 0 for an empty buffer, so only a non-empty request may take 0 as the end
    // of the file.
    if (n == 0 && !p.empty()) return {0, ErrEOF()};
    return {static_cast<size_t>(n), nullptr};
  }
  IoResult ReadAt(std::span<char> p, int64_t off) override {
    size_t done = 0;
    // pread may return fewer bytes than asked for. The loop goes on until p is full, so a short
    // count always comes with an error or ErrEOF.
    while (done < p.size()) {
      ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, off + done);
      if (n < 0) return {done, base::Errno(errno)};
      if (n == 0) return {done, ErrEOF()};
      done += n;
    }
    return {done, nullptr};
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence whence) override {
    // The cast relies on base::Whence using the same numbers as SEEK_SET, SEEK_CUR and SEEK_END.
    off_t r = ::lseek(fd_, off, static_cast<int>(whence));
    if (r < 0) return base::Error(base::Errno(errno));
    return static_cast<int64_t>(r);
  }
  Error Close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? nullptr : base::Errno(errno);
  }

 private:
  int fd_;
};

// The framed bytes in an unlinked temporary file.
std::unique_ptr<PosixFile> TempFile(const std::string& framed) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/crc32util-test-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::unlink(path);
  // Writing leaves the file offset at the end, hence the seek back to 0 before the file is handed
  // on.
  EXPECT_EQ(::write(fd, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  ::lseek(fd, 0, SEEK_SET);
  // The descriptor is owned from here on. As the name is already unlinked, closing it also
  // releases the storage.
  return std::make_unique<PosixFile>(fd);
}

std::unique_ptr<CrcFile> FramedFile(const std::string& framed, int64_t dataLen) {
  auto [f, err] = NewCrcFile(TempFile(framed), dataLen);
  EXPECT_EQ(err, nullptr);
  // f is a structured binding, which a return statement does not move by itself, and a unique_ptr
  // cannot be copied.
  return std::move(f);
}

TEST(Crc32Util, RangeReadsAtEveryOffsetClass) {
  const int64_t L = 3 * chunkLen + 777;
  std::string plain = Plain(L);
  std::string framed = EncodeAll(plain);
  CrcBytes mem(framed);
  auto file = FramedFile(framed, L);
  ASSERT_EQ(mem.Len(), L);
  ASSERT_EQ(file->Len(), L);
  const int64_t offsets[] = {0, 1, chunkLen - 1, chunkLen, chunkLen + 1, 2 * chunkLen + 3, L - 1, L, L + 1};
  const int64_t lengths[] = {0, 1, 4, chunkLen - 1, chunkLen, chunkLen + 1, 2 * chunkLen + 5, L + 10};
  for (CrcReader* r : {static_cast<CrcReader*>(&mem), static_cast<CrcReader*>(file.get())}) {
    for (int64_t off : offsets) {
      for (int64_t len : lengths) {
        SCOPED_TRACE(::testing::Message() << "off " << off << " len " << len);
        std::string buf(len, '\0');
        IoResult res = r->ReadAt(buf, off);
        // At off = L + 1 the difference is -1, so the outer max is needed to expect 0 bytes.
        int64_t want = std::max<int64_t>(0, std::min(len, L - off));
        ASSERT_EQ(static_cast<int64_t>(res.n), want);
        // ErrEOF comes with any short read, even one that delivered bytes. A zero-length read is
        // never short and succeeds even past the end.
        EXPECT_EQ(res.err, want < len ? ErrEOF() : nullptr);
        // substr throws when its start is greater than the size, so the offset is capped at L.
        EXPECT_EQ(buf.substr(0, want), plain.substr(std::min(off, L), want));
      }
    }
  }
}

TEST(Crc32Util, SequentialReadAndSeek) {
  const int64_t L = 2 * chunkLen + 50;
  std::string plain = Plain(L);
  std::string framed = EncodeAll(plain);
  CrcBytes mem(framed);
  auto file = FramedFile(framed, L);
  for (CrcReader* r : {static_cast<CrcReader*>(&mem), static_cast<CrcReader*>(file.get())}) {
    EXPECT_EQ(base::ReadAll(*r).value, plain);
    EXPECT_EQ(r->Seek(0, base::Whence::kEnd).value, L);
    auto neg = r->Seek(-1, base::Whence::kStart);
    EXPECT_NE(ErrText(neg.err).find("negative position"), std::string::npos);
    auto bad = r->Seek(0, static_cast<base::Whence>(3));
    EXPECT_NE(ErrText(bad.err).find("invalid whence"), std::string::npos);

    for (int64_t pos : {int64_t{0}, int64_t{7}, chunkLen, chunkLen + 1, L - 1}) {
      ASSERT_EQ(r->Seek(pos, base::Whence::kStart).value, pos);
      char b[10];
      IoResult res = r->Read(b);
      ASSERT_EQ(res.err, nullptr);
      // Only the first res.n bytes are compared, since a read may return fewer than the 10 asked
      // for; at L - 1 just one byte is left.
      EXPECT_EQ(std::string(b, res.n), plain.substr(pos, res.n)) << pos;
      // From the current position.
      ASSERT_EQ(r->Seek(1, base::Whence::kCurrent).value, pos + static_cast<int64_t>(res.n) + 1);
    }
    // Seeking past the end is allowed, and the following Read is what reports it.
    ASSERT_EQ(r->Seek(L + 100, base::Whence::kStart).value, L + 100);
    char b[4];
    EXPECT_EQ(r->Read(b).err, ErrEOF());
  }
  EXPECT_EQ(file->Close(), nullptr);
  EXPECT_EQ(NewCrcFile(nullptr, 0).err->text(), "file is nil");
}

TEST(Crc32Util, CrcFileReadAtFromSeveralThreads) {
  const int64_t L = 5 * chunkLen + 3;
  std::string plain = Plain(L, 7);
  auto file = FramedFile(EncodeAll(plain), L);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator, seeded with its number, so the offsets are repeatable
      // and no generator state is shared.
      std::mt19937 rng(t);
      for (int i = 0; i < 200; ++i) {
        // The length goes up to 131064, two chunks' worth, so a range can touch three chunks. As
        // off stays below L, at least one byte is expected.
        int64_t off = rng() % L, len = 1 + rng() % (2 * chunkLen);
        std::string buf(len, '\0');
        IoResult res = file->ReadAt(buf, off);
        int64_t want = std::min(len, L - off);
        if (static_cast<int64_t>(res.n) != want || buf.compare(0, want, plain, off, want) != 0) ++bad;
      }
    });
  }
  // The threads use file, plain and bad by reference, so they must finish before the count is read
  // and the locals are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Crc32Util, ExtremeOffsetsReportEndOrError) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t L = chunkLen + 10;
  std::string plain = Plain(L);
  std::string framed = EncodeAll(plain);
  CrcBytes mem(framed);
  auto file = FramedFile(framed, L);
  for (CrcReader* r : {static_cast<CrcReader*>(&mem), static_cast<CrcReader*>(file.get())}) {
    // Taking kMax / chunkLen as a chunk number and multiplying it by BufSize would exceed int64_t,
    // whereas kMax / BufSize is the last chunk number whose framed start still fits. The offsets
    // therefore lie on both sides of the overflow.
    for (int64_t off : {kMax, kMax - 1, kMax - 100, kMax / chunkLen * chunkLen, kMax / BufSize * chunkLen}) {
      std::string buf(200, '\0');
      IoResult res = r->ReadAt(buf, off);
      EXPECT_EQ(res.n, 0u) << off;
      EXPECT_EQ(res.err, ErrEOF()) << off;
    }
    EXPECT_EQ(r->Seek(kMax, base::Whence::kStart).value, kMax);
    char b[4];
    EXPECT_EQ(r->Read(b).err, ErrEOF());
    // The position is still kMax, because a Read at the end does not move it, so one step further
    // cannot be represented.
    EXPECT_EQ(ErrText(r->Seek(1, base::Whence::kCurrent).err), "crc32util.Reader.Seek: position out of range");
    EXPECT_EQ(ErrText(r->Seek(kMax, base::Whence::kEnd).err), "crc32util.Reader.Seek: position out of range");
    ASSERT_EQ(r->Seek(-3, base::Whence::kEnd).value, L - 3);
    EXPECT_EQ(ErrText(r->Seek(std::numeric_limits<int64_t>::min(), base::Whence::kCurrent).err),
              "crc32util.Reader.Seek: negative position");
    // The refused seek left the position at L - 3, so the last three bytes are what comes back.
    IoResult tail = r->Read(b);
    EXPECT_EQ(std::string(b, tail.n), plain.substr(L - 3));
  }
  // Ranges near the largest offset hold nothing; a range up to it holds all there is.
  auto src = TempFile(framed);
  for (auto [from, to] : {std::pair{kMax - 10, kMax}, std::pair{kMax - 1, kMax}, std::pair{L + 1, kMax}}) {
    StringWriter dst;
    EXPECT_EQ(DecodeRange(dst, *src, {}, from, to), ErrEOF()) << from;
    EXPECT_EQ(dst.out, "");
  }
  StringWriter all;
  // The text is written in full first; ErrEOF then says that the range reached beyond it.
  EXPECT_EQ(DecodeRange(all, *src, {}, 0, kMax), ErrEOF());
  EXPECT_EQ(all.out, plain);
}

}  // namespace
}  // namespace vamu::crc32util
