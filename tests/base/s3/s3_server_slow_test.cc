/*
 * Runs the S3 client against a real S3-compatible server process instead of canned replies, so
 * paging, signing and error codes are judged by an independent implementation. One client serves
 * the whole test: it lists a prefix to its end, fetches a presigned URL with a plain HTTP client,
 * and then lists a missing bucket.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/s3/client.h"
#include "peers/node_peer.h"

namespace vamu::base::s3 {
namespace {

using std::chrono::seconds;

// s3rver, seeded with more than a page of objects by the SDK client: listings across pages, a
// presigned URL fetched back, and the service's error code for a missing bucket.
TEST(S3Client, AgainstS3rverListsAcrossPagesAndServesPresignedUrls) {
  VAMU_SKIP_WITHOUT_PEERS();
  peers::S3rver s3(R"({"buckets":{"bucket-one":[{"prefix":"pages/","count":1050},
      {"key":"odd/a b+c&d=é.txt","body":"odd body"},{"key":"other/x","body":"x"}]}})");
  ASSERT_FALSE(s3.endpoint().empty());
  auto [client, newErr] = Client::New([&] {
    Config c;
    c.accessKey = c.secretKey = "S3RVER";
    c.region = "us-east-1";
    c.endpoint = s3.endpoint();
    c.forcePathStyle = true;
    return c;
  }());
  ASSERT_EQ(newErr, nullptr);
  std::vector<std::string> keys;
  std::string marker;
  std::vector<bool> truncated;
  for (;;) {
    auto [page, err] = client->ListObjects(Context(), {"bucket-one", "pages/", marker, 1000});
    ASSERT_EQ(err, nullptr) << ErrText(err);
    truncated.push_back(page.isTruncated);
    for (const auto& o : page.contents) keys.push_back(o.key);
    if (!page.isTruncated) break;
    // The last key serves as the next marker, because S3 sends NextMarker only for listings with a
    // delimiter.
    marker = keys.back();
    // Stops a listing that never ends: a fifth truncated page fails the test.
    ASSERT_LT(truncated.size(), 5u);
  }
  // 1050 objects at 1000 a page give one full page and one of 50.
  EXPECT_EQ(truncated, (std::vector<bool>{true, false}));
  ASSERT_EQ(keys.size(), 1050u);
  EXPECT_EQ(keys.front(), "pages/obj-0000");
  EXPECT_EQ(keys.back(), "pages/obj-1049");

  auto [u, err] = client->PresignGetObject("bucket-one", "odd/a b+c&d=é.txt", seconds(432000));
  ASSERT_EQ(err, nullptr);
  auto [resp, getErr] = http::Client().Get(Context(), u);
  ASSERT_EQ(getErr, nullptr) << ErrText(getErr);
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(ReadAll(*resp->body).value, "odd body");

  auto [missing, noBucket] = client->ListObjects(Context(), {"no-such-bucket", "", "", 1000});
  EXPECT_EQ(ErrorCodeOf(noBucket), "NoSuchBucket") << ErrText(noBucket);
}

}  // namespace
}  // namespace vamu::base::s3
