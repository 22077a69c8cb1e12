// The older upload client against a scripted server: the form body, refused chunk replies, the
// joining path, and the upload hosts from the token or the bucket-hosts service and its cache.
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/base64.h"
#include "base/clock.h"
#include "rpc/rpc/ctx_client.h"
#include "storage/legacy/bucket_hosts.h"
#include "storage/legacy/string_at.h"
#include "storage/legacy/uploader.h"
#include "storage/rs/scripted_server.h"

namespace vamu::vamucli {
namespace {

using vamu::testing::ScriptedReply;
using vamu::testing::ScriptedServer;
using vamu::testing::SeenRequest;

// Builds an upload token: three fields joined by colons, the last one the policy in URL-safe
// Base64. GetUpHostFromToken takes the access key, here "ak", from the first and the bucket or the
// hosts from the last.
std::string Token(const std::string& policyJson) {
  return "ak:c2lnbmF0dXJl:" + base::UrlsafeBase64(policyJson);
}

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

TEST(LegacyClient, NamesAndDisposition) {
  // Slashes at the end are dropped before the last element is taken, so "photos/2020/" gives
  // "2020"; a text of slashes alone gives "/" and an empty one ".".
  const struct {
    const char* in;
    const char* want;
  } names[] = {{"photos/2020/", "2020"}, {"a/b.txt", "b.txt"}, {"", "."}, {"///", "/"}, {"plain", "plain"}};
  for (const auto& c : names) EXPECT_EQ(BaseName(c.in), c.want) << c.in;
  EXPECT_EQ(FileDisposition(R"(a"b\c)"), R"(form-data; name="file"; filename="a\"b\\c")");
  // A line break cannot end the header and start another.
  EXPECT_EQ(FileDisposition("x\r\nContent-Type: evil"), R"(form-data; name="file"; filename="x%0D%0AContent-Type: evil")");
}

TEST(LegacyClient, FormBody) {
  ScriptedServer srv;
  srv.On("/", 200, R"({"key":"k"})");
  Uploader up;
  up.UpHosts = {srv.Base()};
  PutExtra extra;
  // "y" lacks the "x:" prefix, so it is left out of the form.
  extra.Params = {{"x:v", "1"}, {"y", "2"}};
  extra.CheckCrc = CheckCrc;
  extra.Crc32 = 42;
  extra.MimeType = "image/png";
  ASSERT_EQ(up.Put(base::Context::Background(), nullptr, "tok", "dir/name\"q",
                   std::make_shared<testing::StringAt>("DATA"), 4, &extra),
            nullptr);
  const SeenRequest s = srv.Seen().at(0);
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(s.contentType.rfind(prefix, 0), 0u);
  // The boundary is not known beforehand, so it is read from the header and used to build the
  // expected body.
  const std::string b = s.contentType.substr(prefix.size());
  EXPECT_GE(b.size(), 30u);
  // The order is fixed: token, key, parameters, checksum and then the file. The key goes as it is,
  // slash and quote included, while the filename is just its last element with the quote escaped.
  const std::string want = "--" + b + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntok\r\n" +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\ndir/name\"q\r\n" +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"x:v\"\r\n\r\n1\r\n" +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"crc32\"\r\n\r\n42\r\n" +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"name\\\"q\"\r\n" +
                           "Content-Type: image/png\r\n\r\nDATA\r\n--" + b + "--\r\n";
  EXPECT_EQ(s.body, want);
  EXPECT_EQ(s.authorization, "");  // the token travels in the form
}

// A data reader may hand out no bytes and no error now and then: the data still goes whole and
// the closing delimiter after it, with the length declared or not. One that never moves fails.
TEST(LegacyClient, FormDataAcrossEmptyReads) {
  class Stutter : public base::Reader {
   public:
    explicit Stutter(std::string s, bool stuck = false) : s_(std::move(s)), stuck_(stuck) {}
    base::IoResult Read(std::span<char> buf) override {
      // A stuck reader returns here on each call. Otherwise empty_ flips every time, so calls
      // alternate between nothing and one byte: "DATA" takes ten calls, the tenth reporting the
      // end.
      if (stuck_ || (empty_ = !empty_)) return {0, nullptr};
      if (pos_ == s_.size()) return {0, base::ErrEOF()};
      buf[0] = s_[pos_++];
      return {1, nullptr};
    }

   private:
    std::string s_;
    bool stuck_;
    bool empty_ = false;
    size_t pos_ = 0;
  };
  ScriptedServer srv;
  srv.On("/", 200, R"({"key":"k"})");
  Uploader up;
  up.UpHosts = {srv.Base()};
  for (int64_t size : {int64_t{4}, int64_t{-1}}) {
    ASSERT_EQ(up.Put(base::Context::Background(), nullptr, "tok", "k", std::make_shared<Stutter>("DATA"), size, nullptr),
              nullptr)
        << size;
    const SeenRequest s = srv.Seen().back();
    const std::string b = s.contentType.substr(s.contentType.find('=') + 1);
    // The blank line ends the part's headers, so this pins the data and the closing delimiter with
    // nothing between or after them.
    EXPECT_TRUE(s.body.ends_with("\r\n\r\nDATA\r\n--" + b + "--\r\n")) << s.body;
  }
  const size_t seen = srv.Seen().size();
  base::Error err = up.Put(base::Context::Background(), nullptr, "tok", "k", std::make_shared<Stutter>("DATA", true),
                           -1, nullptr);
  EXPECT_NE(err, nullptr);
  // The failed upload may or may not reach the server, but it must not be sent a second time.
  EXPECT_LE(srv.Seen().size(), seen + 1);
}

// A chunk reply with a wrong CRC-32 (or offset) is refused and leaves the block's saved state
// as it was, so the retry sends the same chunk at the same offset.
TEST(LegacyClient, RefusedChunkRepliesKeepTheBlockState) {
  ScriptedServer srv;
  // With 300-byte chunks, 700 bytes go as 300 with "mkblk", 300 at offset 300 and 100 at offset
  // 600. Each reply names the context that the next path must carry.
  const std::string data(700, 'z');
  int bputs = 0;
  srv.On("/mkblk/700", [&](const SeenRequest& r) {
    return ScriptedReply{200, R"({"ctx":"c1","crc32":)" + std::to_string(Crc(r.body)) + R"(,"offset":300,"host":")" +
                                  srv.Base() + R"("})"};
  });
  srv.On("/bput/c1/300", [&](const SeenRequest& r) {
    const uint32_t crc = ++bputs == 1 ? Crc(r.body) ^ 1 : Crc(r.body);  // the first reply is damaged
    return ScriptedReply{200, R"({"ctx":"c2","crc32":)" + std::to_string(crc) + R"(,"offset":600,"host":")" +
                                  srv.Base() + R"("})"};
  });
  srv.On("/bput/c2/600", [&](const SeenRequest& r) {
    return ScriptedReply{200, R"({"ctx":"c3","crc32":)" + std::to_string(Crc(r.body)) + R"(,"offset":700,"host":")" +
                                  srv.Base() + R"("})"};
  });
  Uploader up;
  RputExtra extra;
  extra.ChunkSize = 300;
  extra.TryTimes = 3;
  testing::StringAt src(data);
  BlkputRet ret;
  ASSERT_EQ(up.ResumableBput(base::Context::Background(), {srv.Base()}, ret, src, 0, 700, extra), nullptr);
  EXPECT_EQ(ret.Ctx, "c3");
  EXPECT_EQ(ret.Offset, 700u);
  EXPECT_EQ(srv.Count("/bput/c1/300"), 2u);
  for (const auto& s : srv.Seen()) EXPECT_EQ(s.body.size(), s.path == "/bput/c2/600" ? 100u : 300u) << s.path;

  // A damaged "mkblk" reply: the block keeps no handle, so the next attempt starts it again.
  srv.On("/mkblk/700", 200, R"({"ctx":"bad","crc32":1,"offset":300,"host":"http://elsewhere"})");
  // A new state is needed, as ret still holds "c3" and offset 700 from the finished block.
  BlkputRet fresh;
  EXPECT_EQ(up.ResumableBput(base::Context::Background(), {srv.Base()}, fresh, src, 0, 700, extra),
            ErrUnmatchedChecksum());
  EXPECT_EQ(fresh.Ctx, "");
  EXPECT_EQ(fresh.Host, "");
}

