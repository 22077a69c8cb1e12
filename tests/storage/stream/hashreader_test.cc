#include "storage/hashreader/hashreader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "base/base64.h"
#include "foundation/httputil/httputil.h"
#include "storage/crypto/md5.h"
#include "storage/etag/tetag.h"
#include "storage/partcache/partcache.h"
#include "storage/stream/stream_util.h"
#include "storage/vectors.h"

namespace vamu::hashreaderat {
namespace {

using streamtest::Span;
using streamtest::StringAt;

constexpr int64_t MiB = 1 << 20;

std::string Md5Of(std::string_view s) {
  crypto::Md5 m;
  m.Write(s);
  return m.Sum();
}
std::string EtagOf(std::string_view s) {
  tetag::Digest d = tetag::New();
  d.Write(s);
  return base::UrlsafeBase64(d.Sum());
}

base::IoResult Read(HashReaderAt& r, std::string& out, size_t n, int64_t off) {
  out.assign(n, '\0');
  auto res = r.ReadAt(Span(out), off);
  out.resize(res.n);
  return res;
}

struct Calls {
  std::mutex mu;
  std::vector<std::string> md5s;
  Md5Callback fn(base::Error result = nullptr) {
    return [this, result](const std::string& m) {
      std::lock_guard g(mu);
      md5s.push_back(m);
      return result;
    };
  }
};

// Threads take the next stretch of the object (random sizes, so part boundaries fall inside
// reads), read it, and now and then re-read a stretch behind or across the frontier; the bytes,
// the MD5 and every part's hash must match the reference, each byte hashed once.
TEST(HashReaderAtTest, ManyReadersAtRandomOffsetsAgainstAReference) {
  struct Case {
    int64_t size, partSize;
  } cases[] = {{10 * MiB + 123, MiB + 7}, {3 * MiB, MiB}, {777, 4 * MiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = testvec::Pattern(static_cast<size_t>(c.size));
    Calls calls;
    auto r_err_ = NewMd5ReaderAt(std::make_shared<StringAt>(data), c.size, c.partSize,
                                   base::Hex(Md5Of(data)), calls.fn());
    auto& r = r_err_.value;
    auto& err = r_err_.err;
    ASSERT_EQ(err, nullptr);
    std::atomic<int64_t> next{0};
    std::atomic<int> bad{0};
    std::mutex rngMu;
    std::mt19937 rng(1);
    auto draw = [&](int64_t mod) {
      std::lock_guard g(rngMu);
      return static_cast<int64_t>(rng() % static_cast<uint64_t>(mod));
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        std::string buf;
        for (;;) {
          int64_t n = draw(700000) + 1;
          int64_t off = next.fetch_add(n);
          if (off >= c.size) return;
          n = std::min(n, c.size - off);
          auto res = Read(*r, buf, static_cast<size_t>(n), off);
          if (res.err || buf != data.substr(off, n)) bad++;
          if (draw(3) == 0) {  // a re-read that may reach past the frontier
            int64_t roff = draw(off + 1);
            int64_t rn = std::min(draw(900000) + 1, c.size - roff);
            Read(*r, buf, static_cast<size_t>(rn), roff);
            if (buf != data.substr(roff, rn)) bad++;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(r->Md5Sum(), Md5Of(data));
    ASSERT_FALSE(calls.md5s.empty());
    EXPECT_EQ(calls.md5s[0], Md5Of(data));
    for (int64_t i = 0; i * c.partSize < c.size; ++i) {
      EXPECT_EQ(r->PartEtag(i), EtagOf(std::string_view(data).substr(i * c.partSize, c.partSize))) << i;
    }
    EXPECT_EQ(r->PartEtag((c.size - 1) / c.partSize + 1), "");
  }
}

TEST(HashReaderAtTest, PartHashesAppearAsTheFrontierPassesAndReReadsPassThrough) {
  const std::string data = testvec::Pattern(10 * MiB);
  Calls calls;
  auto r_err_ = NewMd5ReaderAt(std::make_shared<StringAt>(data), 10 * MiB, 4 * MiB, "", calls.fn());
  auto& r = r_err_.value;
  auto& err = r_err_.err;
  ASSERT_EQ(err, nullptr);
  std::string buf;
  for (int i = 0; i < 6; ++i) Read(*r, buf, MiB, i * MiB);
  EXPECT_EQ(r->PartEtag(0), EtagOf(std::string_view(data).substr(0, 4 * MiB)));
  EXPECT_EQ(r->PartEtag(1), "");
  EXPECT_EQ(r->Md5Sum(), "");

  // A read ahead of the frontier waits for the gap to be filled.
  auto ahead = std::async(std::launch::async, [&] {
    std::string b;
    Read(*r, b, MiB, 8 * MiB);
    return b;
  });
  EXPECT_EQ(ahead.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // A re-read behind, then one across the frontier (only its last 2 MiB are new).
  Read(*r, buf, 4 * MiB, 0);
  EXPECT_EQ(buf, data.substr(0, 4 * MiB));
  Read(*r, buf, 4 * MiB, 4 * MiB);
  EXPECT_EQ(ahead.get(), data.substr(8 * MiB, MiB));
  EXPECT_EQ(r->PartEtag(1), EtagOf(std::string_view(data).substr(4 * MiB, 4 * MiB)));
  EXPECT_TRUE(calls.md5s.empty());

  auto last = Read(*r, buf, 2 * MiB, 8 * MiB);
  EXPECT_EQ(last.err, nullptr);
  EXPECT_EQ(r->PartEtag(2), EtagOf(std::string_view(data).substr(8 * MiB)));
  EXPECT_EQ(r->Md5Sum(), Md5Of(data));
  ASSERT_EQ(calls.md5s.size(), 1u);

  // A read at the very end runs the end step again; one past the end does not wait.
  auto atEnd = Read(*r, buf, 100, 10 * MiB);
  EXPECT_EQ(atEnd.err, base::ErrEOF());
  EXPECT_EQ(calls.md5s.size(), 2u);
  EXPECT_EQ(Read(*r, buf, 100, 11 * MiB).err, base::ErrEOF());
}

TEST(HashReaderAtTest, EndStepChecksAndCallbackFailures) {
  const std::string data = testvec::Pattern(5000);
  std::string buf;
  {  // A wrong expected MD5 fails the completing read, and every read after it.
    auto r_err_ = NewMd5ReaderAt(std::make_shared<StringAt>(data), 5000, 1000, base::StdBase64(Md5Of("x")));
    auto& r = r_err_.value;
    auto& err = r_err_.err;
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(Read(*r, buf, 3000, 0).err, nullptr);
    auto res = Read(*r, buf, 2000, 3000);
    EXPECT_EQ(res.n, 0u);
    ASSERT_NE(res.err, nullptr);
    EXPECT_EQ(httputil::DetectCode(res.err), 400);
    EXPECT_EQ(res.err->text(), "md5 check failed: expect: " + base::Hex(Md5Of("x")) +
                                   " real: " + base::Hex(Md5Of(data)) + " read size:5000");
    EXPECT_EQ(Read(*r, buf, 10, 0).err, ErrMd5CheckFailed());
  }
  {  // A failing callback fails the completing read; a later read at the end runs it again.
    Calls calls;
    auto refused = base::NewError("hash not match");
    auto r_err_ = NewMd5ReaderAt(std::make_shared<StringAt>(data), 5000, 1000, "", calls.fn(refused));
    auto& r = r_err_.value;
    auto& err = r_err_.err;
    ASSERT_EQ(err, nullptr);
    auto res = Read(*r, buf, 5000, 0);
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err, refused);
    EXPECT_EQ(Read(*r, buf, 10, 4990).err, nullptr);  // behind the frontier: passes through
    EXPECT_EQ(Read(*r, buf, 10, 4995).err, refused);
    EXPECT_EQ(calls.md5s.size(), 2u);
    EXPECT_EQ(r->Md5Sum(), Md5Of(data));
  }
  {  // An empty object: the first read runs the end step at once.
    Calls calls;
    const std::string empty;
    auto r_err_ = NewMd5ReaderAt(std::make_shared<StringAt>(empty), 0, 1000, "", calls.fn());
    auto& r = r_err_.value;
    auto& err = r_err_.err;
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(Read(*r, buf, 10, 0).err, base::ErrEOF());
    EXPECT_EQ(r->Md5Sum(), Md5Of(""));
    EXPECT_EQ(calls.md5s.size(), 1u);
  }
  // Arguments that cannot work.
  auto src = std::make_shared<StringAt>(data);
  EXPECT_EQ(NewMd5ReaderAt(src, 5000, 1000, "not an md5").err, ErrInvalidMd5());
  EXPECT_EQ(httputil::DetectCode(NewMd5ReaderAt(src, 5000, 0, "").err), 400);
  EXPECT_EQ(httputil::DetectCode(NewMd5ReaderAt(src, -1, 10, "").err), 400);
}

// A source that can be closed.
struct ClosingAt : base::ReaderAt, base::Closer {
  explicit ClosingAt(const std::string& d) : in(d) {}
  base::IoResult ReadAt(std::span<char> p, int64_t off) override { return in.ReadAt(p, off); }
  base::Error Close() override {
    closes++;
    return nullptr;
  }
  StringAt in;
  std::atomic<int> closes{0};
};

// No thread can be started (every new thread would need a stack larger than the address
// space): a large read hashes its parts on the reading thread instead, and nothing throws.
TEST(HashReaderAtTest, HashesOnTheReadingThreadWhenNoHelperStarts) {
  pthread_attr_t old;
  ASSERT_EQ(pthread_getattr_default_np(&old), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 60), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  struct Restore {
    pthread_attr_t& old;
    ~Restore() { pthread_setattr_default_np(&old); }
  } restore{old};
  bool threadsFail = false;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    threadsFail = true;
  }
  ASSERT_TRUE(threadsFail) << "a thread still starts: the test cannot show its case here";

  const std::string data = testvec::Pattern(3 * MiB);
  auto r = NewMd5ReaderAt(std::make_shared<StringAt>(data), 3 * MiB, 2 * MiB, "");
  ASSERT_EQ(r.err, nullptr);
  std::string got;
  EXPECT_EQ(Read(*r.value, got, 3 * MiB, 0).err, nullptr);
  EXPECT_EQ(got, data);
  EXPECT_EQ(r.value->Md5Sum(), Md5Of(data));
  EXPECT_EQ(r.value->PartEtag(0), EtagOf(std::string_view(data).substr(0, 2 * MiB)));
  EXPECT_EQ(r.value->PartEtag(1), EtagOf(std::string_view(data).substr(2 * MiB)));
}

TEST(HashReaderAtTest, CloseAndTheContextEndWaits) {
  const std::string data = testvec::Pattern(1000);
  auto src = std::make_shared<ClosingAt>(data);
  auto r_err_ = NewMd5ReaderAt(src, 1000, 100, "");
  auto& r = r_err_.value;
  auto& err = r_err_.err;
  ASSERT_EQ(err, nullptr);
  auto waiter = std::async(std::launch::async, [&] {
    std::string b;
    return Read(*r, b, 10, 500).err;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r->Close(), nullptr);
  EXPECT_EQ(waiter.get(), ErrClosed());
  EXPECT_EQ(src->closes, 1);

  auto ctx_cancel_ = base::WithCancel(base::Context::Background());
  auto& ctx = ctx_cancel_.first;
  auto& cancel = ctx_cancel_.second;
  auto r2_err2_ = NewMd5ReaderAt(std::make_shared<StringAt>(data), 1000, 100, "", nullptr, ctx);
  auto& r2 = r2_err2_.value;
  auto& err2 = r2_err2_.err;
  ASSERT_EQ(err2, nullptr);
  auto waiter2 = std::async(std::launch::async, [&] {
    std::string b;
    return Read(*r2, b, 10, 500).err;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  EXPECT_EQ(waiter2.get(), base::ErrCanceled());
}

// The reader over the part cache, as a transfer stacks them: a one-pass stream read in parts.
TEST(HashReaderAtTest, OverThePartCache) {
  const std::string data = testvec::Pattern(5 * MiB + 3);
  auto cache = std::make_shared<CacheReaderAt>(std::make_shared<streamtest::StringSource>(data), "",
                                               static_cast<int64_t>(data.size()), 2 * MiB, 0);
  auto r_err_ = NewMd5ReaderAt(cache, static_cast<int64_t>(data.size()), 2 * MiB, base::Hex(Md5Of(data)));
  auto& r = r_err_.value;
  auto& err = r_err_.err;
  ASSERT_EQ(err, nullptr);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int part = 0; part < 3; ++part) {
    ts.emplace_back([&, part] {
      std::string b;
      int64_t off = part * 2 * MiB;
      int64_t n = std::min<int64_t>(2 * MiB, static_cast<int64_t>(data.size()) - off);
      auto res = Read(*r, b, static_cast<size_t>(n), off);
      if (res.err || b != data.substr(off, n)) bad++;
      if (r->PartEtag(part) != EtagOf(std::string_view(data).substr(off, n))) bad++;
      cache->ClosePart(part);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(r->Md5Sum(), Md5Of(data));
}

}  // namespace
}  // namespace vamu::hashreaderat
