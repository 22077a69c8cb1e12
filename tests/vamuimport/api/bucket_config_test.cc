// The bucket-configuration client against scripted loopback services: options and checks,
// region queries with the process-wide cache on a fake clock, the learnt listing host, domains,
// and a private URL fetched back from a server that checks its token.
#include "vamuimport/api/bucket_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "rpc/rpc/ctx_client.h"
#include "storage/auth/hmac.h"
#include "storage/rs/bucket_entry.h"
#include "storage/rs/scripted_server.h"
#include "vamuimport/api/endpoint.h"
#include "vamuimport/api/transport.h"
#include "vamuimport/model/config.h"

namespace vamu::api {
namespace {

using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::SeenRequest;

const wrexmac::Mac kMac{"AK", "secret-key"};

// Sends to loopback hosts only; any other host (the built-in defaults) fails at once, so no
// test waits on a name look-up.
class LoopbackOnly : public base::http::Transport {
 public:
  base::Result<std::unique_ptr<base::http::Response>> RoundTrip(const base::Context& ctx,
                                                                base::http::Request& req) override {
    if (req.url.Hostname() != "127.0.0.1") {
      // The inner transport is not reached on this path, so the request body is closed here.
      if (req.body) req.body->Close();
      return base::NewError("not a loopback host");
    }
    return inner_->RoundTrip(ctx, req);
  }

 private:
  std::shared_ptr<base::http::Transport> inner_ = NewTransport();
};

// The region cache belongs to the process, so it is emptied before and after each test; an entry
// left behind would hide a query that a test counts. The fake clock makes expiry exact without
// waiting.
class BucketConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRegionCache(); }
  void TearDown() override { ResetRegionCache(); }

  std::shared_ptr<Manager> Make(const std::string& bucket, std::vector<ConfigOption> extra = {},
                                wrexmac::Mac mac = kMac) {
    std::vector<ConfigOption> opts = {ConfigUcHost(uc.Base()), ConfigCredentials(mac),
                                      ConfigClientTransport(std::make_shared<LoopbackOnly>())};
    // Options apply in order, so a test's extra ones come last and override those above.
    opts.insert(opts.end(), extra.begin(), extra.end());
    Config cfg = NewConfig(opts);
    // The manager works with the address of the fixture's clock, so advancing that clock moves
    // time for managers already made.
    cfg.clock = &clock;
    auto m = NewManager(bucket, cfg);
    EXPECT_EQ(m.err, nullptr) << base::ErrText(m.err);
    return m.value;
  }
  // Regions of every bucket: one region with the given ttl whose listing host is rsf.
  void ServeRegions(int64_t ttl, const std::string& rsfHost = "rsf.example") {
    // The region name repeats the query string, which lets a test see the account and bucket that
    // were asked for. The captures are copies because the handler runs after this function has
    // returned.
    uc.On("/v4/query", [ttl, rsfHost](const SeenRequest& r) {
      return ScriptedReply{200, R"({"hosts":[{"ttl":)" + std::to_string(ttl) + R"(,"region":"r-)" + r.query +
                                    R"(","rsf":{"domains":[")" + rsfHost + R"("]}}]})"};
    });
  }

  // A fixed start lets tests compare fetchTime with an exact number.
  base::FakeClock clock{base::Clock::Wall::time_point(std::chrono::seconds(1700000000))};
  ScriptedServer uc;
};

TEST_F(BucketConfigTest, NewConfigAppliesOptionsInOrderAndKeepsDefaultsForEmptyValues) {
  auto t = NewTransport();
  // Empty strings and a null transport leave the earlier value in place, so r1 and t survive,
  // whereas a false flag is a real value and overrides the true before it.
  Config c = NewConfig({ConfigUcHost(""), ConfigRsfHost("r1"), ConfigRsfHost(""), ConfigClientTransport(t),
                        ConfigClientTransport(nullptr), ConfigUseHttps(true), ConfigUseHttps(false)});
  EXPECT_EQ(c.ucHost, model::DefaultUcHost());
  EXPECT_EQ(c.rsfHost, "r1");
  EXPECT_EQ(c.transport, t);
  EXPECT_FALSE(c.useHttps);
  EXPECT_EQ(c.credentials, nullptr);
  EXPECT_EQ(NewConfig({ConfigUcHost("uc2")}).ucHost, "uc2");
}

