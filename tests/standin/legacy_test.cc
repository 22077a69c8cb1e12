// The stand-in's older upload protocols: the form upload and the block upload.
#include <gtest/gtest.h>
#include <zlib.h>

#include "standin_calls.h"
#include "storage/vectors.h"

namespace vamu::standin_test {
namespace {

using testvec::Pattern;

class LegacyTest : public StandinSuite {
 protected:
  static void SetUpTestSuite() {
    StartStandin([](const std::string& dir) { return testing::StandinConfig(dir); });
  }
  // Writes the fields in the given order, then the file, then the closing delimiter. Nothing is
  // escaped here, so a quote in the filename must come already escaped.
  static std::string Form(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& file,
                          const std::string& filename = "f") {
    std::string b;
    for (const auto& [k, v] : fields) b += "--BOUND\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    b += "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + file + "\r\n--BOUND--\r\n";
    return b;
  }
  // The boundary must be the one Form writes. There is no Authorization header, as the token
  // travels as a form field.
  static Answer PostForm(const std::string& body) {
    return Call("POST", S().ports().up[0] + "/", {{"Content-Type", "multipart/form-data; boundary=BOUND"}}, body);
  }
  static std::map<std::string, std::string> Auth(const std::string& key) {
    return {{"Authorization", "UpToken " + TokenFor("bucket:" + key)}, {"Content-Type", "application/octet-stream"}};
  }
};

TEST_F(LegacyTest, FormUpload) {
  // The file holds the delimiter's first bytes, so the reader must not stop early.
  std::string data = "line\r\n--BOUN\r\n-" + Pattern(200000);
  // The checksum covers the whole file and is sent as decimal text.
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  // The filename on the wire is a\"b, so a reader that ends the name at the first quote would
  // misread the header.
  auto a = PostForm(Form({{"token", TokenFor("bucket:form")}, {"key", "form"}, {"x:a", "b"}, {"crc32", std::to_string(crc)}},
                         data, "a\\\"b"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(S().Object("bucket", "form"), data);
  EXPECT_EQ(a.Str("key"), "form");

  // Flipping the lowest bit with crc ^ 1 gives a checksum sure to differ. Cutting the last form at
  // 150 bytes drops its file part's end and the closing delimiter.
  struct Case {
    const char* name;
    std::string body;
    int want;
  } cases[] = {
      {"wrong crc32", Form({{"token", TokenFor("bucket:f2")}, {"key", "f2"}, {"crc32", std::to_string(crc ^ 1)}}, data), 406},
      {"no token", Form({{"key", "f2"}}, "x"), 401},
      {"bad token", Form({{"token", UpToken("ak", "bad", R"({"scope":"bucket:f2","deadline":9999999999})")}, {"key", "f2"}}, "x"), 401},
      {"key from the scope", Form({{"token", TokenFor("bucket:f3")}}, "x"), 200},
      {"no file", "--BOUND\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nx\r\n--BOUND--\r\n", 400},
      {"cut short", Form({{"token", TokenFor("bucket:f2")}}, "x").substr(0, 150), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(PostForm(c.body).status, c.want) << c.name;
  // The form for f3 had no key field, so finding the object there shows that the key came from the
  // token's scope.
  EXPECT_EQ(S().Object("bucket", "f3"), "x");
  // The forms aimed at f2 were refused, and none of them may leave an object behind.
  EXPECT_FALSE(S().Object("bucket", "f2"));
  EXPECT_EQ(Call("POST", S().ports().up[0] + "/", {{"Content-Type", "text/plain"}}, "x").status, 400);
}

TEST_F(LegacyTest, BlockUploadJoinsBlocks) {
  // 4 MiB + 1 byte: a full block sent as a first chunk and one more, then a 1-byte block.
  std::string data = Pattern(4194305);
  const std::string up = S().ports().up[0];
  // The path declares the full block size of 4194304 bytes while the body brings only the first
  // 2097152, so the reply's offset is 2097152 and the block stays open.
  auto b1 = Call("POST", up + "/mkblk/4194304", Auth("blk"), data.substr(0, 1 << 21));
  ASSERT_EQ(b1.status, 200) << b1.body;
  auto v1 = base::json::Parse(b1.body).value;
  EXPECT_EQ(v1.Find("offset")->i, 1 << 21);
  std::string host = v1.Find("host")->s;
  EXPECT_EQ(host, up);
  std::string chunk = data.substr(1 << 21, 1 << 21);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size()));
  // This ctx keeps naming the block after the second chunk, and mkfile takes it too.
  std::string ctx1 = b1.Str("ctx");
  // The offset in the path must equal the bytes received so far, here 2097152, so 5 is refused.
  EXPECT_EQ(Call("POST", host + "/bput/" + ctx1 + "/5", Auth("blk"), chunk).status, 400) << "wrong offset";
  EXPECT_EQ(Call("POST", host + "/bput/nosuchctx/0", Auth("blk"), chunk).status, 701);
  EXPECT_EQ(Call("POST", up + "/mkfile/4194305/key/" + base::UrlsafeBase64("blk"), Auth("blk"), ctx1).status, 400)
      << "incomplete block";
  auto b1b = Call("POST", host + "/bput/" + ctx1 + "/" + std::to_string(1 << 21), Auth("blk"), chunk);
  ASSERT_EQ(b1b.status, 200) << b1b.body;
  auto v1b = base::json::Parse(b1b.body).value;
  // The comma in the search text ends the number, so a longer one with the same leading digits
  // cannot match. The checksum is of this chunk alone, not of the block.
  EXPECT_NE(b1b.body.find("\"crc32\":" + std::to_string(crc) + ","), std::string::npos) << b1b.body;
  EXPECT_EQ(v1b.Find("offset")->i, 4194304);
  // The offset is the right one, but the block already holds 4194304 bytes and has no room for
  // another.
  EXPECT_EQ(Call("POST", host + "/bput/" + ctx1 + "/4194304", Auth("blk"), "x").status, 400) << "past the block";

  auto b2 = Call("POST", up + "/mkblk/1", Auth("blk"), data.substr(4194304));
  ASSERT_EQ(b2.status, 200);
  // The list gives the order in which the blocks are joined.
  std::string ctxs = ctx1 + "," + b2.Str("ctx");
  std::string mk = up + "/mkfile/4194305/key/" + base::UrlsafeBase64("blk") + "/x:a/" + base::UrlsafeBase64("b");
  // The blocks hold 4194305 bytes together, one less than this path declares.
  EXPECT_EQ(Call("POST", up + "/mkfile/4194306/key/" + base::UrlsafeBase64("blk"), Auth("blk"), ctxs).status, 400);
  EXPECT_EQ(Call("POST", mk, Auth("blk"), b2.Str("ctx") + "," + ctx1).status, 400) << "short block first";
  auto done = Call("POST", mk, Auth("blk"), ctxs);
  ASSERT_EQ(done.status, 200) << done.body;
  // The expected hash is a stored vector, so entry 3 must stay the one for this 4194305-byte
  // pattern.
  EXPECT_EQ(done.Str("hash"), testvec::kPlain[3].tetag);
  EXPECT_EQ(S().Object("bucket", "blk"), data);
  EXPECT_EQ(Call("POST", mk, Auth("blk"), ctxs).status, 701) << "blocks are gone once joined";

  // An empty object joins no blocks.
  EXPECT_EQ(Call("POST", up + "/mkfile/0/key/" + base::UrlsafeBase64("empty"), Auth("empty"), "").status, 200);
  // An absent object would compare unequal to "", so this also proves that the empty object
  // exists.
  EXPECT_EQ(S().Object("bucket", "empty"), "");
}

TEST_F(LegacyTest, UploadHostQuery) {
  auto a = Call("GET", S().ports().uc + "/v1/query?ak=ak&bucket=bucket");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = base::json::Parse(a.body).value;
  EXPECT_EQ(v.Find("http")->Find("up")->items.at(0).s, S().ports().up[0]);
  // The bucket exists, but asking for it with another access key gives 631, as for a bucket that
  // is not found.
  EXPECT_EQ(Call("GET", S().ports().uc + "/v1/query?ak=other&bucket=bucket").status, 631);
}

}  // namespace
}  // namespace vamu::standin_test
