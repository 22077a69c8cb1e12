/*
 * Checks the SHA-1 hash against fixed digests, at lengths on both sides of its block limits, with
 * differing write sizes and with sums taken midway. The inputs come from one deterministic
 * generator, so a shorter input is a prefix of a longer one and the tests can share digests.
 */
#include "foundation/sha1/sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace vamu::sha1 {
namespace {

using base::Hex;

// The bytes run 1, 8, 15 and so on, modulo 256.
std::string Input(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += char((i * 7 + 1) & 255);
  return s;
}

// Lengths around both padding sizes (one block of padding or two).
TEST(Sha1, VectorsAndPaddingLengths) {
  const struct {
    size_t n;
    const char* hex;
  } cases[] = {
      {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},  {3, "29c4bb974bf7a401e2e225f0f9d7ab5e498cc742"},
      {55, "04bb34aef4880b625e6b1564a014abd25fc02bfe"}, {56, "83b9fcb6d3e3b20f376ab989a1b6353bcc6c0f44"},
      {63, "ab15090e8dbe512f3733350f9623ab11f9b5165b"}, {64, "54305ee7e4c7bc5a96afc6d1994fc52d9bcb665f"},
      {119, "6839d6c27f22ed884ac43ae6bd3bfcee9e04b938"}, {120, "8c40517a14ab8b78fd4b8958f4e31254a34c3fb0"},
      {1000, "f50d11c8ae2b20fe2598e99a6a2cb859e302615c"},
  };
  for (const auto& c : cases) {
    Digest d;
    d.Write(Input(c.n));
    EXPECT_EQ(Hex(d.Sum()), c.hex) << c.n;
  }
  Digest abc;
  abc.Write("abc");
  EXPECT_EQ(Hex(abc.Sum()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, PiecewiseWritesMatchOneWrite) {
  const std::string in = Input(1000);
  // Pieces of 63 and 65 bytes leave a partly filled 64-byte block between writes.
  for (size_t piece : {1, 63, 64, 65, 200}) {
    Digest d;
    for (size_t i = 0; i < in.size(); i += piece) d.Write(std::string_view(in).substr(i, piece));
    EXPECT_EQ(Hex(d.Sum()), "f50d11c8ae2b20fe2598e99a6a2cb859e302615c") << piece;
  }
}

TEST(Sha1, SumKeepsStateAndResetRestarts) {
  Digest d;
  d.Write(Input(1000).substr(0, 3));
  EXPECT_EQ(Hex(d.Sum()), "29c4bb974bf7a401e2e225f0f9d7ab5e498cc742");
  // Adds bytes 3 to 55, so the total equals Input(56) only if the earlier Sum left the state
  // untouched. The argument "x" (0x78) comes out before the digest.
  d.Write(Input(56).substr(3));
  EXPECT_EQ(Hex(d.Sum("x")), "78" + std::string("83b9fcb6d3e3b20f376ab989a1b6353bcc6c0f44"));
  d.Reset();
  EXPECT_EQ(Hex(d.Sum()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  const auto one = Sum("abc");
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(one.data()), one.size())),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace vamu::sha1