TEST_F(BucketConfigTest, NewManagerChecksInOrder) {
  struct Case {
    std::string bucket;
    std::optional<wrexmac::Mac> mac;
    std::string want;
  };
  // Each row gets past the checks of the rows above and fails at the next one. The first lacks
  // both a bucket and credentials and must report the bucket.
  const Case cases[] = {
      {"", std::nullopt, "bucket is empty"},
      {"b", std::nullopt, "credentials is empty"},
      {"b", wrexmac::Mac{"", ""}, "credentials.AccessKey is empty"},
      {"b", wrexmac::Mac{"ak", ""}, "credentials.SecretKey is empty"},
      {"a/b", kMac, "invalid bucket name"},
      {"a?x", kMac, "invalid bucket name"},
  };
  for (const auto& c : cases) {
    Config cfg = NewConfig();
    if (c.mac) cfg = NewConfig({ConfigCredentials(*c.mac)});
    auto m = NewManager(c.bucket, cfg);
    EXPECT_EQ(base::ErrText(m.err), c.want) << c.bucket;
  }
  auto m = NewManager("b", NewConfig({ConfigCredentials(kMac), ConfigUseHttps(true), ConfigUcHost("uc.example")}));
  ASSERT_EQ(m.err, nullptr);
  // The https flag also decides the scheme of the built-in listing host.
  EXPECT_EQ(m.value->client().RSFHost, "https://" + vamuapi::DefaultRsfHostName());
}

TEST_F(BucketConfigTest, RegionsAreCachedUntilAnyTtlRunsOut) {
  ServeRegions(10);
  auto m = Make("pics");
  auto g = m->GetBucketRegions(base::Context());
  ASSERT_EQ(g.err, nullptr) << base::ErrText(g.err);
  ASSERT_EQ(g.value.hosts.size(), 1u);
  EXPECT_EQ(g.value.hosts[0].region, "r-ak=AK&bucket=pics");
  EXPECT_EQ(g.value.fetchTime, 1700000000);
  auto seen = uc.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(seen[0].authorization.rfind("Wrex AK:", 0), 0u);

  clock.Advance(std::chrono::seconds(10));  // ttl + fetch time == now: still valid
  m->GetBucketRegions(base::Context());
  EXPECT_EQ(uc.Count("/v4/query"), 1u);
  // Now 1700000011 is past 1700000000 + 10, so the entry has expired.
  clock.Advance(std::chrono::seconds(1));
  m->GetBucketRegions(base::Context());
  EXPECT_EQ(uc.Count("/v4/query"), 2u);
  // Another manager of the same bucket and account shares the entry.
  Make("pics")->GetBucketRegions(base::Context());
  EXPECT_EQ(uc.Count("/v4/query"), 2u);
}

TEST_F(BucketConfigTest, TtlZeroHoldsWithinTheSecondAndEmptyGroupsHoldForever) {
  ServeRegions(0);
  auto m = Make("pics");
  m->GetBucketRegions(base::Context());
  m->GetBucketRegions(base::Context());
  EXPECT_EQ(uc.Count("/v4/query"), 1u);
  // Fetch time plus 0 is still equal to now within the same second; one second later it is smaller
  // and the entry is stale.
  clock.Advance(std::chrono::seconds(1));
  m->GetBucketRegions(base::Context());
  EXPECT_EQ(uc.Count("/v4/query"), 2u);

  // Replaces the reply for later queries. A group without regions has no ttl that could run out,
  // so the answer is still used a year later, and the third query is the one that first fetched
  // this bucket.
  uc.On("/v4/query", 200, R"({"hosts":[]})");
  auto empty = Make("empty");
  ASSERT_EQ(empty->GetBucketRegions(base::Context()).err, nullptr);
  clock.Advance(std::chrono::hours(24 * 365));
  auto g = empty->GetBucketRegions(base::Context());
  EXPECT_EQ(g.err, nullptr);
  EXPECT_TRUE(g.value.hosts.empty());
  EXPECT_EQ(uc.Count("/v4/query"), 3u);
}

