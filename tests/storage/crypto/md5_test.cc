/*
 * Checks MD5 against known digests, whether the data arrives in one write or in several.
 */
#include "storage/crypto/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/base64.h"

namespace vamu::crypto {
namespace {

TEST(Md5Test, KnownDigestsInOneWriteAndInPieces) {
  // Published MD5 test values.
  struct Case {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Md5 one;
    one.Write(c.data);
    std::string sum = one.Sum();
    EXPECT_EQ(sum.size(), Md5::kSize);
    EXPECT_EQ(base::Hex(sum), c.hex);

    Md5 pieces;
    std::string_view rest = c.data;
    // Piece sizes run 1, 3, 7, 15, 31, so the 80-byte case has 57 bytes written when the last 23
    // cross the 64-byte block edge.
    for (size_t n = 1; !rest.empty(); n = n * 2 + 1) {
      std::string_view piece = rest.substr(0, n);
      pieces.Write(piece);
      rest.remove_prefix(piece.size());
    }
    // An empty write must leave the digest as it was.
    pieces.Write(std::string_view());
    EXPECT_EQ(base::Hex(pieces.Sum()), c.hex);
  }
}

}  // namespace
}  // namespace vamu::crypto