TEST(LegacyClient, MkfilePath) {
  ScriptedServer srv;
  // The script answers this one path, so the path is the check. Parameters come in name order, x:e
  // before x:u although given the other way round, and an empty value leaves an empty segment,
  // "/x:e//x:u/".
  srv.On("/mkfile/5/mimeType/" + base::UrlsafeBase64("text/plain") + "/key/" + base::UrlsafeBase64("a/b") +
             "/x:e/" + "/x:u/" + base::UrlsafeBase64("v"),
         200, "{}");
  Uploader up;
  RputExtra extra;
  extra.MimeType = "text/plain";
  extra.Params = {{"x:u", "v"}, {"x:e", ""}};
  extra.Progresses = std::vector<BlkputRet>{{"c1", "", 0, 0, ""}, {"c2", "", 0, 0, ""}};
  ASSERT_EQ(up.Mkfile(base::Context::Background(), {srv.Base()}, nullptr, "a/b", true, 5, extra), nullptr);
  // The body is the contexts of the blocks in block order, joined by commas.
  EXPECT_EQ(srv.Seen().at(0).body, "c1,c2");
  EXPECT_EQ(srv.Seen().at(0).contentType, "application/octet-stream");
}

TEST(LegacyClient, UpHostsFromTokenAndBucketHosts) {
  ScriptedServer srv;
  // Counts the requests that reach the service, which is how a cached answer is told from a
  // fetched one.
  int queries = 0;
  // The handler captures ttl by reference, so a later change shows in the next reply.
  int64_t ttl = 5;
  srv.On("/v1/query", [&](const SeenRequest& r) {
    ++queries;
    EXPECT_EQ(r.query, "ak=ak&bucket=bkt");
    return ScriptedReply{200, R"({"ttl":)" + std::to_string(ttl) +
                                  R"(,"http":{"up":["http://up1","http://up2"],"io":["http://io"]},)"
                                  R"("https":{"up":["https://ups"]}})"};
  });
  // At 1000 seconds with a ttl of 5 the entry expires at 1005: the lookup at 1004 is answered from
  // the cache, the one at 1005 is not.
  base::FakeClock clock(base::Clock::Wall::time_point{} + std::chrono::seconds(1000));
  auto api = std::make_shared<v7api::Client>(rpc::CtxClient(), srv.Base(), "http");
  api->clock = &clock;
  // The cache does not belong to one client, so it is emptied before counting starts.
  v7api::ClearBucketCache();

  Uploader up;
  up.ApiCli = api;
  EXPECT_EQ(up.GetUpHostFromToken("a:b").err, ErrBadToken());
  EXPECT_EQ(up.GetUpHostFromToken("a:b:c:d").err, ErrBadToken());
  EXPECT_NE(up.GetUpHostFromToken("a:b:!!!").err, nullptr);
  // Hosts named in the policy win and cost no query.
  auto own = up.GetUpHostFromToken(Token(R"({"scope":"bkt","uphosts":["http://tok"]})"));
  EXPECT_EQ(own.value, std::vector<std::string>{"http://tok"});
  EXPECT_EQ(queries, 0);

  // The bucket is the part of the scope before the colon, as the query check in the handler shows.
  const std::string tok = Token(R"({"scope":"bkt:key"})");
  auto hosts = up.GetUpHostFromToken(tok);
  ASSERT_EQ(hosts.err, nullptr);
  EXPECT_EQ(hosts.value, (std::vector<std::string>{"http://up1", "http://up2"}));
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(up.GetUpHostFromToken(tok).value.size(), 2u);
  EXPECT_EQ(queries, 1);
  clock.Advance(std::chrono::seconds(1));  // Expire equals now: fetched again
  EXPECT_EQ(up.GetUpHostFromToken(tok).value.size(), 2u);
  EXPECT_EQ(queries, 2);
  // Still cached from the fetch at 1005; the third query counted below belongs to the https client
  // alone.
  auto info = api->GetBucketInfo("ak", "bkt");
  EXPECT_EQ(info.value.IoHost, "http://io");

  // The https lists, cached under a key of their own.
  v7api::Client secure(rpc::CtxClient(), srv.Base(), "https");
  secure.clock = &clock;
  EXPECT_EQ(secure.GetBucketInfo("ak", "bkt").value.UpHosts, std::vector<std::string>{"https://ups"});
  EXPECT_EQ(queries, 3);

  // An entry that expires at 0 is kept forever.
  base::FakeClock epoch(base::Clock::Wall::time_point{});
  v7api::ClearBucketCache();
  ttl = 0;
  // The clock at 0 plus a ttl of 0 gives Expire 0. One query fills the cache, and a lookup 1000
  // hours later adds none, hence 4.
  api->clock = &epoch;
  ASSERT_EQ(api->GetBucketInfo("ak", "bkt").value.Expire, 0);
  epoch.Advance(std::chrono::hours(1000));
  api->GetBucketInfo("ak", "bkt");
  EXPECT_EQ(queries, 4);

  srv.On("/v1/query", 500, R"({"error":"down"})");
  // Without this the entry kept forever would answer, and the failing reply would never be asked
  // for.
  v7api::ClearBucketCache();
  EXPECT_EQ(base::ErrText(up.GetUpHostFromToken(tok).err), "down");
  v7api::ClearBucketCache();
}

}  // namespace
}  // namespace vamu::vamucli
