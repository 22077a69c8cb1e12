// The stand-in's upload service: token checks, the one-request upload and the multipart
// protocol, with content hashes pinned to vectors computed by Python (tests/storage/vectors.h).
#include <gtest/gtest.h>
#include <zlib.h>

#include "standin_calls.h"
#include "storage/vectors.h"

namespace vamu::standin_test {
namespace {

using testvec::Pattern;

// One server and its storage serve all these tests, and SetUp clears only the faults, so stored
// objects outlive a test. Each test therefore works on keys of its own; a new test must do the
// same.
class UploadTest : public StandinSuite {
 protected:
  static void SetUpTestSuite() {
    // Two accounts are needed: "ak" signs most tokens made here, while "AK" with "SK-secret" is
    // the pair behind the fixed vector token. The bucket "photos" belongs to "AK", so a
    // well-signed token of "ak" can be refused for it.
    StartStandin([](const std::string& dir) {
      return R"({"storage_dir":")" + dir +
             R"(/store","accounts":[{"access_key":"ak","secret_key":"sk","uid":1},{"access_key":"AK","secret_key":"SK-secret","uid":2}],)"
             R"("buckets":[{"name":"bucket","owner":"ak"},{"name":"photos","owner":"AK"}]})";
    });
  }
  static std::string Up() { return S().ports().up[0]; }
  static std::map<std::string, std::string> Auth(const std::string& token) {
    return {{"Authorization", "UpToken " + token}, {"Content-Type", "application/octet-stream"}};
  }
  // The size segment is taken from data, so it matches the body; a test of a wrong size has to
  // build its own Call. extraPath goes between the size and the key and must start with a slash.
  static Answer Put(const std::string& key, const std::string& data, const std::string& token,
                    const std::string& extraPath = "") {
    return Call("POST", Up() + "/put/" + std::to_string(data.size()) + extraPath + "/key/" + base::UrlsafeBase64(key),
                Auth(token), data);
  }
  // Base URL of the multipart calls for a key. A POST here opens an upload; appending "/" and the
  // upload id addresses that upload, and a further "/" and number one of its parts.
  static std::string Mp(const std::string& key) { return Up() + "/buckets/bucket/objects/" + base::UrlsafeBase64(key) + "/uploads"; }
  // Parts are written in the order given, without sorting or checking, so that tests can send bad
  // lists. rest is spliced unescaped into the metadata object and must be ready JSON members.
  static std::string Complete(const std::vector<std::pair<int, std::string>>& parts, const std::string& rest = "") {
    std::string b = R"({"parts":[)";
    for (size_t i = 0; i < parts.size(); ++i)
      b += (i ? "," : "") + (R"({"partNumber":)" + std::to_string(parts[i].first) + R"(,"etag":")" + parts[i].second + "\"}");
    return b + R"(],"fname":"","mimeType":"","metadata":{)" + rest + R"(},"customVars":null})";
  }
};

