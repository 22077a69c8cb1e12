/*
 * Checks a cache that gives many threads random access to a source readable only once, front to
 * back. The read at a section's start fills that whole section from the source, into memory or a
 * temporary file; reads elsewhere in it wait for that. Sections fill in stream order, so tests on
 * one thread must touch section starts in sequence, and tests of waiting put the early reader on a
 * second thread. A source failure, Close or a cancelled context must end such waits. The last test
 * covers a simpler reader that keeps nothing and accepts only the current stream position.
 */
#include "storage/partcache/partcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/context.h"
#include "foundation/httputil/httputil.h"
#include "foundation/log/log.h"
#include "storage/stream/stream_util.h"
#include "storage/vectors.h"

namespace vamu::hashreaderat {
namespace {

using streamtest::Eventually;
using streamtest::ScratchDir;
using streamtest::Span;
using streamtest::StringSource;

// Returns just the bytes delivered, so a short read shows up as a string mismatch. A given err is
// overwritten even on success, which lets one variable serve several calls without keeping an old
// error.
std::string ReadAtOrErr(base::ReaderAt& r, size_t n, int64_t off, base::Error* err = nullptr) {
  std::string p(n, '\0');
  auto res = r.ReadAt(Span(p), off);
  if (err) *err = res.err;
  p.resize(res.n);
  return p;
}

// Many threads upload-style: each takes the next section, reads it from its start in uneven
// pieces, then reads random ranges of sections already taken; every byte must match.
TEST(CacheReaderAtTest, ConcurrentReadersAgainstTheSourceInMemoryAndInFiles) {
  constexpr int64_t kSection = 300007;
  const std::string data = testvec::Pattern(10 * kSection + 12345);
  struct Case {
    const char* name;
    int64_t fileSize, fileInMemory;
  } cases[] = {{"memory, size known", static_cast<int64_t>(data.size()), 0},
               {"files, size known", static_cast<int64_t>(data.size()), kSection - 1},
               {"memory, size unknown", -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto src = std::make_shared<StringSource>(data, 50000);
    // The threshold of kSection - 1 sends each full section to a file, while the last one, 12345
    // bytes, stays below it. A threshold of 0 keeps sections in memory whatever their size.
    CacheReaderAt cache(src, dir.path(), c.fileSize, kSection, c.fileInMemory);
    // 3012415 / 300007 gives 10 full sections, plus one for the 12345 bytes left over.
    const int64_t sections = static_cast<int64_t>(data.size()) / kSection + 1;
    std::atomic<int64_t> next{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t) {
      ts.emplace_back([&, t] {
        std::mt19937 rng(t);
        // The shared counter gives each section to one thread, which finishes it before reading
        // any other. So the owner of the lowest unfilled section is never waiting on a later one,
        // and the threads cannot deadlock.
        for (int64_t s; (s = next++) < sections;) {
          const int64_t start = s * kSection;
          const int64_t len = std::min<int64_t>(kSection, static_cast<int64_t>(data.size()) - start);
          for (int64_t o = 0; o < len;) {
            // Capped at the section's end, since a read that crosses into the next section is
            // refused.
            int64_t n = std::min<int64_t>(rng() % 90000 + 1, len - o);
            if (ReadAtOrErr(cache, n, start + o) != data.substr(start + o, n)) bad++;
            o += n;
          }
          for (int i = 0; i < 20; ++i) {
            // The range includes s itself, and may name a section whose owner has not filled it
            // yet; such a read has to wait and still return the right bytes.
            int64_t sec = rng() % (s + 1);
            int64_t slen = std::min<int64_t>(kSection, static_cast<int64_t>(data.size()) - sec * kSection);
            int64_t o = rng() % slen;
            int64_t n = std::min<int64_t>(rng() % 70000 + 1, slen - o);
            if (ReadAtOrErr(cache, n, sec * kSection + o) != data.substr(sec * kSection + o, n)) bad++;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(src->pos(), data.size());  // every byte read from the source once
    if (c.fileInMemory > 0) {
      // Every full section lives in a temporary file, framed; the short last one in memory.
      auto files = dir.Files();
      ASSERT_EQ(files.size(), static_cast<size_t>(sections - 1));
      for (auto& f : files) {
        EXPECT_EQ(f.find(dir.path() + "/cache-readerat-part-"), 0u);
        // The name is the directory, one slash, the 20-character prefix and a 9-character suffix.
        EXPECT_EQ(f.size(), dir.path().size() + 1 + 20 + 9);
      }
      // Any of the files would do here: each holds a full section, so all have the same framed
      // size.
      EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(files[0])), crc32util::EncodeSize(kSection));
      cache.ClosePart(0);
      EXPECT_EQ(dir.Files().size(), static_cast<size_t>(sections - 2));
    }
    cache.Close();
    EXPECT_TRUE(dir.Files().empty());
  }
}

TEST(CacheReaderAtTest, SectionRules) {
  constexpr int64_t MiB = 1 << 20;
  const std::string data = testvec::Pattern(20 * MiB);
  auto src = std::make_shared<StringSource>(data);
  CacheReaderAt cache(src, "", static_cast<int64_t>(data.size()), 8 * MiB, 0);

  // A first read at 1 MiB waits until another thread reads at 0.
  auto early = std::async(std::launch::async, [&] { return ReadAtOrErr(cache, MiB, MiB); });
  // Still pending after 50 ms: bytes 1 MiB to 2 MiB lie in section 0, and only a read at offset 0
  // starts filling it.
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(ReadAtOrErr(cache, MiB, 0), data.substr(0, MiB));
  EXPECT_EQ(src->pos(), static_cast<size_t>(8 * MiB));  // section 0 taken whole
  EXPECT_EQ(early.get(), data.substr(MiB, MiB));

  // A read that runs past its section reads nothing.
  base::Error err;
  // Bytes 8 MiB - 8 to 8 MiB + 2 straddle sections 0 and 1. Even the eight bytes available in
  // section 0 are withheld, so callers must split such reads themselves.
  EXPECT_EQ(ReadAtOrErr(cache, 10, 8 * MiB - 8, &err), "");
  EXPECT_EQ(err, base::ErrShortBuffer());

  EXPECT_EQ(ReadAtOrErr(cache, MiB, 8 * MiB), data.substr(8 * MiB, MiB));
  EXPECT_EQ(src->pos(), static_cast<size_t>(16 * MiB));

  cache.ClosePart(0);
  // The source has moved past these bytes and cannot supply them again, so a closed section
  // answers with an error instead of being refilled.
  EXPECT_EQ(ReadAtOrErr(cache, 10, 0, &err), "");
  EXPECT_EQ(err, ErrPartDeleted());
  cache.ClosePart(7);  // never taken: nothing happens

  // The last section is short; sections after it give end of stream at once.
  EXPECT_EQ(ReadAtOrErr(cache, 4 * MiB, 16 * MiB, &err), data.substr(16 * MiB));
  EXPECT_EQ(err, nullptr);
  // 30 MiB falls in section 3, which nobody has taken. With the end known, the read returns
  // instead of waiting for a taker.
  EXPECT_EQ(ReadAtOrErr(cache, 10, 30 * MiB, &err), "");
  EXPECT_EQ(err, base::ErrEOF());
  EXPECT_EQ(ReadAtOrErr(cache, 10, -1, &err), "");
  EXPECT_NE(err, nullptr);
}

TEST(CacheReaderAtTest, AnEmptySectionAtTheEndGivesEndOfStream) {
  auto src = std::make_shared<StringSource>(testvec::Pattern(100));
  // With size -1 and data that fills section 0 exactly, the cache learns of the end only by trying
  // to fill section 1 and getting nothing.
  CacheReaderAt cache(src, "", -1, 100, 0);
  EXPECT_EQ(ReadAtOrErr(cache, 100, 0).size(), 100u);
  base::Error err;
  // 4096 bytes would also overrun the 100-byte section, but end of stream takes precedence over
  // the short-buffer error.
  EXPECT_EQ(ReadAtOrErr(cache, 4096, 100, &err), "");
  EXPECT_EQ(err, base::ErrEOF());
  EXPECT_EQ(ReadAtOrErr(cache, 10, 200, &err), "");  // beyond the end: no wait
  EXPECT_EQ(err, base::ErrEOF());
}

TEST(CacheReaderAtTest, PartListsByScanAndBySearchAgree) {
  std::vector<int64_t> parts;
  for (int i = 0; i < 101; ++i) parts.push_back(1000 + i * 37);
  std::vector<int64_t> ends;
  int64_t sum = 0;
  // Each entry is the exclusive end of its part: 1000, 2037, 3111 and so on.
  for (auto p : parts) ends.push_back(sum += p);
  for (int64_t off : {int64_t{0}, int64_t{999}, int64_t{1000}, ends[50] - 1, ends[50], ends[99], ends[100] - 1,
                      ends[100]}) {
    size_t linear = 0;
    while (linear < ends.size() && ends[linear] <= off) ++linear;
    // The answer is the index of the part holding off. Offset 999 gives 0, 1000 gives 1, and the
    // total length gives 101, one past the last index.
    EXPECT_EQ(binarySearch(ends, off), linear) << off;
  }
  // Read through a 101-part cache (binary search) and a 3-part one (scan).
  for (size_t n : {size_t{101}, size_t{3}}) {
    std::vector<int64_t> ps(parts.begin(), parts.begin() + static_cast<long>(n));
    int64_t total = 0;
    for (auto p : ps) total += p;
    const std::string data = testvec::Pattern(static_cast<size_t>(total));
    // The section size is 0 because the part list sets the boundaries. Reading the parts in order
    // below also fills them in order.
    CacheReaderAt cache(std::make_shared<StringSource>(data), "", total, 0, 0, ps);
    int64_t off = 0;
    for (auto p : ps) {
      EXPECT_EQ(ReadAtOrErr(cache, static_cast<size_t>(p), off), data.substr(off, p));
      off += p;
    }
    base::Error err;
    EXPECT_EQ(ReadAtOrErr(cache, 10, total, &err), "");
    EXPECT_EQ(err, base::ErrEOF());
  }
  // Neither a section size nor a part list is given, so there is nothing to divide the stream by
  // and construction panics.
  EXPECT_THROW(CacheReaderAt(std::make_shared<StringSource>(""), "", 0, 0, 0), log::PanicError);
}

TEST(CacheReaderAtTest, FailuresAreStickyAndWakeWaiters) {
  const std::string data = testvec::Pattern(1000);
  struct Case {
    const char* name;
    base::Error fail;  // null: the source just ends early
    base::Error want;
  } cases[] = {{"source error", base::NewError("reset by peer"), nullptr},
               {"truncated source", nullptr, base::ErrUnexpectedEOF()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases stop at byte 250, inside section 1 (200 to 399). The truncated source reports a
    // plain end, which the cache must turn into an unexpected one because 1000 bytes were
    // declared.
    auto src = std::make_shared<StringSource>(c.fail ? data : data.substr(0, 250), 10);
    if (c.fail) src->FailAt(250, c.fail);
    base::Error want = c.fail ? c.fail : c.want;
    CacheReaderAt cache(src, "", 1000, 200, 0);
    EXPECT_EQ(ReadAtOrErr(cache, 200, 0), data.substr(0, 200));
    base::Error waiterErr;
    // Section 2 cannot be filled before section 1. Whether this thread arrives before or after the
    // failure, it must get the same error.
    std::thread waiter([&] { ReadAtOrErr(cache, 10, 400, &waiterErr); });
    base::Error err;
    // The 50 bytes that did arrive before the failure are not handed out.
    EXPECT_EQ(ReadAtOrErr(cache, 200, 200, &err), "");
    EXPECT_EQ(err, want);
    waiter.join();
    EXPECT_EQ(waiterErr, want);
    ReadAtOrErr(cache, 10, 0, &err);  // a filled section fails too
    EXPECT_EQ(err, want);
  }
}

TEST(CacheReaderAtTest, CloseWakesWaitersAndIsSafeWhileASectionIsFilled) {
  ScratchDir dir;
  const std::string data = testvec::Pattern(5000);
  auto src = std::make_shared<StringSource>(data, 100);
  // Hold sets its flag without the lock, so it has to come before any thread reads the source.
  src->Hold();
  auto cache = std::make_unique<CacheReaderAt>(src, dir.path(), 5000, 1000, 10);  // sections go to files
  base::Error fillerErr, waiterErr;
  std::thread filler([&] { ReadAtOrErr(*cache, 10, 0, &fillerErr); });
  std::thread waiter([&] { ReadAtOrErr(*cache, 10, 1000, &waiterErr); });
  ASSERT_TRUE(Eventually([&] { return dir.Files().size() == 1; }));  // section 0 is being filled
  // The filler is still blocked inside the source here, so Close must return without waiting for
  // it.
  EXPECT_EQ(cache->Close(), nullptr);
  // Joined before Release, which proves that Close ended the wait and not a finished section 0.
  waiter.join();
  EXPECT_EQ(waiterErr, ErrClosed());
  src->Release();
  filler.join();
  // The reader whose own section was dropped mid-fill sees a deleted part, whereas one waiting for
  // a section sees a closed cache.
  EXPECT_EQ(fillerErr, ErrPartDeleted());
  EXPECT_TRUE(dir.Files().empty());
  EXPECT_EQ(cache->Close(), nullptr);
  base::Error err;
  ReadAtOrErr(*cache, 10, 2000, &err);
  EXPECT_EQ(err, ErrClosed());
}

// Close while the taker fills a section from a source that shares no lock with the test: the
// section's file and size are handed over under the cache's lock (ThreadSanitizer checks it).
TEST(CacheReaderAtTest, CloseDuringAFillOfItsOwn) {
  // Holds its first read until let go; relaxed flags, so nothing orders the test's Close with
  // the fill but the cache's own lock.
  class GatedSource : public base::Reader {
   public:
    base::IoResult Read(std::span<char> p) override {
      if (done_) return {0, base::ErrEOF()};
      // Set from inside Read, so once the test sees it, Close is certain to meet a fill in
      // progress.
      started.store(true, std::memory_order_relaxed);
      while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
      done_ = true;
      std::fill(p.begin(), p.end(), 'x');
      return {p.size(), nullptr};
    }
    std::atomic<bool> started{false}, go{false};

   private:
    // Touched only by the filling thread, so it needs no atomic.
    bool done_ = false;
  };
  for (int64_t inMemory : {int64_t{0}, int64_t{10}}) {  // a pooled buffer, a temporary file
    ScratchDir dir;
    auto src = std::make_shared<GatedSource>();
    CacheReaderAt cache(src, dir.path(), 0, 100, inMemory);
    base::Error err;
    std::thread filler([&] { ReadAtOrErr(cache, 10, 0, &err); });
    while (!src->started.load(std::memory_order_relaxed)) std::this_thread::yield();
    EXPECT_EQ(cache.Close(), nullptr);
    src->go.store(true, std::memory_order_relaxed);
    filler.join();
    EXPECT_EQ(err, ErrPartDeleted());
    EXPECT_TRUE(dir.Files().empty());
  }
}

TEST(CacheReaderAtTest, AWaitEndsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  CacheReaderAt cache(std::make_shared<StringSource>(testvec::Pattern(100)), "", 100, 10, 0, {}, ctx);
  base::Error err;
  // Offset 50 starts section 5, but sections 0 to 4 are never taken, so only the cancel can end
  // this wait.
  std::thread waiter([&] { ReadAtOrErr(cache, 10, 50, &err); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  waiter.join();
  EXPECT_EQ(err, base::ErrCanceled());
}

TEST(FakeReaderAtTest, ServesOnlyTheStreamPosition) {
  const std::string data = testvec::Pattern(25);
  // The source yields 3 bytes at a time, so a 10-byte ReadAt has to gather 3 + 3 + 3 + 1.
  auto fake = NewFakeReaderAt(std::make_shared<StringSource>(data, 3));
  EXPECT_EQ(ReadAtOrErr(*fake, 10, 0), data.substr(0, 10));
  EXPECT_EQ(ReadAtOrErr(*fake, 10, 10), data.substr(10, 10));
  base::Error err;
  // The refused read must consume nothing; the read at 20 below still finds the stream in place.
  EXPECT_EQ(ReadAtOrErr(*fake, 10, 0, &err), "");
  EXPECT_EQ(err, ErrReadAt());
  EXPECT_EQ(httputil::DetectCode(err), 400);
  EXPECT_EQ(ReadAtOrErr(*fake, 10, 20, &err), data.substr(20));
  EXPECT_EQ(err, base::ErrEOF());
}

}  // namespace
}  // namespace vamu::hashreaderat
