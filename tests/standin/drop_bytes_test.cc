// A bucket that drops the bytes of what is stored in it: records and digests as in any bucket, no
// files left behind (parts included, once the parts before them are in), and downloads refused
// with a clear error.
#include <gtest/gtest.h>

#include <filesystem>

#include "standin_calls.h"
#include "storage/vectors.h"

namespace vamu::standin_test {
namespace {

using testvec::Pattern;

class DropBytesTest : public StandinSuite {
 protected:
  static void SetUpTestSuite() {
    StartStandin([](const std::string& dir) {
      return R"({"storage_dir":")" + dir + R"(/store","accounts":[{"access_key":"ak","secret_key":"sk","uid":1}],)"
             R"("buckets":[{"name":"bucket","owner":"ak","drop_bytes":true},{"name":"kept","owner":"ak"}]})";
    });
  }
  static std::map<std::string, std::string> Auth(const std::string& key) {
    return {{"Authorization", "UpToken " + TokenFor("bucket:" + key)}, {"Content-Type", "application/octet-stream"}};
  }
  static std::string Mp(const std::string& key) {
    return S().ports().up[0] + "/buckets/bucket/objects/" + base::UrlsafeBase64(key) + "/uploads";
  }
  static std::string Complete(const std::vector<std::pair<int, std::string>>& parts, const std::string& md5) {
    std::string b = R"({"parts":[)";
    for (size_t i = 0; i < parts.size(); ++i)
      b += (i ? "," : "") + (R"({"partNumber":)" + std::to_string(parts[i].first) + R"(,"etag":")" + parts[i].second + "\"}");
    return b + R"(],"fname":"","mimeType":"","metadata":{"x-zr-meta-!Content-Md5":")" + md5 + R"("},"customVars":null})";
  }
  // Regular files under the storage directory.
  static size_t StoredFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/store"))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  static base::json::Value Stat(const std::string& key) {
    auto a = Signed("GET", S().ports().rs, "/stat/" + base::UrlsafeBase64("bucket:" + key));
    EXPECT_EQ(a.status, 200) << key << ": " << a.body;
    return base::json::Parse(a.body).value;
  }
};

TEST_F(DropBytesTest, RecordsAndDigestsWithoutBytes) {
  const std::string data = Pattern(5 << 20);
  auto put = Call("POST", S().ports().up[0] + "/put/" + std::to_string(data.size()) + "/key/" + base::UrlsafeBase64("one"),
                  Auth("one"), data);
  ASSERT_EQ(put.status, 200) << put.body;
  auto one = Stat("one");
  ASSERT_TRUE(one.Find("md5") && one.Find("hash") && one.Find("fsize"));
  EXPECT_EQ(one.Find("md5")->s, Md5Hex(data));
  EXPECT_EQ(one.Find("hash")->s, put.Str("hash"));
  EXPECT_EQ(one.Find("fsize")->i, static_cast<int64_t>(data.size()));
  EXPECT_EQ(StoredFiles(), 0u);
  auto get = Call("GET", S().ports().admin + "/object?bucket=bucket&key=one");
  EXPECT_EQ(get.status, 410);
  EXPECT_EQ(get.Str("error"), "the stand-in keeps no bytes of this bucket's objects (drop_bytes)");

  // Parts sent out of order: the later one waits for the gap, then both are folded; the object's
  // MD5 is checked and recorded.
  const std::string key = "many";
  auto init = Call("POST", Mp(key), Auth(key));
  const std::string url = Mp(key) + "/" + init.Str("uploadId");
  const std::string a = data.substr(0, 4 << 20), b = data.substr(4 << 20);
  auto p2 = Call("PUT", url + "/2", Auth(key), b);
  ASSERT_EQ(p2.status, 200) << p2.body;
  EXPECT_EQ(StoredFiles(), 1u) << "a part ahead of a gap keeps its bytes";
  auto p1 = Call("PUT", url + "/1", Auth(key), a);
  ASSERT_EQ(p1.status, 200) << p1.body;
  EXPECT_EQ(StoredFiles(), 0u);
  const std::vector<std::pair<int, std::string>> parts{{1, p1.Str("etag")}, {2, p2.Str("etag")}};
  EXPECT_EQ(Call("POST", url, Auth(key), Complete(parts, Md5Hex("x"))).status, 406);
  EXPECT_EQ(Call("POST", url, Auth(key), Complete({parts[0]}, Md5Hex(a))).status, 400) << "a part left out";
  auto done = Call("POST", url, Auth(key), Complete(parts, Md5Hex(data)));
  ASSERT_EQ(done.status, 200) << done.body;
  auto many = Stat(key);
  ASSERT_TRUE(many.Find("md5") && many.Find("hash") && many.Find("fsize"));
  EXPECT_EQ(many.Find("md5")->s, Md5Hex(data));
  EXPECT_EQ(many.Find("hash")->s, done.Str("hash"));
  EXPECT_EQ(many.Find("fsize")->i, static_cast<int64_t>(data.size()));
  EXPECT_EQ(StoredFiles(), 0u);

  // A part sent again with other bytes after it was folded: the completion is refused.
  auto again = Call("POST", Mp("re"), Auth("re"));
  const std::string url2 = Mp("re") + "/" + again.Str("uploadId");
  ASSERT_EQ(Call("PUT", url2 + "/1", Auth("re"), a).status, 200);
  auto changed = Call("PUT", url2 + "/1", Auth("re"), b);
  auto refused = Call("POST", url2, Auth("re"), Complete({{1, changed.Str("etag")}}, Md5Hex(b)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.Str("error").find("sent again with other bytes"), std::string::npos) << refused.body;

  // Another bucket keeps its bytes.
  auto kept = Call("POST", S().ports().up[0] + "/put/2/key/" + base::UrlsafeBase64("k"),
                   {{"Authorization", "UpToken " + TokenFor("kept:k")}}, "hi");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(S().Object("kept", "k"), "hi");
}

}  // namespace
}  // namespace vamu::standin_test
