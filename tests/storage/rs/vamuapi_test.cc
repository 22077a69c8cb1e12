// The bucket-management client against a scripted loopback server, with signatures, URLs and
// bodies checked against independently computed values (sign_vectors.h).
#include "storage/rs/vamuapi/client.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "foundation/errors/errors.h"
#include "foundation/log/log.h"
#include "storage/auth/sign_vectors.h"
#include "storage/conf/conf.h"
#include "storage/conf/v7conf.h"
#include "storage/rs/scripted_server.h"

namespace vamu::vamuapi {
namespace {

// Drives the client through listings, stat, batch moves, private URLs, upload tokens and
// construction. ClientFor points the RS, RSF and IO hosts at one scripted server, so requests to
// them land in one record that the tests read back in order. Tests that depend on time replace the
// client's clock with a fake one fixed at 1700000000, which makes deadlines exact.
std::shared_ptr<Client> ClientFor(const testing::ScriptedServer& srv) {
  Config cfg;
  cfg.AccessKey = testvec::kReqAccessKey;
  cfg.SecretKey = testvec::kReqSecretKey;
  cfg.RSHost = srv.Base();
  cfg.RSFHost = srv.Base();
  cfg.IoHost = srv.Base();
  return New(0, &cfg);
}

// Builds a JSON array of n entries with keys k0, k1 and so on, where fsize equals the index. The
// comma goes before each entry but the first, so n = 0 gives "[]".
std::string Items(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    s += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","fsize":)" + std::to_string(i) +
         R"(,"parts":[1,2]})";
  }
  return s + "]";
}

TEST(BucketListingTest, PagesFollowTheMarkerAndTheLastComesWithEndOfData) {
  testing::ScriptedServer srv;
  // The query alone selects the page: without marker=m1 the reply has two items and marker m1,
  // with it three items and no marker.
  srv.On("/list", [](const testing::SeenRequest& r) {
    if (r.query.find("marker=m1") != std::string::npos) return testing::ScriptedReply{200, R"({"items":)" + Items(3) + "}"};
    return testing::ScriptedReply{200, R"({"marker":"m1","items":)" + Items(2) + "}"};
  });
  // No access key given: the client signs with the process-wide default credentials.
  v7conf::ACCESS_KEY = testvec::kReqAccessKey;
  v7conf::SECRET_KEY = testvec::kReqSecretKey;
  Config cfg;
  cfg.RSFHost = srv.Base();
  auto c = New(0, &cfg);
  // Clearing the defaults before the first request shows that New has already taken the keys, as
  // the signature is still checked below. It also keeps them out of later tests.
  v7conf::ACCESS_KEY.clear();
  v7conf::SECRET_KEY.clear();
  auto b = c->Bucket("pics");

  auto first = b.ListWithParts(base::Context(), "", "", 1000);
  ASSERT_EQ(first.err, nullptr) << base::ErrText(first.err);
  EXPECT_EQ(first.value.marker, "m1");
  ASSERT_EQ(first.value.items.size(), 2u);
  EXPECT_EQ(first.value.items[1].Parts, (std::vector<int64_t>{1, 2}));

  auto last = b.ListWithParts(base::Context(), "", first.value.marker, 1000);
  // The last page brings its items together with EOF, so a caller must use the items before
  // stopping on the error.
  EXPECT_EQ(last.err, base::ErrEOF());
  EXPECT_EQ(last.value.items.size(), 3u);
  EXPECT_EQ(last.value.marker, "");

  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // The empty prefix and marker are left out of the query, and the remaining parameters are in
  // alphabetical order.
  EXPECT_EQ(seen[0].target, "/list?bucket=pics&limit=1000&needparts=true");
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].authorization, testvec::kListAuthorization);
  EXPECT_EQ(seen[1].query, "bucket=pics&limit=1000&marker=m1&needparts=true");

  // The plain listing with a prefix, and no limit.
  b.List(base::Context(), "a b/", "", 0);
  // A limit of 0 is left out as well. The prefix is form-encoded: the space becomes "+" and the
  // slash "%2F".
  EXPECT_EQ(srv.Seen().back().query, "bucket=pics&prefix=a+b%2F");
}

TEST(BucketListingTest, AFailedPageKeepsTheStatus) {
  testing::ScriptedServer srv;
  srv.On("/list", 631, R"({"error":"no such bucket"})");
  // The temporary client lives to the end of this full expression, so it outlasts the call made
  // through its bucket.
  auto r = ClientFor(srv)->Bucket("gone").ListWithParts(base::Context(), "", "", 10);
  EXPECT_EQ(errors::HttpCodeOf(r.err), std::make_pair(631, std::string("no such bucket")));
  EXPECT_TRUE(r.value.items.empty());
  EXPECT_TRUE(r.value.marker.empty());
}

