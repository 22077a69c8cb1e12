/*
 * Checks the tetag digest in its plain form and in its form for a given list of part sizes, and
 * the parsing of finished tetags. The expected texts come from shared test vectors, whose data is
 * a prefix of one pattern buffer built once for the suite. The same data goes in whole and in
 * uneven pieces and must give one result, so state carried between writes is exercised at block
 * and part edges. The remaining tests cover refused writes, refused part lists and reset.
 */
#include "storage/etag/tetag.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "storage/vectors.h"

namespace vamu::tetag {
namespace {

std::span<const char> Span(const std::string& s) { return {s.data(), s.size()}; }

std::string Text(const Digest& d) { return base::UrlsafeBase64(d.Sum()); }

// Writes data in pieces of awkward sizes (primes around and across the block size).
void WriteInPieces(Digest& d, const std::string& data) {
  // The first six sizes add up to 1118214, so the 4194301-byte piece starts inside the first 4 MiB
  // block and ends in the second. The list repeats when the data outlasts it.
  static const size_t kSizes[] = {1, 7, 4093, 65537, 1048573, 3, 4194301, 2097143};
  size_t off = 0;
  for (size_t i = 0; off < data.size(); ++i) {
    size_t n = std::min(kSizes[i % std::size(kSizes)], data.size() - off);
    base::IoResult r = d.Write(Span(data).subspan(off, n));
    // A failed assertion here only leaves this helper; the caller goes on and then compares the
    // digest.
    ASSERT_EQ(r.err, nullptr);
    ASSERT_EQ(r.n, n);
    off += n;
  }
}

class TetagTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { data_ = new std::string(testvec::Pattern(12 * 1024 * 1024 + 7)); }
  static void TearDownTestSuite() { delete data_; }
  // substr stops at the end of the buffer, so n must not exceed 12582919 or the data comes out
  // shorter than asked.
  static std::string Prefix(int64_t n) { return data_->substr(0, static_cast<size_t>(n)); }
  static std::string* data_;
};
std::string* TetagTest::data_ = nullptr;

TEST_F(TetagTest, PlainFormInOneCallAndInPieces) {
  for (const auto& v : testvec::kPlain) {
    SCOPED_TRACE(v.size);
    std::string data = Prefix(v.size);
    Digest one = New();
    EXPECT_EQ(one.Write(Span(data)).n, data.size());
    EXPECT_EQ(Text(one), v.tetag);
    EXPECT_EQ(Text(one), v.tetag);  // summing changes nothing

    Digest pieces = New();
    WriteInPieces(pieces, data);
    EXPECT_EQ(Text(pieces), v.tetag);
    EXPECT_EQ(pieces.Sum().size(), static_cast<size_t>(Size));
  }
}

TEST_F(TetagTest, ByteByByteAcrossABlockEdge) {
  const auto& v = testvec::kPlain[3];  // 4 MiB + 1
  std::string data = Prefix(v.size);
  Digest d = New();
  std::string mid;
  for (size_t i = 0; i < data.size(); ++i) {
    d.Write(Span(data).subspan(i, 1));
    // At i = 4194303 exactly one full block is in; taking the sum there must not close the digest
    // to the last byte.
    if (i + 1 == 4194304) mid = Text(d);  // summed while data keeps coming
  }
  EXPECT_EQ(mid, testvec::kPlain[2].tetag);
  EXPECT_EQ(Text(d), v.tetag);
}

TEST_F(TetagTest, PartFormInOneCallAndInPieces) {
  for (const auto& v : testvec::kParts) {
    SCOPED_TRACE(v.tetag);
    std::string data = Prefix(v.written);
    auto [one, err] = NewWith(v.parts);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(one.Write(Span(data)).err, nullptr);
    EXPECT_EQ(Text(one), v.tetag);

    auto pieces = NewWith(v.parts);
    WriteInPieces(pieces.value, data);
    EXPECT_EQ(Text(pieces.value), v.tetag);
  }
}

TEST_F(TetagTest, SinglePartDiffersFromPlainForm) {
  std::string data = Prefix(4194305);
  auto part = NewWith(std::vector<int64_t>{4194305});
  part.value.Write(Span(data));
  Digest plain = New();
  plain.Write(Span(data));
  EXPECT_EQ(static_cast<unsigned char>(part.value.Sum()[0]), kKindPart);
  // The kind byte is cut off, so this compares the hashes themselves.
  EXPECT_NE(part.value.Sum().substr(1), plain.Sum().substr(1));
}

TEST_F(TetagTest, WritePastThePartsIsRefusedAndChangesNothing) {
  auto [d, err] = NewWith(std::vector<int64_t>{5, 5});
  ASSERT_EQ(err, nullptr);
  std::string data = Prefix(11);
  base::IoResult r = d.Write(Span(data));  // all at once: refused whole
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrPartSizeNotMatch());
  EXPECT_EQ(base::ErrText(r.err), "tetag part size not match ");

