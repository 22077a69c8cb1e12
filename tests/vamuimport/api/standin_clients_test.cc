// The bucket clients against the stand-in platform, which checks every signature on its own:
// the bucket record, regions and domains, listing pages and markers, stat paths, and private
// URLs fetched back; a client with the wrong secret is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "rpc/rpc/ctx_client.h"
#include "standin_fixture.h"
#include "storage/auth/digest.h"
#include "storage/auth/wrexmac.h"
#include "storage/rs/marker.h"
#include "storage/rs/tblmgr_client.h"
#include "storage/rs/uri.h"
#include "storage/rs/vamuapi/client.h"
#include "vamuimport/api/bucket_config.h"
#include "foundation/errors/errors.h"

namespace vamu::api {
namespace {

class StandinClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/standin-clients-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto sp = testing::StandinProcess::Start(
        R"({"storage_dir":")" + dir_ + R"(/store","accounts":[{"access_key":"ak","secret_key":"sk","uid":1}],)"
        R"("buckets":[{"name":"bucket","owner":"ak","region":"z0","itbl":1234,"ttl":5}],)"
        R"("objects":[{"bucket":"bucket","key":"a/b.txt","data":"ab"},{"bucket":"bucket","key":"hello","data":"hello"},)"
        R"({"bucket":"bucket","key":"k1","data":"1"},{"bucket":"bucket","key":"k2","data":"22"},)"
        R"({"bucket":"bucket","key":"x y","data":"xy"}]})");
    ASSERT_EQ(sp.err, nullptr) << base::ErrText(sp.err);
    sp_ = std::move(sp.value);
  }
  static void TearDownTestSuite() {
    // The process goes first because its store lies inside dir_; removing the directory under a
    // running process would pull its files away.
    sp_.reset();
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    // A failed start returns from SetUpTestSuite with sp_ still null. Checking here keeps a test
    // from dereferencing it through S().
    ASSERT_NE(sp_, nullptr);
    ResetRegionCache();
  }
  void TearDown() override { ResetRegionCache(); }

  static testing::StandinProcess& S() { return *sp_; }
  // Requests of the log whose target starts with prefix.
  static size_t Logged(const std::string& prefix) {
    // The log covers everything since the process started, so a caller compares two counts instead
    // of expecting an absolute one. An entry without a target adds nothing.
    auto v = base::json::Parse(S().Log());
    size_t n = 0;
    for (const auto& e : v.value.items) {
      const auto* t = e.Find("target");
      // rfind with position 0 can only match at the very start, so this is a prefix test and a
      // query string after the path does not matter. The result adds 0 or 1.
      n += t && t->s.rfind(prefix, 0) == 0;
    }
    return n;
  }
  std::shared_ptr<Manager> Make(const std::string& secret = "sk") {
    Config cfg = NewConfig({ConfigUcHost(S().ports().uc), ConfigCredentials(wrexmac::Mac{"ak", secret})});
    // The manager works with the fixture's own clock by pointer, so advancing it in a test moves
    // the manager's time. The manager must therefore not be used after the test object is gone.
    cfg.clock = &clock;
    auto m = NewManager("bucket", cfg);
    EXPECT_EQ(m.err, nullptr) << base::ErrText(m.err);
    return m.value;
  }

  // Starts at the real time because the deadlines of private URLs made from it are judged by
  // another process, which does not see this clock.
  base::FakeClock clock{std::chrono::system_clock::now()};
  static inline std::unique_ptr<testing::StandinProcess> sp_;
  static inline std::string dir_;
};

TEST_F(StandinClientsTest, BucketRecordIsSignedAndAWrongSecretIsRefused) {
  auto good = tblmgr::v2::New(S().ports().uc, wrexmac::NewTransport(wrexmac::Mac{"ak", "sk"}, nullptr));
  auto r = good.Bucket(xlog::NewDummy(), "bucket");
  ASSERT_EQ(r.err, nullptr) << base::ErrText(r.err);
  EXPECT_EQ(r.value.Tbl, "bucket");
  EXPECT_EQ(r.value.Itbl, 1234u);
  EXPECT_EQ(r.value.Region, "z0");
  EXPECT_EQ(errors::HttpCodeOf(good.Bucket(xlog::NewDummy(), "nothere").err).first, 631);

  // Same access key, other secret: the request is well formed and only the signature differs, so
  // the refusal comes from the check of the signature.
  auto bad = tblmgr::v2::New(S().ports().uc, wrexmac::NewTransport(wrexmac::Mac{"ak", "wrong"}, nullptr));
  EXPECT_EQ(errors::HttpCodeOf(bad.Bucket(xlog::NewDummy(), "bucket").err), std::make_pair(401, std::string("bad token")));
}

TEST_F(StandinClientsTest, RegionsAreCachedAndFetchedAgainOnceExpired) {
  auto m = Make();
  // Earlier tests may have queried already, so the counts below are relative to this one.
  size_t before = Logged("/v4/query");
  auto g = m->GetBucketRegions(base::Context());
  ASSERT_EQ(g.err, nullptr) << base::ErrText(g.err);
  ASSERT_EQ(g.value.hosts.size(), 1u);
  EXPECT_EQ(g.value.hosts[0].region, "z0");
  EXPECT_EQ(g.value.hosts[0].rsf.GetOneHost(), S().ports().rsf);
  // No time has passed on the fake clock, so the cached answer serves this call and the log grows
  // by one for the two calls together.
  m->GetBucketRegions(base::Context());
  EXPECT_EQ(Logged("/v4/query"), before + 1);
  clock.Advance(std::chrono::seconds(6));  // past the bucket's ttl of 5 s
  m->GetBucketRegions(base::Context());
  EXPECT_EQ(Logged("/v4/query"), before + 2);

  // The regions fetched a moment ago are still fresh. Without this reset they might answer the
  // manager with the wrong secret before any request is refused.
  ResetRegionCache();
  EXPECT_EQ(base::ErrText(Make("wrong")->GetBucketRegions(base::Context()).err), "401 Unauthorized");
}

