// CRC-framed calls against the in-process server: framed request bodies with their lengths and
// acknowledgement, framed replies with their checks.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/http/test_server.h"
#include "foundation/errors/errors.h"
#include "rpc/rpc/ctx_client.h"
#include "rpc/rpc/transport.h"
#include "rpc/rpc_server.h"

namespace vamu::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Echo;
using testing::RpcServer;

class RpcCrcTest : public ::testing::Test {
 protected:
  RpcCrcTest() {
    auto c = std::make_shared<base::http::Client>();
    c->transport = NewTransportTimeout(2s, 0ms);
    cli = NewCtxClient(std::move(c));
  }
  RpcServer srv;
  CtxClient cli;
};

TEST_F(RpcCrcTest, FramedBodyLengthGrowsAndArrivesWhole) {
  struct Case {
    int64_t plain;
    bool knownLength;
    int64_t wantSent;
  };
  std::vector<Case> cases = {
      {0, true, 0}, {65532, true, 65536}, {65533, true, 65541}, {200000, false, -1}, {0, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.plain) + (c.knownLength ? " known" : " unknown"));
    int64_t length = c.knownLength ? c.plain : -1;
    auto req = NewRequest(base::Context(), "PUT", srv.Url("/crc/ack"),
                          std::make_shared<base::http::testing::PatternReader>(c.plain));
    ASSERT_EQ(req.err, nullptr);
    req.value.contentLength = length;
    auto resp = cli.DoAfterCrcEncoded(base::Context(), req.value);
    ASSERT_EQ(resp.err, nullptr) << ErrText(resp.err);
    Echo e;
    ASSERT_EQ(CtxCallRet(base::Context(), &e, *resp.value), nullptr);
    EXPECT_EQ(e.crc, "1");
    EXPECT_EQ(e.clen, c.wantSent);
    EXPECT_TRUE(e.framedOk);
    std::string want = RpcServer::Pattern(c.plain);
    EXPECT_EQ(e.size, c.plain);
    EXPECT_EQ(e.sum, crc32util::Checksum(want));
  }
}

TEST_F(RpcCrcTest, FramedBodyFromMemoryIsFramedWhenSentAgain) {
  auto req = NewRequest(base::Context(), "POST", srv.Url("/crc/ack"), std::string("hello"));
  ASSERT_EQ(req.err, nullptr);
  auto resp = cli.DoAfterCrcEncoded(base::Context(), req.value);
  ASSERT_EQ(resp.err, nullptr);
  ASSERT_TRUE(req.value.getBody);
  auto again = req.value.getBody();
  ASSERT_EQ(again.err, nullptr);
  EXPECT_TRUE(base::ReadAll(*again.value).value == RpcServer::Frame("hello"));
}

TEST_F(RpcCrcTest, UnacknowledgedFramingFailsWith501) {
  auto xl = xlog::NewDummy();
  base::Context ctx = xlog::NewContext(base::Context(), xl);
  const std::string url = srv.Url("/crc/noack?token=SECRET");
  const std::string want = "server do not ack that body has been crc encoded. reqId:" + xl->ReqId() +
                           ", reqUrl:" + srv.Url("/crc/noack");

  auto req = NewRequest(ctx, "POST", url, std::string("data"));
  ASSERT_EQ(req.err, nullptr);
  auto resp = cli.DoAfterCrcEncoded(ctx, req.value);
  ASSERT_NE(resp.err, nullptr);
  EXPECT_EQ(resp.value, nullptr);  // the reply is released, not handed back
  EXPECT_EQ(ErrText(resp.err), want);
  EXPECT_EQ(errors::HttpCodeOf(resp.err).first, 501);

  Echo e;
  Error err = cli.CallAfterCrcEncoded(ctx, &e, url, "a/b", base::http::StringBody("data"), 4, true, "");
  EXPECT_EQ(ErrText(err), want);
  EXPECT_EQ(errors::HttpCodeOf(err).first, 501);
  EXPECT_TRUE(e.method.empty());  // not decoded
}

TEST_F(RpcCrcTest, CallAfterCrcEncoded) {
  const std::string md5 = "0123456789abcdef";
  struct Case {
    std::string path;
    bool crc;
    int64_t length;
    std::string wantCrc;
    int64_t wantSent;
    std::string wantBody;  // as the server sees it, unframed when framed
  };
  std::vector<Case> cases = {
      {"/crc/ack", true, 5, "1", 9, "hello"},
      {"/crc/ack", true, -1, "1", -1, "hello"},
      {"/echo", false, 5, "", 5, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.crc ? " framed" : " plain") + " " + std::to_string(c.length));
    Echo e;
    Error err = cli.CallAfterCrcEncoded(base::Context(), &e, srv.Url(c.path), "text/x",
                                        base::http::StringBody("hello"), c.length, c.crc, md5);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.ctype, "text/x");
    EXPECT_EQ(e.md5, base::StdBase64(md5));
    EXPECT_EQ(e.crc, c.wantCrc);
    EXPECT_EQ(e.clen, c.wantSent);
    EXPECT_EQ(e.body, c.wantBody);
  }
}

TEST_F(RpcCrcTest, FramedReplyIsCheckedAndUnframed) {
  struct Case {
    std::string query;
    int64_t n;
    int64_t wantLength;  // -1: unknown
    bool wantDamage;
  };
  std::vector<Case> cases = {
      {"n=0", 0, 0, false},
      {"n=100", 100, 100, false},
      {"n=131077", 131077, 131077, false},
      {"n=70000&chunked=1", 70000, -1, false},
      {"n=100&damage=1", 100, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto resp = cli.PostWithCrcCheck(base::Context(), srv.Url("/crc/framed?" + c.query));
    ASSERT_EQ(resp.err, nullptr) << ErrText(resp.err);
    EXPECT_EQ(resp.value->contentLength, c.wantLength);
    auto data = base::ReadAll(*resp.value->body);
    if (c.wantDamage) {
      EXPECT_EQ(ErrText(data.err), "unmatched checksum");
      continue;
    }
    ASSERT_EQ(data.err, nullptr) << ErrText(data.err);
    EXPECT_TRUE(data.value == RpcServer::Pattern(c.n));
    EXPECT_EQ(resp.value->body->Close(), nullptr);
  }
}

TEST_F(RpcCrcTest, OnlyFramedSuccessRepliesAreUnframed) {
  // An error reply marked as framed is handed over as it came.
  auto req = NewRequest(base::Context(), "GET", srv.Url("/crc/framed?n=10&code=500"));
  ASSERT_EQ(req.err, nullptr);
  auto resp = cli.DoWithCrcCheck(base::Context(), req.value);
  ASSERT_EQ(resp.err, nullptr);
  EXPECT_TRUE(base::ReadAll(*resp.value->body).value == RpcServer::Frame(RpcServer::Pattern(10)));

  // A reply the server did not frame is read plain.
  auto plain = cli.Get(base::Context(), srv.Url("/crc/framed?n=10"));
  ASSERT_EQ(plain.err, nullptr);
  EXPECT_TRUE(base::ReadAll(*plain.value->body).value == RpcServer::Pattern(10));
}

}  // namespace
}  // namespace vamu::rpc