TEST_F(BucketConfigTest, AccountsWithBucketsOfOneNameDoNotShareAnEntry) {
  ServeRegions(3600);
  auto a = Make("same", {}, wrexmac::Mac{"AK1", "s1"});
  auto b = Make("same", {}, wrexmac::Mac{"AK2", "s2"});
  EXPECT_EQ(a->GetBucketRegions(base::Context()).value.hosts[0].region, "r-ak=AK1&bucket=same");
  EXPECT_EQ(b->GetBucketRegions(base::Context()).value.hosts[0].region, "r-ak=AK2&bucket=same");
  // Asking the first account again shows that the second one's fetch did not overwrite its entry;
  // two queries in all confirm that this answer came from the cache.
  EXPECT_EQ(a->GetBucketRegions(base::Context()).value.hosts[0].region, "r-ak=AK1&bucket=same");
  EXPECT_EQ(uc.Count("/v4/query"), 2u);
}

TEST_F(BucketConfigTest, ConcurrentLookUpsOfOneBucketFetchOnce) {
  uc.On("/v4/query", [](const SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the others queue up
    return ScriptedReply{200, R"({"hosts":[{"ttl":3600,"region":"r"}]})"};
  });
  std::vector<std::shared_ptr<Manager>> managers;
  // Separate managers, so the single fetch must come from the shared cache and not from state
  // inside one manager.
  for (int i = 0; i < 8; ++i) managers.push_back(Make("pics"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (auto& m : managers) {
    // The reply holds one region, so each successful look-up adds 1 and a failed one adds nothing;
    // the total of 8 means all succeeded.
    threads.emplace_back([&ok, m] { ok += m->GetBucketRegions(base::Context()).value.hosts.size(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(uc.Count("/v4/query"), 1u);
}

TEST_F(BucketConfigTest, FailedFetchLeavesTheCacheAlone) {
  ServeRegions(5);
  auto m = Make("pics");
  ASSERT_EQ(m->GetBucketRegions(base::Context()).err, nullptr);
  // Six seconds exceed the ttl of 5, so the next call has to query again.
  clock.Advance(std::chrono::seconds(6));
  uc.On("/v4/query", 502, R"({"error":"down"})");
  auto g = m->GetBucketRegions(base::Context());
  // The failure is reported to the caller instead of the expired regions.
  EXPECT_EQ(base::ErrText(g.err), "502 Bad Gateway");
  ServeRegions(5);
  // The expired entry is still there and is replaced by the next successful fetch.
  EXPECT_EQ(m->GetBucketRegions(base::Context()).err, nullptr);
  EXPECT_EQ(m->GetBucketRegions(base::Context()).value.fetchTime, 1700000006);
  // The first fetch, the failed one and the one that replaced the entry; the last look-up was
  // served from the cache.
  EXPECT_EQ(uc.Count("/v4/query"), 3u);
}

TEST_F(BucketConfigTest, ListingHostIsLearntFromTheRegionsUnlessConfigured) {
  ScriptedServer rsf;
  rsf.On("/list", 200, R"({"marker":"","items":[{"key":"a","fsize":1}]})");
  ServeRegions(3600, rsf.Base());
  auto m = Make("pics");
  auto page = m->ListWithParts(base::Context(), "", "", 1000);
  // An empty marker means there are no more pages, which is reported as the end error along with
  // the items, so the page is still usable.
  EXPECT_EQ(page.err, base::ErrEOF());
  ASSERT_EQ(page.value.items.size(), 1u);
  EXPECT_EQ(m->client().RSFHost, rsf.Base());
  m->ListWithParts(base::Context(), "", "", 1000);
  // The second listing reuses the learnt host without another region query.
  EXPECT_EQ(uc.Count("/v4/query"), 1u);
  EXPECT_EQ(rsf.Count("/list"), 2u);

  // With the cache emptied, an unchanged query count can only mean that the configured host made
  // the look-up unnecessary.
  ResetRegionCache();
  auto configured = Make("other", {ConfigRsfHost(rsf.Base())});
  configured->ListWithParts(base::Context(), "p", "", 10);
  EXPECT_EQ(uc.Count("/v4/query"), 1u);
  EXPECT_EQ(rsf.Seen().back().query, "bucket=other&limit=10&needparts=true&prefix=p");

  // No regions, a region without listing hosts, or a failed query: the listing goes to the
  // current host.
  for (const char* reply : {R"({"hosts":[]})", R"({"hosts":[{"ttl":60,"region":"r","rsf":{}}]})", "not json"}) {
    uc.On("/v4/query", 200, reply);
    // The query count goes into the name, so each reply gets a bucket that is not cached yet:
    // none1, then none2, and so on.
    auto none = Make(std::string("none") + std::to_string(uc.Count("/v4/query")));
    // The default host is refused by LoopbackOnly, so this listing fails; only the choice of host
    // matters here.
    none->ListWithParts(base::Context(), "", "", 1);
    EXPECT_EQ(none->client().RSFHost, CreateEndPoint(false, vamuapi::DefaultRsfHostName())) << reply;
  }
}

TEST_F(BucketConfigTest, Domains) {
  uc.On("/v3/domains", 200, R"([{"domain":"d.example","domaintype":0,"tbl":"pics","refresh":false}])");
  auto m = Make("pics");
  auto d = m->GetBucketDomainsFromServer(base::Context(), "pics");
  ASSERT_EQ(d.err, nullptr) << base::ErrText(d.err);
  ASSERT_EQ(d.value.size(), 1u);
  EXPECT_EQ(d.value[0].domain, "d.example");
  EXPECT_EQ(d.value[0].domaintype, 0);
  // The reply has no uid, and the field stays unset instead of becoming 0.
  EXPECT_FALSE(d.value[0].uid.has_value());
  EXPECT_EQ(uc.Seen().back().query, "tbl=pics");
  EXPECT_EQ(base::ErrText(m->GetBucketDomainsFromServer(base::Context(), "").err), "bucket is empty");
  uc.On("/v3/domains", 401, R"({"error":"bad token"})");
  // The error text comes from the status line, not from the error field of the reply.
  EXPECT_EQ(base::ErrText(m->GetBucketDomainsFromServer(base::Context(), "pics").err), "401 Unauthorized");
}

TEST_F(BucketConfigTest, PrivateUrlIsFetchedBackWhileValid) {
  // A download server that checks the token over everything before "&token=" and the deadline
  // against the real time.
  ScriptedServer io;
  io.On("/obj/a b.txt", [](const SeenRequest& r) {
    std::string target = r.target;
    size_t at = target.find("&token=");
    size_t e = target.find("e=");
    // A URL without a deadline or a token is refused before anything is parsed.
    if (at == std::string::npos || e == std::string::npos) return ScriptedReply{401, "{}"};
    // The signature covers the URL as it was made, with io.host, while the request itself arrives
    // at a loopback address, so the original host is put back.
    std::string signedPart = "http://" + std::string("io.host") + target.substr(0, at);
    // A SHA-1 sum has 20 bytes, which is 28 base64 characters with one padding sign at the end; 27
    // leaves the padding off.
    std::string want = "AK:" + base::UrlsafeBase64(auth::HmacSha1Sum("secret-key", signedPart)).substr(0, 27);
    // Takes the digits between "e=" and "&token=": with e at position 10 and 10 digits, at is 22
    // and the length is 22 - 10 - 2 = 10.
    int64_t deadline = std::stoll(target.substr(e + 2, at - e - 2));
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    if (target.substr(at + 7) != want || deadline < now) return ScriptedReply{401, R"({"error":"bad token"})"};
    return ScriptedReply{200, R"("content")"};
  });
  auto fetch = [&](const std::string& url) {
    auto req = base::http::NewRequest("GET", url.substr(0, 7) + io.Base().substr(7) + url.substr(14));
    EXPECT_EQ(req.err, nullptr);
    auto r = rpc::DefaultCtxClient().Do(base::Context(), req.value);
    // A transport failure gives 0, which matches neither expected status.
    return r.err ? 0 : r.value->statusCode;
  };
  // The server compares the deadline with the system clock, so this fake one has to start at the
  // real time.
  base::FakeClock now(std::chrono::system_clock::now());
  Config cfg = NewConfig({ConfigCredentials(kMac)});
  cfg.clock = &now;
  auto m = NewManager("pics", cfg).value;
  std::string url = m->MakePrivateUrl("http://io.host/obj/a%20b.txt", 60);
  EXPECT_EQ(fetch(url), 200) << url;
  std::string tampered = url;
  // The token ends the URL, so flipping one bit of the last character changes the signature and
  // nothing else.
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_EQ(fetch(tampered), 401);
  // Made two hours ago with one hour of validity: refused.
  base::FakeClock past(std::chrono::system_clock::now() - std::chrono::hours(2));
  cfg.clock = &past;
  EXPECT_EQ(fetch(NewManager("pics", cfg).value->MakePrivateUrl("http://io.host/obj/a%20b.txt", 0)), 401);
}

}  // namespace
}  // namespace vamu::api