TEST_F(StandinClientsTest, DomainsOfTheBucket) {
  auto d = Make()->GetBucketDomainsFromServer(base::Context(), "bucket");
  ASSERT_EQ(d.err, nullptr) << base::ErrText(d.err);
  ASSERT_FALSE(d.value.empty());
  EXPECT_EQ(d.value[0].tbl, "bucket");
  EXPECT_EQ(d.value[0].uid, 1);
}

TEST_F(StandinClientsTest, ListingPagesFollowMarkersThroughTheLearntHost) {
  auto m = Make();
  std::vector<std::string> keys;
  std::string marker;
  int pages = 0;
  for (;;) {
    // Five keys at two a page arrive as 2, 2 and 1. The last page carries its items together with
    // ErrEOF, so the items must be collected before the error is looked at, or "x y" would be
    // lost.
    auto page = m->ListWithParts(base::Context(), "", marker, 2);
    ++pages;
    for (const auto& it : page.value.items) keys.push_back(it.Key);
    if (page.err == base::ErrEOF()) break;
    ASSERT_EQ(page.err, nullptr) << base::ErrText(page.err);
    // An unfinished page has to name where to go on; an empty marker would start the listing again
    // from the first key.
    ASSERT_FALSE(page.value.marker.empty());
    marker = page.value.marker;
    // Bounds the loop should the markers ever stop advancing.
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a/b.txt", "hello", "k1", "k2", "x y"}));
  EXPECT_EQ(pages, 3);
  // Make configures only the uc host, so the listing host must have been taken from the bucket's
  // regions.
  EXPECT_EQ(m->client().RSFHost, S().ports().rsf);

  // Our own marker of a key continues after it; a prefix narrows the listing.
  auto after = m->ListWithParts(base::Context(), "", rsfmarker::Marker{0, "hello"}.Encode().value, 1000);
  EXPECT_EQ(after.err, base::ErrEOF());
  // After "hello" there remain "k1", "k2" and "x y"; the key named by the marker is itself left
  // out.
  ASSERT_EQ(after.value.items.size(), 3u);
  EXPECT_EQ(after.value.items[0].Key, "k1");
  auto prefixed = m->ListWithParts(base::Context(), "k", "", 1000);
  EXPECT_EQ(prefixed.value.items.size(), 2u);
}

TEST_F(StandinClientsTest, StatThroughBothPathEncodings) {
  vamuapi::Config cfg;
  cfg.AccessKey = "ak";
  cfg.SecretKey = "sk";
  cfg.RSHost = S().ports().rs;
  auto c = vamuapi::New(0, &cfg);
  auto st = c->Bucket("bucket").Stat(base::Context(), "x y");
  ASSERT_EQ(st.err, nullptr) << base::ErrText(st.err);
  EXPECT_EQ(st.value.Fsize, 2);
  EXPECT_EQ(errors::HttpCodeOf(c->Bucket("bucket").Stat(base::Context(), "missing").err).first, 612);

  // The scheduler's existence check: the escaped entry name, signed by the digest transport.
  auto http = std::make_shared<base::http::Client>();
  http->transport = digest::NewTransport(digest::Mac{"ak", "sk"}, nullptr);
  rpc::CtxClient rs(http);
  // One key holds a slash and the other a space, characters that would alter the request path if
  // sent raw. Both objects hold two bytes, so one expected size fits both.
  for (const char* key : {"a/b.txt", "x y"}) {
    vamuapi::Entry e;
    base::Error err = rs.Call(base::Context(), &e, S().ports().rs + "/stat/" + uri::Encode(std::string("bucket:") + key));
    ASSERT_EQ(err, nullptr) << key << ": " << base::ErrText(err);
    EXPECT_EQ(e.Fsize, 2) << key;
  }
}

TEST_F(StandinClientsTest, PrivateUrlIsFetchedBackUntilItExpires) {
  // A failed exchange yields status 0, so a connection error cannot pass for the 401 that several
  // checks below expect.
  auto fetch = [](const std::string& url) {
    auto r = rpc::DefaultCtxClient().Get(base::Context(), url);
    if (r.err) return std::make_pair(0, std::string());
    return std::make_pair(r.value->statusCode, base::ReadAll(*r.value->body).value);
  };
  auto m = Make();
  std::string base = S().ports().io + "/bucket/a/b.txt";
  EXPECT_EQ(fetch(base).first, 401);  // a private bucket needs a token
  std::string url = m->MakePrivateUrl(base, 60);
  EXPECT_EQ(fetch(url), std::make_pair(200, std::string("ab")));
  std::string tampered = url;
  // Picks a letter that differs from the present last one, so the URL really changes whatever the
  // token ends with.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(fetch(tampered).first, 401);
  clock.Advance(-std::chrono::hours(2));
  EXPECT_EQ(fetch(m->MakePrivateUrl(base, 3600)).first, 401);  // made two hours ago for one
}

}  // namespace
}  // namespace vamu::api
