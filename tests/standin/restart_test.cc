// The stand-in killed and started again over its storage: stored objects come back with every
// field of their records, deleted ones stay deleted, and damaged records are skipped.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "standin_calls.h"

namespace vamu::standin_test {
namespace {

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/standin-restart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto sp = testing::StandinProcess::Start(
        testing::StandinConfig(dir_, R"("extra_up_listeners":1,"objects":[{"bucket":"bucket","key":"seed","data":"seeded"}])"));
    ASSERT_EQ(sp.err, nullptr) << base::ErrText(sp.err);
    sp_ = std::move(sp.value);
  }
  void TearDown() override {
    sp_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A one-request upload with a token for the key (or, with bucketScope, for the whole bucket).
  Answer Put(const std::string& key, const std::string& data, bool bucketScope = false) {
    return Call("POST", sp_->ports().up[0] + "/put/" + std::to_string(data.size()) + "/key/" + base::UrlsafeBase64(key),
                {{"Authorization", "UpToken " + TokenFor(bucketScope ? "bucket" : "bucket:" + key)}}, data);
  }
  // Every object of "bucket" with all fields but the key's file, as the listing shows them.
  std::string Listing() { return Signed("POST", sp_->ports().rsf, "/list?bucket=bucket&needparts=true").body; }
  // The file of an object's record.
  std::string RecordPath(const std::string& key) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), out, &n, EVP_sha1(), nullptr);
    return dir_ + "/store/objects/bucket/" + base::Hex(std::string(reinterpret_cast<char*>(out), n)) + ".json";
  }

  std::string dir_;
  std::unique_ptr<testing::StandinProcess> sp_;
};

TEST_F(RestartTest, ObjectsSurviveAKillWithTheirRecords) {
  // A multipart object with part sizes, metadata and a MIME type; a key that is not UTF-8.
  const std::string mpKey = "mp/object";
  const auto auth = std::map<std::string, std::string>{{"Authorization", "UpToken " + TokenFor("bucket:" + mpKey)}};
  const std::string mp = sp_->ports().up[0] + "/buckets/bucket/objects/" + base::UrlsafeBase64(mpKey) + "/uploads";
  const std::string id = Call("POST", mp, auth).Str("uploadId");
  const std::string e1 = Call("PUT", mp + "/" + id + "/1", auth, "first").Str("etag");
  const std::string e2 = Call("PUT", mp + "/" + id + "/2", auth, "second").Str("etag");
  ASSERT_EQ(Call("POST", mp + "/" + id, auth,
                 R"({"parts":[{"partNumber":1,"etag":")" + e1 + R"("},{"partNumber":2,"etag":")" + e2 +
                     R"("}],"mimeType":"text/x-test","metadata":{"x-zr-meta-colour":"blue"}})")
                .status,
            200);
  const std::string odd = std::string("odd/\xff\xfe key\n");
  ASSERT_EQ(Put(odd, "odd bytes", true).status, 200);
  ASSERT_EQ(Put("gone", "to be deleted").status, 200);
  ASSERT_EQ(Put("twice", "first version").status, 200);
  ASSERT_EQ(Put("twice", "second version").status, 200);
  ASSERT_EQ(Signed("POST", sp_->ports().rs, "/delete/" + base::UrlsafeBase64("bucket:gone")).status, 200);
  // An upload in flight is lost with the process.
  const std::string open = Call("POST", mp, auth).Str("uploadId");
  ASSERT_FALSE(open.empty());
  const std::string before = Listing();
  ASSERT_NE(before.find(R"("parts":[5,6])"), std::string::npos) << before;
  ASSERT_NE(before.find(R"("colour":"blue")"), std::string::npos) << before;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    ASSERT_EQ(sp_->Restart(), nullptr);
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(sp_->Object("bucket", mpKey), "firstsecond");
    EXPECT_EQ(sp_->Object("bucket", odd), "odd bytes");
    EXPECT_EQ(sp_->Object("bucket", "twice"), "second version");
    EXPECT_EQ(sp_->Object("bucket", "seed"), "seeded");
    EXPECT_EQ(sp_->Object("bucket", "gone"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(RecordPath("gone")));
    EXPECT_EQ(Call("PUT", mp + "/" + open + "/1", auth, "x").status, 612);
  }
  // Every listener serves on its old port; work in progress of the old process is cleared.
  EXPECT_EQ(Call("POST", sp_->ports().up[1] + "/put/3/key/" + base::UrlsafeBase64("new"),
                 {{"Authorization", "UpToken " + TokenFor("bucket:new")}}, "new")
                .status,
            200);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/store/uploads"));
}

