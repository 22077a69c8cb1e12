/*
 * Runs the bucket record client against a scripted server, checking both the request it sends and
 * what it makes of the reply. The first test passes a signing transport and compares the whole
 * Authorization value; the others pass a null one, as they are about errors.
 */
#include "storage/rs/tblmgr_client.h"

#include <gtest/gtest.h>

#include "foundation/errors/errors.h"
#include "storage/auth/sign_vectors.h"
#include "storage/auth/wrexmac.h"
#include "storage/rs/scripted_server.h"

namespace vamu::tblmgr::v2 {
namespace {

TEST(BucketRecordClientTest, FetchesTheSignedRecord) {
  testing::ScriptedServer srv;
  srv.On("/bucket/pics", 200, R"({"tbl":"pics","itbl":46656,"region":"tv-east-1","uid":3})");
  auto t = wrexmac::NewTransport(wrexmac::Mac{testvec::kReqAccessKey, testvec::kReqSecretKey}, nullptr);
  Client c = New(srv.Base(), t);
  auto r = c.Bucket(xlog::NewDummy(), "pics");
  ASSERT_EQ(r.err, nullptr) << base::ErrText(r.err);
  EXPECT_EQ(r.value.Tbl, "pics");
  EXPECT_EQ(r.value.Itbl, 46656u);
  EXPECT_EQ(r.value.Region, "tv-east-1");
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/bucket/pics");
  EXPECT_EQ(seen[0].contentType, "");
  EXPECT_EQ(seen[0].authorization, testvec::kBucketRecordAuthorization);
}

TEST(BucketRecordClientTest, ErrorsKeepTheServiceStatus) {
  testing::ScriptedServer srv;
  srv.On("/bucket/gone", 631, R"({"error":"no such bucket"})");
  Client c = New(srv.Base(), nullptr);
  auto r = c.Bucket(xlog::NewDummy(), "gone");
  // The status and the text of the JSON "error" field both survive in the returned error.
  EXPECT_EQ(errors::HttpCodeOf(r.err), std::make_pair(631, std::string("no such bucket")));
  EXPECT_TRUE(r.value.Tbl.empty());
}

TEST(BucketRecordClientTest, NamesThatWouldChangeThePathAreRefusedUnsent) {
  testing::ScriptedServer srv;
  Client c = New(srv.Base(), nullptr);
  // The name becomes part of the path after /bucket/, so a slash, "?" or "#" would change the
  // target. Two dots are refused even inside a name, as in "a..b".
  for (const char* name : {"/x", "a/b", "a?b=1", "a#b", "..", "a..b"}) {
    auto r = c.Bucket(xlog::NewDummy(), name);
    EXPECT_EQ(r.err, ErrInvalidBucket()) << name;
    EXPECT_EQ(errors::HttpCodeOf(r.err).first, 400);
  }
  EXPECT_TRUE(srv.Seen().empty());
}

}  // namespace
}  // namespace vamu::tblmgr::v2
