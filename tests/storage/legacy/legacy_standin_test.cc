// The older upload client through the bucket's upload operations, against the stand-in
// platform, which checks tokens, CRC-32s, block offsets and contexts on its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "standin_fixture.h"
#include "storage/legacy/string_at.h"
#include "storage/rs/vamuapi/client.h"
#include "storage/vectors.h"

namespace vamu::vamucli {
namespace {

using testing::StringAt;
using testvec::Pattern;

struct PutRet {
  std::string key, hash;
};
// The pointer is never read; its type picks the overload. Each F ties a JSON name to the member it
// fills.
inline auto JsonFields(const PutRet*) {
  using namespace base::json;
  return std::make_tuple(F("key", &PutRet::key), F("hash", &PutRet::hash));
}

class LegacyUploadTest : public ::testing::Test {
 protected:
  // One platform process serves all tests of the suite, so objects, faults and the request log
  // carry over from test to test.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/legacy-upload-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto sp = vamu::testing::StandinProcess::Start(vamu::testing::StandinConfig(dir_));
    ASSERT_EQ(sp.err, nullptr) << base::ErrText(sp.err);
    sp_ = std::move(sp.value);
  }
  static void TearDownTestSuite() {
    // The process object goes first, so that its directory is not removed while it is in use.
    sp_.reset();
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    // A failed start leaves sp_ null; stopping here keeps the tests from dereferencing it in S().
    ASSERT_NE(sp_, nullptr);
    // Faults not used up by an earlier test must not hit this one.
    S().ClearFaults();
    vamuapi::Config cfg;
    cfg.AccessKey = "ak";
    cfg.SecretKey = "sk";
    cfg.UpHosts = {S().ports().up[0]};
    client_ = vamuapi::New(0, &cfg);
  }
  static vamu::testing::StandinProcess& S() { return *sp_; }
  vamuapi::Bucket B() const { return client_->Bucket("bucket"); }

  // Targets of the logged requests after entry since, of one route.
  static std::vector<std::string> Targets(const std::string& route, uint64_t since) {
    std::vector<std::string> out;
    for (const auto& e : base::json::Parse(S().Log(since)).value.items) {
      if (e.Find("route")->s == route) out.push_back(e.Find("target")->s);
    }
    return out;
  }
  // Sequence number of the newest log entry, or 0 for an empty log. Taken before an upload and
  // passed to Targets, it limits the count to that upload's requests, as the log is shared by the
  // whole suite.
  static uint64_t LastSeq() {
    auto v = base::json::Parse(S().Log()).value;
    return v.items.empty() ? 0 : static_cast<uint64_t>(v.items.back().Find("seq")->i);
  }

  static inline std::string dir_;
  static inline std::unique_ptr<vamu::testing::StandinProcess> sp_;
  std::shared_ptr<vamuapi::Client> client_;
};

TEST_F(LegacyUploadTest, FormUploads) {
  // The data opens with a line break and two dashes, the start of a form delimiter, which must be
  // kept as data.
  const std::string data = "line\r\n--" + Pattern(100000);
  std::vector<std::pair<int64_t, int64_t>> progress;
  PutExtra extra;
  extra.Params = {{"x:a", "1"}, {"other", "not sent"}};
  extra.MimeType = "text/plain";
  extra.CheckCrc = CheckCrc;
  extra.Crc32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  extra.OnProgress = [&](int64_t total, int64_t done) { progress.emplace_back(total, done); };
  PutRet ret;
  ASSERT_EQ(B().Put(base::Context::Background(), &ret, "photos/2020/", std::make_shared<StringAt>(data),
                    static_cast<int64_t>(data.size()), &extra),
            nullptr);
  EXPECT_EQ(ret.key, "photos/2020/");
  EXPECT_EQ(S().Object("bucket", "photos/2020/"), data);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(data.size()), int64_t(data.size())));
  EXPECT_GT(progress.size(), 2u);  // also during the upload, between reads

  // A wrong checksum is refused by the platform.
  extra.Crc32 ^= 1;
  EXPECT_NE(B().Put(base::Context::Background(), nullptr, "bad", std::make_shared<StringAt>(data),
                    static_cast<int64_t>(data.size()), &extra),
            nullptr);
  EXPECT_FALSE(S().Object("bucket", "bad"));

  // A local file with the checksum computed first; its name carries a quote and a line break.
  const std::string file = dir_ + "/a\"b\nc.txt";
  std::ofstream(file) << data;
  PutExtra calc;
  calc.CheckCrc = CalcAndCheckCrc;
  ASSERT_EQ(B().PutFile(base::Context::Background(), nullptr, "from-file", file, &calc), nullptr);
  // extra.Crc32 had its lowest bit flipped above; flipping it again gives the right checksum,
  // which PutFile has stored in calc.
  EXPECT_EQ(calc.Crc32, extra.Crc32 ^ 1);
  EXPECT_EQ(S().Object("bucket", "from-file"), data);

  auto err = B().PutFile(base::Context::Background(), nullptr, "k", dir_ + "/missing", nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(base::ErrText(err).find("no such file"), std::string::npos) << base::ErrText(err);
}

