/*
 * Compares request signatures, alone and followed by their encoded data, with fixed vectors, and
 * checks that HMAC-SHA1 fed in pieces gives a known digest.
 */
#include "storage/auth/digest.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "storage/auth/hmac.h"
#include "storage/vectors.h"

namespace vamu::digest {
namespace {

TEST(DigestMacTest, SignaturesMatchIndependentVectors) {
  for (const auto& v : testvec::kSigns) {
    SCOPED_TRACE(v.sign);
    Mac mac{v.accessKey, v.secretKey};
    std::string sign = mac.Sign(v.data);
    EXPECT_EQ(sign, v.sign);
    // The 20-byte digest encodes to 28 characters, the last being "=" padding; Sign drops it,
    // leaving 27.
    EXPECT_EQ(sign.size(), mac.AccessKey.size() + 1 + 27);
    EXPECT_EQ(sign.find('='), std::string::npos);

    std::string withData = mac.SignWithData(v.data);
    EXPECT_EQ(withData, v.signWithData);
    std::string encoded = base::UrlsafeBase64(v.data);
    // 30 is two colons plus the 28-character signature, which keeps its padding here.
    EXPECT_EQ(withData.size(), mac.AccessKey.size() + encoded.size() + 30);
    EXPECT_EQ(withData.substr(withData.size() - encoded.size()), encoded);
  }
}

TEST(DigestMacTest, EmptyDataEndsWithColon) {
  std::string s = Mac{"ak", "sk"}.SignWithData("");
  ASSERT_EQ(s.size(), 3u + 28 + 1);
  EXPECT_EQ(s.substr(0, 3), "ak:");
  EXPECT_EQ(s[30], '=');
  EXPECT_EQ(s.back(), ':');
}

TEST(HmacSha1Test, PiecesGiveTheKnownDigest) {
  // Published HMAC-SHA1 test case: key of twenty 0x0b bytes, data "Hi There".
  auth::HmacSha1 h(std::string(20, '\x0b'));
  // The empty piece must not change the digest.
  for (std::string_view piece : {"Hi", "", " Th", "ere"}) h.Write(piece);
  EXPECT_EQ(base::Hex(h.Sum()), "b617318655057264e28bc0b6fb378c8ef146be00");
}

}  // namespace
}  // namespace vamu::digest
