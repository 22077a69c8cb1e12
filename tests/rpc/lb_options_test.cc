// The optional behaviours of the load-balanced client: failover with its default breaker, DNS
// resolution with background refresh, the speed ban, and the proxy-aware transport (proxies,
// re-proxying, dial errors).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/errors.h"
#include "rpc/lb/body_reader.h"
#include "rpc/lb/client.h"
#include "rpc/lb/random.h"
#include "rpc/lb/selector.h"
#include "rpc/lb/transport.h"
#include "foundation/log_capture.h"
#include "rpc/lb_server.h"

namespace vamu::lb {
namespace {

using namespace std::chrono_literals;
using testing::FromFirst;
using testing::Reply;
using testing::ScriptedServer;

std::string Closed() { return "http://127.0.0.1:" + std::to_string(testing::ClosedPort()); }

// ---- failover ---------------------------------------------------------------------------

class FailoverTest : public ::testing::Test {
 protected:
  CtxClient Make(FailoverPolicy* policy, uint32_t tries = 2) {
    primaryCfg.Hosts = {primary.base()};
    primaryCfg.TryTimes = tries;
    failoverCfg.Hosts = {failover.base()};
    return NewCtxClientWithFailover(primaryCfg, &failoverCfg, NewTransport(nullptr), NewTransport(nullptr), policy);
  }
  ScriptedServer primary, failover;
  Config primaryCfg, failoverCfg;
};

TEST_F(FailoverTest, PrimaryFailureGoesToFailoverAfterItsTries) {
  primary.Default(Reply{502, "bad"});
  failover.Default(Reply{200, "fo"});
  FailoverPolicy policy;
  auto cli = Make(&policy);
  EXPECT_TRUE(policy.ShouldFailover) << "defaults are written back into the policy";
  auto r = cli.PostWithHostRet(Context(), "/p", "text/plain", NewBytesBody("body"), 4);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value.host, failover.base());
  EXPECT_EQ(base::ReadAll(*r.value.resp->body).value, "fo");
  EXPECT_EQ(primary.hits(), 2u);
  ASSERT_EQ(failover.hits(), 1u);
  EXPECT_EQ(failover.seen()[0].body, "body");
  // A 500 is not a failover case.
  primary.Default(Reply{500, "err"});
  r = cli.PostWithHostRet(Context(), "/p", "", nullptr, 0);
  EXPECT_EQ(r.value.resp->statusCode, 500);
  EXPECT_EQ(failover.hits(), 1u);
}

TEST_F(FailoverTest, OnceBodySentByThePrimaryIsNotSentAgain) {
  primary.Default(Reply{503, "busy"});
  auto cli = Make(nullptr);
  auto r = cli.PostWith(Context(), "/p", "text/plain", base::http::StringBody("once"), 4);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value->statusCode, 503);
  EXPECT_EQ(primary.hits(), 1u);
  EXPECT_EQ(failover.hits(), 0u);
}

TEST_F(FailoverTest, DefaultBreakerThatRefusesSendsOnlyToFailover) {
  primaryCfg.Hosts = {Closed()};
  primaryCfg.TryTimes = 1;
  failoverCfg.Hosts = {failover.base()};
  FailoverPolicy policy;
  policy.BreakerConfig.BreakerEnable = true;
  policy.BreakerConfig.BreakerUseClassicMode = true;
  policy.BreakerConfig.BreakerConsecutiveFailures = 1;
  policy.BreakerConfig.BreakerName = "primary";
  auto cli = NewCtxClientWithFailover(primaryCfg, &failoverCfg, NewTransport(nullptr), NewTransport(nullptr), &policy);
  EXPECT_TRUE(policy.BreakerConfig.ShouldBreak);
  // Two dial failures trip the default breaker (each call still ends on the failover group).
  for (int i = 0; i < 2; ++i) {
    auto r = cli.Get(Context(), "/g");
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(r.value->statusCode, 200);
  }
  // Now the primary is not tried: a once-only body goes straight to the failover group.
  auto r = cli.PostWith(Context(), "/once", "text/plain", base::http::StringBody("b"), 1);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(failover.seen().back().body, "b");
  EXPECT_EQ(failover.hits(), 3u);
}

