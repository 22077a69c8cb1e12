/*
 * Checks how a stream of known or unknown length becomes a readable file object, held in a pooled
 * buffer or in a temporary file, plain or framed. The lower layers come first: choosing and
 * recycling buffers, the copy loop and temporary file creation; the ReadStream tests then combine
 * them. Buffer pools and their idle-byte count are shared by the whole process, so tests compare
 * differences in that count and put back any limit they change.
 */
#include "storage/readstream/readstream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <random>
#include <regex>

#include "foundation/log/log.h"
#include "storage/bufpool/bufpool.h"
#include "storage/ioutil/tempfile.h"
#include "storage/vectors.h"
#include "storage/stream/stream_util.h"

namespace vamu::uputil {
namespace {

using streamtest::ScratchDir;
using streamtest::Span;
using streamtest::StringSource;

constexpr int64_t MiB = 1 << 20;

// A length gets the smallest slot that holds it: 16 MiB + 1 moves up to 32 MiB and 32 MiB + 1 to
// 48 MiB. Lengths of zero or less, or above 1 GiB, get no pool at all.
TEST(BufPoolTest, SlotChoice) {
  struct Case {
    int64_t contentLength, slot;  // slot 0: none
  } cases[] = {{1, MiB},
               {MiB, MiB},
               {MiB + 1, 2 * MiB},
               {16 * MiB, 16 * MiB},
               {16 * MiB + 1, 32 * MiB},
               {32 * MiB, 32 * MiB},
               {32 * MiB + 1, 48 * MiB},
               {1024 * MiB, 1024 * MiB},
               {1024 * MiB + 1, 0},
               {0, 0},
               {-1, 0}};
  auto& bp = bufpool::BufPool();
  EXPECT_EQ(bp.slots().size(), 68u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentLength);
    int64_t slot = 0;
    auto* pool = bp.Get(c.contentLength, &slot);
    EXPECT_EQ(pool != nullptr, c.slot != 0);
    if (pool) {
      EXPECT_EQ(slot, c.slot);
    }
  }
  // A new buffer holds the framed form of its slot's size.
  bufpool::Buffer b1 = bp.Get(MiB)->Get();
  // Framing needs room beyond the data: 1048576 + 68 here, 1028 extra bytes for 16 MiB and 2052
  // for 32 MiB.
  EXPECT_EQ(b1.capacity(), 1048644u);
  bufpool::Buffer b16 = bp.Get(16 * MiB)->Get();
  EXPECT_EQ(b16.capacity(), 16778244u);
  bufpool::Buffer b32 = bp.Get(32 * MiB)->Get();
  EXPECT_EQ(b32.capacity(), 33556484u);
}

TEST(BufPoolTest, LargePoolHandsOutOldestFirstCollectsOldestAndIdleMemoryIsCapped) {
  bufpool::LargePool pool(1000);
  // Both are taken before either goes back, so they are distinct buffers and the address saved
  // below identifies a.
  bufpool::Buffer a = pool.Get(), b = pool.Get();
  const char* pa = a.data();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  EXPECT_EQ(pool.Idle(), 2u);
  bufpool::Buffer first = pool.Get();
  EXPECT_EQ(first.data(), pa);
  pool.Put(std::move(first));  // now b, a
  EXPECT_TRUE(pool.Collect());  // drops b, the oldest
  // This buffer is not put back, which leaves the pool empty and makes the next Collect return
  // false.
  EXPECT_EQ(pool.Get().data(), pa);
  EXPECT_FALSE(pool.Collect());

  const int64_t saved = bufpool::MaxIdleBytes();
  // The limit is set relative to what is already idle in the process. With 1500 bytes of room, the
  // first 1000-byte buffer is kept and the second would bring the total to 2000.
  bufpool::SetMaxIdleBytes(bufpool::IdleBytes() + 1500);
  bufpool::ObjectPool op(1000);
  op.Put(bufpool::Buffer(1000));
  op.Put(bufpool::Buffer(1000));  // beyond the cap: freed
  // Restored because the limit is process-wide; a later test expects a buffer of over 4 MiB to be
  // kept when it is given back.
  bufpool::SetMaxIdleBytes(saved);
  bufpool::Buffer x = op.Get(), y = op.Get();
  EXPECT_EQ(x.size(), 0u);
  EXPECT_NE(x.data(), nullptr);
  EXPECT_NE(x.data(), y.data());
}

// A writer that keeps what it is given, failing once it holds `failAfter` bytes.
struct SinkWriter : base::Writer {
  std::string got;
  size_t failAfter = SIZE_MAX;
  base::IoResult Write(std::span<const char> p) override {
    // Tested before appending, so a write that crosses the limit is still taken whole and the next
    // one fails.
    if (got.size() >= failAfter) return {0, base::NewError("disk full")};
    got.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
};

struct NothingReader : base::Reader {
  base::IoResult Read(std::span<char>) override { return {0, nullptr}; }
};

TEST(CopyBufferTest, CopiesToTheEndAndStopsAtErrors) {
  std::string data = testvec::Pattern(300000);
  for (std::optional<int64_t> size : {std::optional<int64_t>(), std::optional<int64_t>(5),
                                      std::optional<int64_t>(65535), std::optional<int64_t>(65536)}) {
    StringSource src(data, 40000);
    SinkWriter w;
    auto [n, err] = bufpool::CopyBuffer(w, src, size);  // the declared size never stops the copy
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(n, 300000);
    EXPECT_EQ(w.got, data);
  }
  StringSource bad(data, 40000);
  auto boom = base::NewError("boom");
  // The count returned with the error must cover exactly the 100000 bytes delivered before it.
  bad.FailAt(100000, boom);
  SinkWriter w;
  auto r = bufpool::CopyBuffer(w, bad, std::nullopt);
  EXPECT_EQ(r.err, boom);
  EXPECT_EQ(r.value, 100000);

  StringSource src(data);
  SinkWriter full;
  // The first write is accepted and passes the limit, so the error appears only if the copy goes
  // on to a second write.
  full.failAfter = 1;
  EXPECT_EQ(bufpool::CopyBuffer(full, src, std::nullopt).err->text(), "disk full");

  NothingReader nothing;
  // A reader giving neither bytes nor an error would keep a naive loop running forever; the copy
  // must give up instead.
  EXPECT_EQ(bufpool::CopyBuffer(w, nothing, std::nullopt).err, base::ErrNoProgress());
}

TEST(TempFileTest, ExclusiveMode0600AndNamedDirPrefixDigitsSuffix) {
  ScratchDir dir;
  // The directory ends in a slash on purpose: the pattern below allows just one between directory
  // and prefix.
  auto [f, err] = ioutil::TempFile(dir.path() + "/", "pre-", ".tmp");
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(std::regex_match(f->Name(), std::regex(dir.path() + "/pre-[0-9]{9}\\.tmp")));
  struct stat st;
  ASSERT_EQ(::stat(f->Name().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = ioutil::TempFile(dir.path() + "/no/such", "p", "");
  ASSERT_NE(missing.err, nullptr);
  EXPECT_NE(missing.err->text().find("no such file"), std::string::npos);

  const char* old = getenv("TMPDIR");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  auto inTmp = ioutil::TempFile("", "t", "");
  // Put back before any assertion can leave the test. ScratchDir also finds its parent through
  // TMPDIR, so later tests would otherwise look in a directory that has been removed. An unset
  // variable is unset again, not made empty.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_EQ(inTmp.err, nullptr);
  EXPECT_EQ(inTmp.value->Name().rfind(dir.path() + "/t", 0), 0u);
  EXPECT_EQ(ioutil::nextSuffix().size(), 9u);
}

// Reads a File whole three ways: at offsets in uneven pieces, in one ReadAt, and in sequence.
void ExpectHolds(File& f, const std::string& want) {
  // Ten bytes too many, so the full read must return the whole content together with end of
  // stream.
  std::string all(want.size() + 10, '\0');
  auto r = f.ReadAt(Span(all), 0);
  EXPECT_EQ(r.n, want.size());
  EXPECT_EQ(r.err, base::ErrEOF());
  EXPECT_EQ(all.substr(0, r.n), want);
  std::mt19937 rng(7);
  // The empty check also protects the modulo by want.size() below.
  for (int i = 0; i < 50 && !want.empty(); ++i) {
    size_t off = rng() % want.size();
    size_t n = std::min<size_t>(rng() % 70000 + 1, want.size() - off);
    std::string piece(n, '\0');
    auto pr = f.ReadAt(Span(piece), static_cast<int64_t>(off));
    ASSERT_EQ(pr.n, n);
    ASSERT_EQ(piece, want.substr(off, n)) << off;
  }
  // The sequential read comes after the ReadAt calls and must still begin at byte 0, so ReadAt may
  // not move the stream position.
  auto all2 = base::ReadAll(f);
  EXPECT_EQ(all2.err, nullptr);
  EXPECT_EQ(all2.value, want);
}

TEST(ReadStreamTest, MemoryOrFileByLengthAndWhatTheStreamTurnsOutToBe) {
  constexpr int64_t kMax = 100000;
  struct Case {
    const char* name;
    int64_t declared, streamLen, maxMemory;
    // A declared length above maxMemory means a file; otherwise the bytes start in memory and move
    // to a file if they outgrow maxMemory or the buffer. Declaring 5 gets a 1 MiB buffer, so a
    // stream of 1 MiB + 1 spills even with maxMemory at 2 MiB.
    bool inFile;
  } cases[] = {
      {"declared above maxMemory", kMax + 1, kMax + 1, kMax, true},
      {"declared at maxMemory", kMax, kMax, kMax, false},
      {"undeclared, exactly maxMemory", -1, kMax, kMax, false},
      {"undeclared, one more", -1, kMax + 1, kMax, true},
      {"declared 5, stream 3", 5, 3, kMax, false},
      {"declared small, stream beyond maxMemory", 5, 3 * kMax, kMax, true},
      {"declared small, stream beyond its 1 MiB buffer", 5, MiB + 1, 2 * MiB, true},
      {"empty", 0, 0, kMax, false},
      {"declared 1 GiB + 1 (no slot), stream short", 1024 * MiB + 1, 1000, 2048 * MiB, false},
  };
  for (bool crc : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (crc ? " framed" : " plain"));
      ScratchDir dir;
      ReadStreamConf conf{dir.path(), "rs-", ""};
      std::string data = testvec::Pattern(static_cast<size_t>(c.streamLen));
      StringSource src(data, 30000);
      auto [st, err] = conf.ReadStream(src, c.declared, c.maxMemory, crc);
      ASSERT_EQ(err, nullptr);
      // The size reported is what arrived, not what was declared: 3 for a stream declared as 5.
      EXPECT_EQ(st.fsize, c.streamLen);
      auto files = dir.Files();
      EXPECT_EQ(files.size(), c.inFile ? 1u : 0u);
      if (c.inFile && !files.empty()) {
        // The file holds the bytes in the form asked for.
        int64_t onDisk = static_cast<int64_t>(std::filesystem::file_size(files[0]));
        EXPECT_EQ(onDisk, crc ? crc32util::EncodeSize(c.streamLen) : c.streamLen);
      }
      // Same expectation for plain and framed storage: framing must never show in the bytes read
      // back.
      ExpectHolds(*st.file, data);
      EXPECT_EQ(st.file->Close(), nullptr);
      EXPECT_TRUE(dir.Files().empty());
    }
  }
}

TEST(ReadStreamTest, FramedMemoryReadAcrossAChunkBoundary) {
  std::string data = testvec::Pattern(100000);
  StringSource src(data);
  auto [st, err] = ReadStreamConf{}.ReadStream(src, 100000, 16 * MiB, true);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(st.fsize, 100000);
  EXPECT_EQ(crc32util::EncodeSize(100000), 100008);
  std::string p(10, '\0');
  // Bytes 65530 to 65539 lie on both sides of a chunk boundary, so the framing bytes stored
  // between them must be skipped.
  auto r = st.file->ReadAt(Span(p), 65530);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(p, data.substr(65530, 10));
}

TEST(ReadStreamTest, FailuresLeaveNoFileBehind) {
  auto boom = base::NewError("source broke");
  for (int64_t declared : {int64_t{50000}, int64_t{200000}, int64_t{-1}}) {
    SCOPED_TRACE(declared);
    ScratchDir dir;
    std::string data = testvec::Pattern(150000);
    StringSource src(data, 10000);
    // At byte 120000 the stream has already passed the 100000-byte memory limit, so in all three
    // cases a temporary file exists when the error strikes and has to be removed.
    src.FailAt(120000, boom);
    auto [st, err] = ReadStreamConf{dir.path(), "x", ""}.ReadStream(src, declared, 100000, true);
    EXPECT_EQ(err, boom);
    EXPECT_EQ(st.file, nullptr);
    EXPECT_TRUE(dir.Files().empty());
  }
  ScratchDir dir;
  StringSource src("abc");
  ReadStreamConf missing{dir.path() + "/missing", "x", ""};
  // The declared 10 exceeds the limit of 5, so a file is opened although the stream has only 3
  // bytes, and the missing directory makes that fail.
  auto noDir = missing.ReadStream(src, 10, 5, false);
  ASSERT_NE(noDir.err, nullptr);
  EXPECT_EQ(noDir.err->text().find("open "), 0u);
  // A memory limit of 0 is treated as a caller's mistake and panics instead of returning an error.
  EXPECT_THROW(ReadStreamConf{}.ReadStream(src, 10, 0, false), log::PanicError);
}

TEST(ReadStreamTest, CloseTwiceGivesTheBufferBackOnce) {
  std::string data = testvec::Pattern(3 * MiB);
  StringSource src(data);
  auto [st, err] = ReadStreamConf{}.ReadStream(src, 3 * MiB, 16 * MiB, true);
  ASSERT_EQ(err, nullptr);
  // Taken after ReadStream, which may itself have removed an idle buffer from the pool.
  const int64_t before = bufpool::IdleBytes();
  EXPECT_EQ(st.file->Close(), nullptr);
  const int64_t after = bufpool::IdleBytes();
  // 3 MiB is served from the 4 MiB slot, and the whole framed buffer returns to the pool, not just
  // the part used.
  EXPECT_EQ(after - before, crc32util::EncodeSize(4 * MiB));
  EXPECT_EQ(st.file->Close(), nullptr);
  // A second return would leave the pool holding the same buffer twice, and two later users could
  // then share its memory.
  EXPECT_EQ(bufpool::IdleBytes(), after);
}

}  // namespace
}  // namespace vamu::uputil