TEST(BucketOperationsTest, StatAndBatchRequests) {
  testing::ScriptedServer srv;
  std::string statPath = testvec::kStatPath;
  srv.On(statPath, 200, R"({"hash":"Fh","fsize":12,"putTime":17000000000000000,"mimeType":"text/plain"})");
  // The batch as a whole answers 200 while its second item has code 612. BatchMove then returns no
  // error, so callers must check the Code of each item.
  srv.On("/batch", 200, R"([{"code":200},{"code":612,"error":"no such file or directory"}])");
  auto c = ClientFor(srv);
  auto b = c->Bucket("pics");

  auto st = b.Stat(base::Context(), "a/b c");
  ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
  EXPECT_EQ(st.value.Hash, "Fh");
  EXPECT_EQ(st.value.Fsize, 12);
  EXPECT_EQ(st.value.PutTime, 17000000000000000);
  // No script is set for this path, so the server's default 404 comes back.
  EXPECT_EQ(errors::HttpCodeOf(b.Stat(base::Context(), "missing").err).first, 404);

  auto mv = b.BatchMove(base::Context(), {{"a", "b"}, {"c", "d"}});
  ASSERT_EQ(mv.err, nullptr) << base::ErrText(mv.err);
  ASSERT_EQ(mv.value.size(), 2u);
  EXPECT_EQ(mv.value[1].Code, 612);
  auto seen = srv.Seen();
  // Requests are kept in order of arrival: two stats, then the batch.
  const auto& batch = seen.back();
  EXPECT_EQ(batch.path, "/batch");
  EXPECT_EQ(batch.body, testvec::kBatchMoveBody);
  EXPECT_EQ(batch.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_FALSE(seen[0].authorization.empty());
}

TEST(PrivateUrlTest, DeadlineAndTokenMatchIndependentValues) {
  testing::ScriptedServer srv;
  auto c = ClientFor(srv);
  base::FakeClock clock(base::Clock::Wall::time_point(std::chrono::seconds(1700000000)));
  c->clock = &clock;
  GetPolicy p{600};
  EXPECT_EQ(c->MakePrivateUrl("http://io.example/a%20b.jpg?x=1", &p), testvec::kPrivateUrl600);
  EXPECT_EQ(c->MakePrivateUrl("http://io.example/k", nullptr), testvec::kPrivateUrlDefault);
  // A zero policy gives the same URL as a null one, so zero selects the default lifetime.
  GetPolicy zero{0};
  EXPECT_EQ(c->MakePrivateUrl("http://io.example/k", &zero), testvec::kPrivateUrlDefault);
}

TEST(UptokenTest, PolicyCarriesItsDeadlineAndOnlySetFields) {
  testing::ScriptedServer srv;
  auto c = ClientFor(srv);
  base::FakeClock clock(base::Clock::Wall::time_point(std::chrono::seconds(1700000000)));
  c->clock = &clock;
  // Takes the policy from after the last ":" of the token. Text that fails to decode gives "?",
  // which matches no expected policy.
  auto policyOf = [](const std::string& token) {
    auto parts = token.substr(token.rfind(':') + 1);
    return base::Base64Decode(parts, base::B64::kUrl).value_or("?");
  };
  PutPolicy p;
  p.Scope = "pics:k";
  std::string token = c->MakeUptoken(p);
  // With Expires unset the lifetime is 3600 seconds: 1700000000 + 3600 = 1700003600.
  EXPECT_EQ(policyOf(token), R"({"scope":"pics:k","deadline":1700003600})");
  // Signing the decoded bytes again must rebuild the same token, so the signature covers exactly
  // the policy that is sent.
  EXPECT_EQ(token, c->mac().SignWithData(policyOf(token)));
  p.Expires = 60;
  p.InsertOnly = 1;
  p.FileType = 2;
  EXPECT_EQ(policyOf(c->MakeUptoken(p)), R"({"scope":"pics:k","deadline":1700000060,"insertOnly":1,"fileType":2})");
}

TEST(ClientSetupTest, DefaultsAndZones) {
  auto c = New(0, nullptr);
  EXPECT_EQ(c->RSHost, conf::RS_HOST());
  EXPECT_EQ(c->RSFHost, DefaultRSFHost());
  EXPECT_EQ(c->IoHost, Zones()[0].IoHost);
  ASSERT_EQ(c->UpHosts.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(c->UpHosts[2].rfind("-H ", 0), 0u);
  EXPECT_EQ(New(4, nullptr)->UpHosts.size(), 2u);
  // Zones 0 and 4 were accepted above; these are the nearest values outside them.
  for (int zone : {-1, 5}) {
    try {
      New(zone, nullptr);
      // Reached only if New returns, since a bad zone is reported by throwing.
      ADD_FAILURE() << zone;
    } catch (const log::PanicError& e) {
      EXPECT_STREQ(e.what(), "invalid config: invalid zone");
    }
  }
}

}  // namespace
}  // namespace vamu::vamuapi