  // All 10 bytes still fit, which shows that the refused write used up no room.
  ASSERT_EQ(d.Write(Span(data).first(10)).err, nullptr);
  const std::string before = d.Sum();
  r = d.Write(Span(data).subspan(10, 1));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrPartSizeNotMatch());
  EXPECT_EQ(d.Sum(), before);
  EXPECT_EQ(base::UrlsafeBase64(before), testvec::kParts[0].tetag);
}

TEST_F(TetagTest, BadPartListsAreRefused) {
  // The last list holds no negative size, but its total overflows int64_t.
  const std::vector<int64_t> bad[] = {{5, -1, 5}, {-1}, {INT64_MAX, 1}};
  for (const auto& parts : bad) {
    auto [d, err] = NewWith(parts);
    ASSERT_NE(err, nullptr);
    ASSERT_NE(base::As<base::HttpCoder>(err), nullptr);
    EXPECT_EQ(base::As<base::HttpCoder>(err)->HttpCode(), 400);
  }
  // A part list of empty parts takes no byte.
  auto [d, err] = NewWith(std::vector<int64_t>{0, 0});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(d.Write(Span(Prefix(1))).err, ErrPartSizeNotMatch());
}

TEST_F(TetagTest, ResetStartsOver) {
  Digest plain = New();
  // One byte past 4 MiB leaves a finished block as well as a started one for Reset to drop.
  plain.Write(Span(Prefix(4194305)));
  plain.Reset();
  plain.Write(Span(Prefix(1)));
  EXPECT_EQ(Text(plain), testvec::kPlain[1].tetag);

  const auto& v = testvec::kParts[2];  // parts (5, 5), 7 bytes
  auto part = NewWith(v.parts);
  // Both parts are full here; unless Reset frees them, the next 7 bytes would be refused.
  part.value.Write(Span(Prefix(10)));
  part.value.Reset();
  part.value.Write(Span(Prefix(v.written)));
  EXPECT_EQ(Text(part.value), v.tetag);
}

TEST(ParseTetagTest, FormsAndErrors) {
  // Builds a well-formed Base64 text of size bytes, which must be at least 1 as the first is
  // overwritten with kind. 21 bytes is the right length, so 20 and 22 test both sides of it.
  auto withFirst = [](unsigned char kind, size_t size) {
    std::string b(size, '\x01');
    b[0] = static_cast<char>(kind);
    return base::UrlsafeBase64(b);
  };
  struct Case {
    std::string text;
    const char* err;  // null: valid
    bool part;
  } cases[] = {
      {testvec::kPlain[0].tetag, nullptr, false},
      {testvec::kPlain[4].tetag, nullptr, false},
      {testvec::kParts[0].tetag, nullptr, true},
      {withFirst(0x17, 21), "invalid first byte of tetag", false},
      {withFirst(0x16, 20), "tetag size not match", false},
      {withFirst(0x16, 22), "tetag size not match", false},
      {"", "tetag size not match", false},
      {"Fto5o+5ea0sNMlW/75VgGJCv2AcJ", "tetag is not valid URL-safe base64", false},
      {"Fto5o-5ea0sNMlW_75VgGJCv2AcJ=", "tetag is not valid URL-safe base64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [bytes, err] = ParseTetag(c.text);
    auto [part, partErr] = UsePartEtag(c.text);
    if (c.err) {
      EXPECT_EQ(base::ErrText(err), c.err);
      EXPECT_EQ(base::ErrText(partErr), c.err);
      EXPECT_FALSE(part);
      continue;
    }
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(bytes.size(), 21u);
    EXPECT_EQ(base::UrlsafeBase64(bytes), c.text);
    EXPECT_EQ(partErr, nullptr);
    EXPECT_EQ(part, c.part);
  }
}

}  // namespace
}  // namespace vamu::tetag