TEST_F(LegacyUploadTest, ResumableUploadOfTwoBlocks) {
  // One byte over 4 MiB: a full block of 4194304 bytes and a second block of 1 byte.
  const std::string data = Pattern(4194305);
  const uint64_t since = LastSeq();
  std::atomic<int> notified = 0;
  RputExtra extra;
  extra.Notify = [&](int, int, const BlkputRet&) { ++notified; };
  PutRet ret;
  ASSERT_EQ(B().Rput(base::Context::Background(), &ret, "two-blocks", std::make_shared<StringAt>(data),
                     static_cast<int64_t>(data.size()), &extra),
            nullptr);
  EXPECT_EQ(S().Object("bucket", "two-blocks"), data);
  EXPECT_EQ(ret.key, "two-blocks");
  const auto mkblk = Targets("mkblk", since);
  std::vector<std::string> sorted = mkblk;
  // Blocks may be started in either order, so the paths are sorted; as text, "/mkblk/1" comes
  // before "/mkblk/4194304".
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"/mkblk/1", "/mkblk/4194304"}));
  // A 4 MiB block is 16 chunks of 262144 bytes. The first travels with "mkblk", leaving 15 for
  // "bput"; the 1-byte block needs none.
  EXPECT_EQ(Targets("bput", since).size(), 15u);
  ASSERT_EQ(Targets("mkfile", since).size(), 1u);
  EXPECT_EQ(Targets("mkfile", since)[0].rfind("/mkfile/4194305/key/", 0), 0u);
  // One call for each accepted chunk: 16 for the first block and 1 for the second.
  EXPECT_EQ(notified.load(), 17);
  ASSERT_TRUE(extra.Progresses);
  EXPECT_EQ(extra.Progresses->size(), 2u);
  EXPECT_EQ((*extra.Progresses)[1].Offset, 1u);
}

TEST_F(LegacyUploadTest, EmptyObjectAndWrongProgresses) {
  const uint64_t since = LastSeq();
  ASSERT_EQ(B().Rput(base::Context::Background(), nullptr, "empty", std::make_shared<StringAt>(""), 0, nullptr),
            nullptr);
  EXPECT_EQ(S().Object("bucket", "empty"), "");
  // No data means no blocks; the object is made by "mkfile" alone with size 0.
  EXPECT_TRUE(Targets("mkblk", since).empty());
  EXPECT_EQ(Targets("mkfile", since).size(), 1u);
  EXPECT_EQ(Targets("mkfile", since)[0].rfind("/mkfile/0/key/", 0), 0u);

  RputExtra wrong;
  // Two saved blocks for 3 bytes, which need just one, so the upload is refused.
  wrong.Progresses.emplace(2);
  const uint64_t before = LastSeq();
  EXPECT_EQ(B().Rput(base::Context::Background(), nullptr, "x", std::make_shared<StringAt>("abc"), 3, &wrong),
            ErrInvalidPutProgress());
  EXPECT_EQ(LastSeq(), before);  // nothing sent
}

// A block whose chunks keep failing ends the upload without "mkfile"; the saved state lets the
// next upload continue the block with "bput" alone.
TEST_F(LegacyUploadTest, FailedBlockResumesFromItsProgress) {
  const std::string data = Pattern(1 << 20);
  // The fault covers nine "bput" requests, and the failing upload uses up all nine, so the resumed
  // one meets none.
  ASSERT_TRUE(S().AddFault(R"({"route":"bput","count":9,"status":503})"));
  std::atomic<int> failed = 0;
  RputExtra extra;
  extra.NotifyErr = [&](int idx, int size, const base::Error&) {
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(size, 1 << 20);
    ++failed;
  };
  uint64_t since = LastSeq();
  EXPECT_EQ(B().Rput(base::Context::Background(), nullptr, "resumed", std::make_shared<StringAt>(data),
                     static_cast<int64_t>(data.size()), &extra),
            ErrPutFailed());
  // Reported once for the block, not once per failed request.
  EXPECT_EQ(failed.load(), 1);
  EXPECT_TRUE(Targets("mkfile", since).empty());
  EXPECT_EQ(Targets("bput", since).size(), 9u);
  ASSERT_TRUE(extra.Progresses);
  EXPECT_FALSE((*extra.Progresses)[0].Ctx.empty());
  // The first chunk went through with "mkblk", and that progress outlives the failures.
  EXPECT_EQ((*extra.Progresses)[0].Offset, 262144u);

  since = LastSeq();
  // The same extra is passed again, since its Progresses hold the saved context and offset. From
  // 262144 to 1048576 there are 3 chunks of 262144 left, hence 3 "bput" requests.
  ASSERT_EQ(B().Rput(base::Context::Background(), nullptr, "resumed", std::make_shared<StringAt>(data),
                     static_cast<int64_t>(data.size()), &extra),
            nullptr);
  EXPECT_TRUE(Targets("mkblk", since).empty());
  EXPECT_EQ(Targets("bput", since).size(), 3u);
  EXPECT_EQ(S().Object("bucket", "resumed"), data);
}

// An unknown block context (701) drops the block's handle: the block starts again with "mkblk".
TEST_F(LegacyUploadTest, InvalidContextRestartsTheBlock) {
  const std::string data = Pattern(600000);
  ASSERT_TRUE(S().AddFault(R"({"route":"bput","count":1,"status":701})"));
  const uint64_t since = LastSeq();
  ASSERT_EQ(B().Rput(base::Context::Background(), nullptr, "restarted", std::make_shared<StringAt>(data),
                     static_cast<int64_t>(data.size()), nullptr),
            nullptr);
  // One "mkblk" for the first start and one after the 701 on the first "bput".
  EXPECT_EQ(Targets("mkblk", since).size(), 2u);
  EXPECT_EQ(S().Object("bucket", "restarted"), data);
}

}  // namespace
}  // namespace vamu::vamucli