TEST_F(RestartTest, DamagedRecordsAreSkipped) {
  for (const char* key : {"good", "truncated", "no bytes", "short bytes", "moved", "bad key", "unknown member"})
    ASSERT_EQ(Put(key, std::string("bytes of ") + key).status, 200) << key;
  sp_->Kill();
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string good = read(RecordPath("good"));
  ASSERT_NE(good.find("fsize"), std::string::npos) << good;
  const std::string objects = dir_ + "/store/objects/bucket/";
  const std::string truncated = RecordPath("truncated");
  std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) / 2);
  auto bytesOf = [&](const std::string& key) { return RecordPath(key).substr(0, RecordPath(key).size() - 5); };
  std::filesystem::remove(bytesOf("no bytes"));
  std::filesystem::resize_file(bytesOf("short bytes"), 3);
  // A record under the name of another key.
  std::filesystem::rename(RecordPath("moved"), objects + std::string(40, '0') + ".json");
  std::string badKey = read(RecordPath("bad key"));
  write(RecordPath("bad key"), badKey.replace(badKey.find(R"("key":")") + 7, 1, "*"));
  write(RecordPath("unknown member"), "{\"extra\":1," + good.substr(1));
  // Hostile entries: a huge file, a directory, a link to an endless device, a pipe, not JSON.
  write(objects + std::string(40, '1') + ".json", "{");
  std::filesystem::resize_file(objects + std::string(40, '1') + ".json", (32 << 20) + 1);
  std::filesystem::create_directory(objects + std::string(40, '2') + ".json");
  std::filesystem::create_symlink("/dev/zero", objects + std::string(40, '3') + ".json");
  ASSERT_EQ(::mkfifo((objects + std::string(40, '4') + ".json").c_str(), 0600), 0);
  write(objects + std::string(40, '5') + ".json", "\x01\x02 not json");

  ASSERT_EQ(sp_->Restart(), nullptr);
  EXPECT_EQ(sp_->Object("bucket", "good"), "bytes of good");
  for (const char* key : {"truncated", "no bytes", "short bytes", "moved", "bad key", "unknown member"})
    EXPECT_EQ(sp_->Object("bucket", key), std::nullopt) << key;
  const std::string listing = Listing();
  EXPECT_NE(listing.find(R"("key":"good")"), std::string::npos) << listing;
  EXPECT_NE(listing.find(R"("key":"seed")"), std::string::npos) << listing;
  // A skipped object can be stored again.
  ASSERT_EQ(Put("short bytes", "again").status, 200);
  ASSERT_EQ(sp_->Restart(), nullptr);
  EXPECT_EQ(sp_->Object("bucket", "short bytes"), "again");
}

TEST(StandinPortsConfigTest, PortsOfUnknownListenersOrOutOfRangeAreRefused) {
  for (const char* ports : {R"({"up1":40000})", R"({"nope":40000})", R"({"up":0})", R"({"admin":65536})"}) {
    auto sp = testing::StandinProcess::Start(testing::StandinConfig("/tmp/standin-never", std::string(R"("ports":)") + ports));
    EXPECT_NE(sp.err, nullptr) << ports;
  }
}

}  // namespace
}  // namespace vamu::standin_test
