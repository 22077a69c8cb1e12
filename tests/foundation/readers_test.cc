/*
 * Covers readers that keep a position over data held elsewhere, and the step that makes an HTTP
 * request body readable more than once. The first tests check offsets, seeking and end-of-data
 * results on memory. The rest hand a counting body to the seekable functions and look at what was
 * consumed, what now stands in the request and whether a close reaches the original. Declared
 * length, missing body and the size limit each decide how much is read.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/http/request.h"
#include "foundation/bytes/reader.h"
#include "foundation/bytes/seekable/seekable.h"
#include "foundation/errors/errors.h"
#include "foundation/io/reader.h"

namespace vamu {
namespace {

using base::ErrEOF;
using base::IoResult;
using base::Whence;

struct MemAt : base::ReaderAt {
  explicit MemAt(std::string d) : data(std::move(d)) {}
  IoResult ReadAt(std::span<char> p, int64_t off) override {
    // Testing off first keeps the unsigned size - off from wrapping for offsets past the end.
    size_t n = off < static_cast<int64_t>(data.size()) ? std::min(p.size(), data.size() - off) : 0;
    std::copy_n(data.data() + off, n, p.data());
    return {n, n < p.size() ? ErrEOF() : nullptr};
  }
  std::string data;
};

TEST(OffsetReader, ReadsOnFromItsOffset) {
  MemAt src("abcd");
  io::Reader r(src);
  char b[10];
  IoResult res = r.Read(b);
  EXPECT_EQ(res.n, 4u);
  // Data and end arrive in the same result, so a caller must use the 4 bytes before it acts on the
  // error.
  EXPECT_EQ(res.err, ErrEOF());
  EXPECT_EQ(r.Offset, 4);
  res = r.Read(b);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err, ErrEOF());
  // ReadAt neither uses nor moves the offset.
  EXPECT_EQ(r.ReadAt(std::span<char>(b, 2), 1).n, 2u);
  EXPECT_EQ(std::string(b, 2), "bc");
  EXPECT_EQ(r.Offset, 4);
  // Two readers over one source keep their own offsets.
  io::Reader r1(src), r2(src, 2);
  EXPECT_EQ(r1.Read(std::span<char>(b, 1)).n, 1u);
  EXPECT_EQ(b[0], 'a');
  EXPECT_EQ(r2.Read(std::span<char>(b, 1)).n, 1u);
  EXPECT_EQ(b[0], 'c');
}

TEST(BytesReader, PositionLengthAndSeek) {
  std::string data = "hello";
  bytes::Reader r(data);
  EXPECT_EQ(r.Len(), 5);
  char b[3];
  ASSERT_EQ(r.Read(b).n, 3u);
  EXPECT_EQ(std::string(r.Bytes().data(), r.Bytes().size()), "lo");
  EXPECT_EQ(r.Bytes().data(), data.data() + 3);  // a view, not a copy
  EXPECT_EQ(r.Len(), 2);

  // The rows build on one another, starting at position 3: 10 is cut to 5, -1 from the end gives
  // 4, and -2 from there gives 2. The three refused seeks must leave it at 2.
  struct {
    int64_t offset;
    Whence whence;
    int64_t want;  // -1: EINVAL
  } cases[] = {{10, Whence::kStart, 5},   {-1, Whence::kEnd, 4},           {-2, Whence::kCurrent, 2},
               {-1, Whence::kStart, -1},  {-10, Whence::kCurrent, -1},     {0, static_cast<Whence>(3), -1},
               {0, Whence::kStart, 0}};
  for (auto c : cases) {
    // The position is not exposed directly, so it is worked out as the total of 5 minus what
    // remains.
    int64_t before = 5 - r.Len();
    auto [pos, err] = r.Seek(c.offset, c.whence);
    if (c.want < 0) {
      EXPECT_EQ(err, base::Errno(EINVAL)) << c.offset;
      EXPECT_EQ(errors::HttpCodeOf(err).first, 400);
      EXPECT_EQ(5 - r.Len(), before);  // unmoved
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(pos, c.want) << c.offset;
    }
  }
  ASSERT_EQ(r.Seek(10, Whence::kStart).value, 5);
  EXPECT_EQ(r.Read(b).err, ErrEOF());
  EXPECT_EQ(r.Read(std::span<char>()).err, nullptr);  // empty read at the end
  EXPECT_EQ(r.SeekToBegin(), nullptr);
  EXPECT_EQ(r.Len(), 5);
}

// A streamed body that counts what is read from it and whether it was closed.
struct CountingBody : base::ReadCloser {
  explicit CountingBody(std::string d) : data(std::move(d)) {}
  IoResult Read(std::span<char> p) override {
    // The end is reported by a separate call after the last data, unlike in the source above,
    // which returns both together.
    if (pos == data.size()) return {0, ErrEOF()};
    size_t n = std::min(p.size(), data.size() - pos);
    std::copy_n(data.data() + pos, n, p.data());
    pos += n;
    return {n, nullptr};
  }
  base::Error Close() override {
    closed = true;
    return nullptr;
  }
  std::string data;
  size_t pos = 0;
  bool closed = false;
};

base::http::Request Req(std::shared_ptr<base::ReadCloser> body, int64_t length) {
  base::http::Request req;
  req.method = "POST";
  req.body = std::move(body);
  req.contentLength = length;
  return req;
}

std::string ReadBody(base::ReadCloser& b) {
  auto [s, err] = base::ReadAll(b);
  EXPECT_EQ(err, nullptr);
  return s;
}

TEST(Seekable, BuffersTheBodyAndReplacesIt) {
  auto body = std::make_shared<CountingBody>("payload");
  auto req = Req(body, -1);
  auto [sc, err] = seekable::New(req);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(std::string(sc->Bytes().data(), sc->Bytes().size()), "payload");
  // The transport sends the body whole after the signer looked at it.
  EXPECT_EQ(ReadBody(*req.body), "payload");
  // Reading the request body also used up sc, so it must be rewound before the body can be sent
  // again.
  EXPECT_EQ(sc->Bytes().size(), 0u);  // shared position
  EXPECT_EQ(sc->SeekToBegin(), nullptr);
  EXPECT_EQ(ReadBody(*req.body), "payload");
  EXPECT_EQ(req.body->Close(), nullptr);
  // Closing the replacement is passed on to the original body, so whatever that holds is still
  // released.
  EXPECT_TRUE(body->closed);

  // A body that is already seekable is returned as it is.
  auto mem = std::make_shared<bytes::Reader>(std::string("xyz"));
  auto req2 = Req(mem, 3);
  auto again = seekable::New(req2);
  ASSERT_EQ(again.err, nullptr);
  // The same object comes back without a copy, and the request keeps its body.
  EXPECT_EQ(again.value.get(), mem.get());
  EXPECT_EQ(req2.body.get(), mem.get());
}

TEST(Seekable, DeclaredLengthsAndMissingBodies) {
  // A negative length means unknown, so an empty body is then fine. With 5 declared, two bytes are
  // an unexpected end, but none at all is a plain ErrEOF. A declared 0 counts as no body even when
  // data is there.
  struct {
    std::string data;
    int64_t length;
    std::string want;
    base::Error err;
  } cases[] = {
      {"abcdef", 3, "abc", nullptr},                   // later bytes stay unread
      {"ab", 5, "ab", base::ErrUnexpectedEOF()},
      {"", 5, "", ErrEOF()},
      {"abc", 0, "", seekable::ErrNoBody()},
      {"", -1, "", nullptr},
  };
  for (auto& c : cases) {
    auto body = std::make_shared<CountingBody>(c.data);
    auto req = Req(body, c.length);
    auto [got, err] = seekable::ReadAll(req);
    EXPECT_EQ(err, c.err) << c.data << " " << c.length;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(req.body, body);  // not replaced
  }
  auto req = Req(nullptr, 0);
  EXPECT_EQ(seekable::New(req).err, seekable::ErrNoBody());
  EXPECT_EQ(seekable::ErrNoBody()->text(), "no body");
}

TEST(Seekable, SixteenMebibyteLimit) {
  const int64_t max = seekable::MaxBodyLength;
  ASSERT_EQ(max, 16 * 1024 * 1024);
  std::string big(max + 1, 'x');
  // The first byte past the limit differs from the others, so losing or misplacing it would show
  // in the comparison below.
  big[max] = 'y';
  {
    // Declared: up to the limit is read, past it is refused before reading.
    auto body = std::make_shared<CountingBody>(big);
    auto req = Req(body, max);
    auto [sc, err] = seekable::New(req);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(static_cast<int64_t>(sc->Bytes().size()), max);

    auto body2 = std::make_shared<CountingBody>(big);
    auto req2 = Req(body2, max + 1);
    EXPECT_EQ(seekable::New(req2).err, seekable::ErrTooLargeBody());
    // The declared length alone is enough to refuse, so the body is left unread.
    EXPECT_EQ(body2->pos, 0u);
  }
  {
    // Undeclared: refused after reading one byte too many, and the body still yields it all.
    auto body = std::make_shared<CountingBody>(big);
    auto req = Req(body, -1);
    auto [sc, err] = seekable::New(req);
    EXPECT_EQ(err, seekable::ErrTooLargeBody());
    EXPECT_EQ(err->text(), "too large body");
    // The bytes already taken cannot be put back into the original, so the request gets a
    // replacement that yields them first and then the rest.
    EXPECT_NE(req.body, body);
    EXPECT_EQ(ReadBody(*req.body), big);
    EXPECT_EQ(req.body->Close(), nullptr);
    EXPECT_TRUE(body->closed);
  }
}

}  // namespace
}  // namespace vamu