TEST_F(UploadTest, TokensAreChecked) {
  const testvec::TokenVector& fixed = testvec::kInsertOnlyToken;  // AK / SK-secret, deadline in 2023
  std::string tampered = fixed.token;
  // "AK:" fills indexes 0 to 2, so index 4 is the second character of the signature. The swap
  // picks a letter that differs from the present one, leaving the access key and the policy as
  // they were.
  tampered[4] = tampered[4] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    std::string key;
    int want;
    // Empty means that only the status is compared.
    std::string error;
  } cases[] = {
      {"valid", TokenFor("bucket:t1"), "t1", 200, ""},
      {"valid bucket scope", TokenFor("bucket"), "t2", 200, ""},
      {"prefix scope", TokenFor("bucket:pre/", R"(,"isPrefixalScope":1)"), "pre/x", 200, ""},
      // The fixed token's signature holds, so the check reaches its deadline.
      {"signed by Python, expired", fixed.token, "2024/a b.jpg", 401, "token expired"},
      {"tampered signature", tampered, "2024/a b.jpg", 401, "bad token"},
      {"expired", UpToken("ak", "sk", R"({"scope":"bucket:t3","deadline":)" + std::to_string(Now() - 5) + "}"), "t3", 401,
       "token expired"},
      {"wrong secret", UpToken("ak", "sx", R"({"scope":"bucket:t3","deadline":)" + std::to_string(Now() + 60) + "}"), "t3",
       401, "bad token"},
      {"four pieces", "ak:x:" + TokenFor("bucket:t3"), "t3", 401, "bad token"},
      {"not JSON", UpToken("ak", "sk", "hello"), "t3", 401, "bad token"},
      {"another account's bucket", TokenFor("photos:t3"), "t3", 631, "no such bucket"},
      {"unknown bucket", TokenFor("nothere:t3"), "t3", 631, "no such bucket"},
      {"key outside the scope", TokenFor("bucket:t4"), "t5", 403, ""},
  };
  for (const auto& c : cases) {
    auto a = Put(c.key, "data", c.token);
    EXPECT_EQ(a.status, c.want) << c.name << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Str("error"), c.error) << c.name;
    }
  }
  // The token itself is valid for t6; only the "UpToken " prefix that Auth would add is absent, so
  // the 401 comes from the header's form.
  auto a = Call("POST", Up() + "/put/1/key/" + base::UrlsafeBase64("t6"), {{"Authorization", TokenFor("bucket:t6")}}, "x");
  EXPECT_EQ(a.status, 401) << "no UpToken scheme";
}

TEST_F(UploadTest, OneRequestUploadStoresBytesWithTheirContentHash) {
  for (const auto& v : testvec::kPlain) {
    // Vectors above 8 MiB (8388608 bytes) are skipped here.
    if (v.size > (8 << 20)) continue;
    std::string data = Pattern(static_cast<size_t>(v.size));
    std::string key = "put/" + std::to_string(v.size);
    auto a = Put(key, data, TokenFor("bucket:" + key));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Str("hash"), v.tetag) << v.size;
    EXPECT_EQ(a.Str("key"), key);
    // Object gives an optional, and nullopt differs from any string, so this also fails when
    // nothing was stored.
    EXPECT_EQ(S().Object("bucket", key), data) << v.size;
  }
  std::string data = "checked";
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  // All cases send the same 7 bytes to the key "c". The accepted ones store them and the refused
  // ones must leave them, which the later comparisons with data rely on. The limit of 3 is below
  // 7, hence 413, and crc ^ 1 flips one bit of the right checksum.
  struct Case {
    const char* name;
    std::string path;
    std::string token;
    int want;
  } cases[] = {
      {"crc32", "/crc32/" + std::to_string(crc) + "/mimeType/" + base::UrlsafeBase64("text/plain") + "/x:a/" +
                    base::UrlsafeBase64("b"),
       TokenFor("bucket:c"), 200},
      {"wrong crc32", "/crc32/" + std::to_string(crc ^ 1), TokenFor("bucket:c"), 406},
      {"checksum", "", TokenFor("bucket:c", R"(,"checksum":"md5:)" + Md5Hex(data) + "\""), 200},
      {"wrong checksum", "", TokenFor("bucket:c", R"(,"checksum":"md5:)" + Md5Hex("x") + "\""), 406},
      {"size limit", "", TokenFor("bucket:c", R"(,"fsizeLimit":3)"), 413},
      {"unknown segment", "/what/" + base::UrlsafeBase64("x"), TokenFor("bucket:c"), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(Put("c", data, c.token, c.path).status, c.want) << c.name;

  // The size in the path must be the body's.
  auto a = Call("POST", Up() + "/put/3/key/" + base::UrlsafeBase64("c"), Auth(TokenFor("bucket:c")), "four");
  EXPECT_EQ(a.status, 400);
  // The refused body "four" must not have replaced the earlier bytes.
  EXPECT_EQ(S().Object("bucket", "c"), data);

  // Insert-only refuses an existing key and keeps the bytes; an overwrite replaces them.
  EXPECT_EQ(Put("c", "new", TokenFor("bucket:c", R"(,"insertOnly":1)")).status, 614);
  EXPECT_EQ(Put("c", "new", TokenFor("bucket:c", R"(,"forceInsertOnly":true)")).status, 614);
  EXPECT_EQ(S().Object("bucket", "c"), data);
  EXPECT_EQ(Put("c", "new", TokenFor("bucket:c")).status, 200);
  EXPECT_EQ(S().Object("bucket", "c"), "new");
}