// ---- DNS resolution ---------------------------------------------------------------------

std::vector<std::string> Raws(const Selector& s) {
  std::vector<std::string> out;
  for (const auto& h : *s.Snapshot()) out.push_back(h->raw);
  return out;
}

TEST(DnsTest, NamesResolveToOneHostPerAddressWithPinnedHost) {
  std::atomic<int> lookups{0};
  std::atomic<bool> fail{false};
  base::FakeClock clock;
  SelectorConfig sc;
  sc.DnsResolve = true;
  sc.DnsCacheTimeS = 10;
  sc.Clock = &clock;
  sc.LookUpHost = [&](const std::string& name) -> Result<std::vector<std::string>> {
    ++lookups;
    if (fail) return base::NewError("lookup " + name + ": no such host");
    return std::vector<std::string>{"10.0.0.1", "fd00::1"};
  };
  auto s = Selector::New({"http://svc.example:8080/p", "https://tls.example"}, sc);
  ASSERT_EQ(s.err, nullptr);
  EXPECT_EQ(Raws(*s.value), (std::vector<std::string>{"http://10.0.0.1:8080", "http://[fd00::1]:8080",
                                                      "https://tls.example"}));
  // An https host is not resolved: the host as configured stays in its place.
  EXPECT_EQ(s.value->GetHosts(), (std::vector<std::string>{"svc.example:8080", "svc.example:8080", "tls.example"}));
  EXPECT_EQ(lookups, 1);

  // A failed refresh keeps the list and is tried again at the next call.
  fail = true;
  auto xl = xlog::NewDummy();
  clock.Advance(11s);
  auto waitLookups = [&](int n) {
    for (int i = 0; i < 500 && lookups < n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(lookups, n);
  };
  ASSERT_TRUE(s.value->Get(*xl).host);
  waitLookups(2);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(s.value->Get(*xl).host);
  waitLookups(3);
  EXPECT_EQ(Raws(*s.value).size(), 3u);

  // An update replaces what the refresh resolves from.
  fail = false;
  for (int i = 0; i < 500 && s.value->Get(*xl).host && lookups < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.value->UpdateHosts({"http://other.example:1"}, ""), nullptr);
  ASSERT_EQ(s.value->ResolveDns(), nullptr);
  EXPECT_EQ(Raws(*s.value), (std::vector<std::string>{"http://10.0.0.1:1", "http://[fd00::1]:1"}));

  sc.LookUpHost = [](const std::string&) -> Result<std::vector<std::string>> { return base::NewError("down"); };
  EXPECT_EQ(base::ErrText(Selector::New({"http://svc.example"}, sc).err), "s.resloveDns failed: down");
}

TEST(DnsTest, ClientSendsPinnedHostToResolvedAddress) {
  ScriptedServer srv;
  FromFirst first;
  for (bool notHold : {false, true}) {
    Config cfg;
    cfg.Hosts = {"http://svc.example:" + std::to_string(srv.port())};
    cfg.DnsResolve = true;
    cfg.LookupHostNotHoldHost = notHold;
    cfg.LookupHost = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    auto cli = NewCtxClient(cfg, NewTransport(nullptr));
    ASSERT_EQ(cli.Get(Context(), "/d").err, nullptr);
    EXPECT_EQ(srv.seen().back().host, notHold ? srv.hostPort() : "svc.example:" + std::to_string(srv.port()));
  }
}

// ---- speed ban --------------------------------------------------------------------------

// A body that gives n bytes in reads of 1000, each taking 2 s on the clock.
class SlowBody : public base::ReadCloser {
 public:
  SlowBody(int64_t n, base::FakeClock& clock) : left_(n), clock_(clock) {}
  base::IoResult Read(std::span<char> buf) override {
    if (left_ == 0) return {0, base::ErrEOF()};
    clock_.Advance(2s);
    size_t n = static_cast<size_t>(std::min<int64_t>({left_, 1000, static_cast<int64_t>(buf.size())}));
    left_ -= static_cast<int64_t>(n);
    return {n, nullptr};
  }
  Error Close() override { return nullptr; }

 private:
  int64_t left_;
  base::FakeClock& clock_;
};

TEST(SpeedBanTest, SlowRepliesAboveTheThresholdAreBanned) {
  struct Case {
    int64_t size;
    bool banned;
  };
  for (const Case& c : std::vector<Case>{{5000, true}, {800, false}}) {
    base::FakeClock clock;
    Error got = base::NewError("not called");
    BodyReader r(nullptr, SpeedLimit{1000, 1000}, std::make_unique<SlowBody>(c.size, clock), "http://h",
                 [&](const Error& ban) { got = ban; }, &clock);
    auto all = base::ReadAll(r);
    EXPECT_EQ(all.value.size(), static_cast<size_t>(c.size));
    EXPECT_EQ(r.Close(), nullptr);
    EXPECT_EQ(got != nullptr, c.banned) << c.size;
    if (got) {
      EXPECT_NE(got->text().find("ban host(http://h) below Bps: speed(500.000000) < banHostsBelowBps(1000)"), std::string::npos) << got->text();
    }
  }
}

TEST(SpeedBanTest, BanRejectsTheHostsPromise) {
  ScriptedServer srv;
  srv.Default(Reply{200, std::string(5000, 'x')});
  Config cfg;
  cfg.Hosts = {srv.base()};
  cfg.TryTimes = 1;
  cfg.SpeedLimit = SpeedLimit{1000, 1'000'000'000'000'000};  // no read is that fast
  cfg.BreakerConfig.BreakerEnable = true;
  cfg.BreakerConfig.BreakerUseClassicMode = true;
  cfg.BreakerConfig.BreakerConsecutiveFailures = 1;
  auto cli = NewCtxClient(cfg, NewTransport(nullptr));
  for (int i = 0; i < 2; ++i) {
    auto r = cli.Get(Context(), "/big");
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(base::ReadAll(*r.value->body).value.size(), 5000u);
    r.value->body->Close();
  }
  EXPECT_EQ(cli.Get(Context(), "/big").err, ErrServiceNotAvailable()) << "two bans trip the host's breaker";
}

// ---- proxies ----------------------------------------------------------------------------

TEST(ProxyTest, ProxiesGetAbsoluteFormAndReproxyOnFailure) {
  ScriptedServer bad, good;
  bad.Default(Reply{503, "busy"});
  good.Default(Reply{200, "via proxy"});
  FromFirst first;
  TransportConfig tc;
  tc.Proxys = {bad.base(), good.base()};
  auto tr = NewTransport(&tc);
  EXPECT_EQ(tc.DialTimeoutMS, 2000);
  EXPECT_EQ(tc.FailRetryIntervalS, -1);
  Config cfg;
  cfg.Hosts = {"http://origin.example:9000"};
  auto cli = NewCtxClient(cfg, tr);
  auto r = cli.PostWith(Context(), "/obj?x=1", "text/plain", NewBytesBody("data"), 4);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(base::ReadAll(*r.value->body).value, "via proxy");
  ASSERT_EQ(good.hits(), 1u);
  EXPECT_EQ(good.seen()[0].target, "http://origin.example:9000/obj?x=1");
  EXPECT_EQ(good.seen()[0].body, "data") << "a replayable body goes again";
  EXPECT_EQ(bad.hits(), 1u);

  // A streamed body that reached a proxy is not sent again: the 503 comes back.
  cli = NewCtxClient(cfg, NewTransport(&tc));
  r = cli.PostWith(Context(), "/s", "text/plain", base::http::StringBody("once"), 4);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value->statusCode, 503);
  EXPECT_EQ(good.hits(), 1u);
}

TEST(ProxyTest, DialErrorsGoToTheNextProxyAndNoneLeftIsAProxyError) {
  ScriptedServer good;
  FromFirst first;
  TransportConfig tc;
  tc.Proxys = {Closed(), good.base()};
  Config cfg;
  cfg.Hosts = {"http://origin.example"};
  auto cli = NewCtxClient(cfg, NewTransport(&tc));
  auto r = cli.PostWith(Context(), "/s", "text/plain", base::http::StringBody("once"), 4);
  ASSERT_EQ(r.err, nullptr) << base::ErrText(r.err);
  ASSERT_EQ(good.hits(), 1u);
  EXPECT_EQ(good.seen().at(0).body, "once") << "nothing was sent to the closed proxy";

  // Proxy credentials stay out of every log line (breaker names included).
  vamu::testing::LogCapture cap;
  log::SetOutputLevel(log::Ldebug);
  TransportConfig dead;
  dead.Proxys = {"http://proxyuser:secret@127.0.0.1:" + std::to_string(testing::ClosedPort())};
  dead.FailRetryIntervalS = 60;
  Config cfg2;
  cfg2.Hosts = {"http://origin.example"};
  cfg2.TryTimes = 1;
  auto cli2 = NewCtxClient(cfg2, NewTransport(&dead));
  for (int i = 0; i < 2; ++i) {
    auto e = cli2.Get(Context(), "/").err;
    ASSERT_NE(base::As<ProxyError>(e), nullptr) << base::ErrText(e);
    EXPECT_TRUE(base::http::IsDialError(e));
    EXPECT_FALSE(ShouldRetry(0, e)) << "a proxy's failure is not the host's";
  }
  auto e = cli2.Get(Context(), "/").err;
  ASSERT_NE(base::As<ProxyError>(e), nullptr);
  EXPECT_TRUE(base::Is(e, ErrServiceNotAvailable()));
  EXPECT_NE(cap.w.s.find("is during punish"), std::string::npos);
  EXPECT_EQ(cap.w.s.find("secret"), std::string::npos) << cap.w.s;
  EXPECT_EQ(cap.w.s.find("proxyuser"), std::string::npos) << cap.w.s;

  // Nor does a host's own password, when its last try fails.
  Config cfg3;
  cfg3.Hosts = {"http://hostuser:hostsecret@127.0.0.1:" + std::to_string(testing::ClosedPort())};
  cfg3.TryTimes = 1;
  auto cli3 = NewCtxClient(cfg3, NewTransport(nullptr));
  // Nor a signed URL's token in the query of the call.
  EXPECT_TRUE(base::http::IsDialError(cli3.Get(Context(), "/obj?e=1&token=signedtoken").err));
  EXPECT_NE(cap.w.s.find("no more try"), std::string::npos) << cap.w.s;
  EXPECT_EQ(cap.w.s.find("hostsecret"), std::string::npos) << cap.w.s;
  EXPECT_EQ(cap.w.s.find("signedtoken"), std::string::npos) << cap.w.s;

  // A host with a path of 100,000 bytes is cut in every line of a failed call.
  cap.w.s.clear();
  Config cfg4;
  cfg4.Hosts = {"http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/" + std::string(100000, 'p')};
  cfg4.TryTimes = 2;
  auto cli4 = NewCtxClient(cfg4, NewTransport(nullptr));
  EXPECT_TRUE(base::http::IsDialError(cli4.Get(Context(), "/").err));
  EXPECT_NE(cap.w.s.find("retry host"), std::string::npos);
  for (size_t pos = 0, end; pos < cap.w.s.size(); pos = end + 1) {
    end = cap.w.s.find('\n', pos);
    if (end == std::string::npos) end = cap.w.s.size();
    EXPECT_LT(end - pos, 8192u) << cap.w.s.substr(pos, 200);
  }
}

TEST(TransportTest, CancelRequestAbortsARoundTripInFlight) {
  ScriptedServer srv;
  srv.Default(Reply{200, "", -1ms});
  auto tr = NewTransport(nullptr);
  auto req = base::http::NewRequest("GET", srv.base() + "/slow");
  ASSERT_EQ(req.err, nullptr);
  tr->CancelRequest(req.value);  // not in flight: nothing happens
  std::thread t([&] {
    for (int i = 0; i < 500 && srv.hits() == 0; ++i) std::this_thread::sleep_for(10ms);
    tr->CancelRequest(req.value);
  });
  auto r = tr->RoundTrip(Context(), req.value);
  t.join();
  EXPECT_NE(r.err, nullptr);
}

}  // namespace
}  // namespace vamu::lb