TEST_F(UploadTest, MultipartUploadIsAssembledWithThePartFormHash) {
  for (const auto& v : testvec::kParts) {
    int64_t total = 0;
    for (int64_t p : v.parts) total += p;
    // Leaves out vectors whose part sizes do not add up to the written size, those above 16 MiB
    // and those with an empty part.
    if (total != v.written || total > (16 << 20) || std::count(v.parts.begin(), v.parts.end(), 0)) continue;
    std::string key = "mp/" + std::to_string(v.parts.size()) + "-" + std::to_string(total);
    // One token scoped to the key authorizes every step: opening, each part, completion and the
    // final DELETE.
    std::string token = TokenFor("bucket:" + key);
    auto init = Call("POST", Mp(key), Auth(token));
    ASSERT_EQ(init.status, 200) << init.body;
    std::string id = init.Str("uploadId");
    std::string data = Pattern(static_cast<size_t>(total));
    std::vector<std::pair<int, std::string>> parts;
    int64_t off = 0;
    // Part numbers start at 1 while i starts at 0. With sizes 5 and 6, part 1 takes bytes 0 to 4
    // and part 2 takes bytes 5 to 10.
    for (size_t i = 0; i < v.parts.size(); ++i) {
      std::string bytes = data.substr(static_cast<size_t>(off), static_cast<size_t>(v.parts[i]));
      off += v.parts[i];
      auto p = Call("PUT", Mp(key) + "/" + id + "/" + std::to_string(i + 1), Auth(token), bytes);
      ASSERT_EQ(p.status, 200) << p.body;
      EXPECT_EQ(p.Str("md5"), Md5Hex(bytes));
      // Completion must name each part with the etag the server returned for it, so the pairs are
      // collected in upload order.
      parts.emplace_back(static_cast<int>(i + 1), p.Str("etag"));
    }
    auto done = Call("POST", Mp(key) + "/" + id, Auth(token), Complete(parts));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.Str("hash"), v.tetag) << key;
    EXPECT_EQ(S().Object("bucket", key), data) << key;
    // The upload is gone once complete.
    EXPECT_EQ(Call("DELETE", Mp(key) + "/" + id, Auth(token)).status, 612);
  }
  // A part's etag is its plain content hash; the key "a" is written with its padding.
  std::string token = TokenFor("bucket:a");
  // The path is spelled out instead of using Mp, so the padded form "YQ==" is fixed whatever the
  // encoder does.
  auto init = Call("POST", Up() + "/buckets/bucket/objects/YQ==/uploads", Auth(token));
  ASSERT_EQ(init.status, 200);
  auto p = Call("PUT", Up() + "/buckets/bucket/objects/YQ==/uploads/" + init.Str("uploadId") + "/1", Auth(token),
                Pattern(1));
  // The body is Pattern(1), so kPlain[1] has to stay the vector for one byte.
  EXPECT_EQ(p.Str("etag"), testvec::kPlain[1].tetag);
}

TEST_F(UploadTest, CompletionChecksPartsEtagsAndMetadata) {
  const std::string key = "a/b";
  // Three key bytes encode to exactly four characters, so no padding appears, and the slash in the
  // key does not split the path.
  EXPECT_EQ(Mp(key), Up() + "/buckets/bucket/objects/YS9i/uploads");
  std::string token = TokenFor("bucket:" + key);
  auto init = Call("POST", Mp(key), Auth(token));
  std::string url = Mp(key) + "/" + init.Str("uploadId");
  std::string e1 = Call("PUT", url + "/1", Auth(token), "first").Str("etag");
  std::string e2 = Call("PUT", url + "/2", Auth(token), "second").Str("etag");
  std::string md5 = Md5Hex("firstsecond");
  // Every case goes to the same open upload and must be refused without ending it, because the
  // good completion below still needs its id and parts. "wrong etag" gives part 2 the etag of part
  // 1, and "missing part" names number 3, which was not uploaded.
  struct Case {
    const char* name;
    std::string body;
    int want;
  } cases[] = {
      {"no parts", Complete({}), 400},
      {"wrong etag", Complete({{1, e1}, {2, e1}}), 400},
      {"out of order", Complete({{2, e2}, {1, e1}}), 400},
      {"missing part", Complete({{1, e1}, {3, e2}}), 400},
      {"metadata without its prefix", Complete({{1, e1}, {2, e2}}, R"("a":"1")"), 400},
      {"wrong object MD5 in metadata", Complete({{1, e1}, {2, e2}}, R"("x-zr-meta-!Content-Md5":")" + Md5Hex("x") + "\""), 406},
      {"not JSON", "{", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("POST", url, Auth(token), c.body).status, c.want) << c.name;
  // The part list is correct, so the token's scope alone causes the 403.
  EXPECT_EQ(Call("POST", url, Auth(TokenFor("bucket:other")), Complete({{1, e1}, {2, e2}})).status, 403)
      << "a token for another key";
  auto ok = Call("POST", url, Auth(token), Complete({{1, e1}, {2, e2}}, R"("x-zr-meta-!Content-Md5":")" + md5 + "\""));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(S().Object("bucket", key), "firstsecond");
  // The listing carries the part sizes and the metadata without its prefix.
  auto list = Signed("POST", S().ports().rsf, "/list?bucket=bucket&needparts=true&prefix=a%2Fb");
  // The sizes are the lengths of "first" (5) and "second" (6), in part order.
  EXPECT_NE(list.body.find(R"("parts":[5,6])"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("x-zr-meta":{"!Content-Md5":")" + md5), std::string::npos) << list.body;

  // Insert-only completion of an existing key: 614, and the object is untouched.
  std::string io = TokenFor("bucket:" + key, R"(,"insertOnly":1)");
  auto again = Call("POST", Mp(key), Auth(io));
  // Opening an upload and sending a part work even though the key exists; the insert-only refusal
  // is expected at completion.
  std::string url2 = Mp(key) + "/" + again.Str("uploadId");
  std::string e = Call("PUT", url2 + "/1", Auth(io), "other").Str("etag");
  EXPECT_EQ(Call("POST", url2, Auth(io), Complete({{1, e}})).status, 614);
  EXPECT_EQ(S().Object("bucket", key), "firstsecond");
}

TEST_F(UploadTest, AbortEndsTheUpload) {
  std::string token = TokenFor("bucket:ab");
  auto init = Call("POST", Mp("ab"), Auth(token));
  std::string url = Mp("ab") + "/" + init.Str("uploadId");
  EXPECT_EQ(Call("PUT", url + "/1", Auth(token), "x").status, 200);
  // 0 and 10001 are refused as part numbers with 400, while the upload is still open; after the
  // abort the same kind of call gives 612.
  EXPECT_EQ(Call("PUT", url + "/0", Auth(token), "x").status, 400);
  EXPECT_EQ(Call("PUT", url + "/10001", Auth(token), "x").status, 400);
  EXPECT_EQ(Call("DELETE", url, Auth(token)).status, 200);
  EXPECT_EQ(Call("PUT", url + "/2", Auth(token), "x").status, 612);
  EXPECT_EQ(Call("DELETE", url, Auth(token)).status, 612);
  // An id that was never issued is answered like an upload that has ended.
  EXPECT_EQ(Call("PUT", Mp("ab") + "/nosuchid/1", Auth(token), "x").status, 612);
  // Tests that the optional is empty, so an object of zero bytes would fail here too: the part
  // sent before the abort must not become an object.
  EXPECT_FALSE(S().Object("bucket", "ab"));
}

}  // namespace
}  // namespace vamu::standin_test
