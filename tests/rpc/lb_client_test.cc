// The load-balanced client against loopback servers: host selection and try counts, the retry
// rule, bodies on retries, Host headers and path prefixes, the timing entry, breakers that
// refuse every host, cancellation, Alter and host updates, and the checked forms that take hosts
// from a peer.
#include "rpc/lb/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/http/errors.h"
#include "base/text.h"
#include "foundation/bytes/reader.h"
#include "foundation/errors/errors.h"
#include "rpc/lb/random.h"
#include "rpc/lb/transport.h"
#include "rpc/lb_server.h"
#include "rpc/rpc/errors.h"

namespace vamu::lb {
namespace {

using namespace std::chrono_literals;
using testing::FromFirst;
using testing::Reply;
using testing::ScriptedServer;

Context Ctx(const xlog::LoggerPtr& xl) { return xlog::NewContext(Context(), xl); }

int StatusOf(const Error& err) { return errors::HttpCodeOf(err).first; }

TEST(LbRulesTest, RetryReproxyBreakFailover) {
  Error plain = base::NewError("connection reset");
  Error reply = rpc::NewError(502, "bad gateway");
  Error proxy = std::make_shared<base::UrlError>("Get", "http://h/", std::make_shared<ProxyError>(plain));
  Error wrappedReply = base::Wrap(reply, "ctx");  // the rules look at the error itself only
  struct Case {
    int code;
    Error err;
    bool retry, reproxy, brk;
  };
  for (const Case& c : std::vector<Case>{
           {200, nullptr, false, false, false},
           {500, nullptr, false, false, false},
           {502, nullptr, true, false, false},
           {503, nullptr, false, true, false},
           {504, nullptr, true, false, false},
           {0, plain, true, true, true},
           {0, reply, false, false, false},
           {0, proxy, false, true, false},
           {0, wrappedReply, true, true, true},
       }) {
    EXPECT_EQ(ShouldRetry(c.code, c.err), c.retry) << c.code << " " << base::ErrText(c.err);
    EXPECT_EQ(ShouldReproxy(c.code, c.err), c.reproxy) << c.code << " " << base::ErrText(c.err);
    EXPECT_EQ(ShouldBreak(c.code, c.err), c.brk) << c.code << " " << base::ErrText(c.err);
    EXPECT_EQ(ShouldFailover(c.code, c.err), c.retry || c.reproxy);
  }
}

TEST(LbClientTest, DefaultsAreWrittenBackAndJsonKeysRead) {
  Config cfg;
  ASSERT_EQ(base::json::DecodeStrict(
                R"({"hosts":["http://127.0.0.1:1"],"try_times":2,"client_timeout_ms":500,)"
                R"("speed_limit":{"calc_speed_size_threshold":10,"ban_host_below_bps":5},)"
                R"("breaker":{"breaker_enable":false,"breaker_code":[573]},"transport":{"proxys":[]}})",
                cfg),
            nullptr);
  Client cli = New(cfg);
  EXPECT_EQ(cfg.FailRetryIntervalS, -1);
  EXPECT_EQ(cfg.MaxFails, 1);
  EXPECT_EQ(cfg.MaxFailsPeriodS, 1);
  EXPECT_TRUE(cfg.ShouldRetry);
  ASSERT_TRUE(cfg.Transport.has_value());
  EXPECT_EQ(cfg.Transport->DialTimeoutMS, 2000);
  Config got = cli.GetLBCfg();
  EXPECT_EQ(got.TryTimes, 2u);
  EXPECT_EQ(got.SpeedLimit.BanHostBelowBps, 5);
  EXPECT_EQ(got.BreakerConfig.BreakerCode, std::vector<int>{573});
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{"127.0.0.1:1"});
}

// Hosts from a peer: the checked forms refuse a list that no call can reach (not a URL, not an
// http or https URL with a host, a second scheme after the first), naming the host (without its
// password), and build nothing; the panicking form stays for the program's own settings, where
// only a host that does not parse ends the process (a placeholder host that fails every call
// builds a client). Hosts that pass may still fail their calls (a name that does not resolve).
TEST(LbClientTest, CheckedFormsRefuseHostsThatNoCallCanReach) {
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::string err;
    bool parses = false;  // the panicking form builds a client
  };
  const std::string good = "http://127.0.0.1:1";
  const Case cases[] = {
      {"empty list", {}, "client hosts should not be empty"},
      {"no scheme, with a colon", {"10.0.0.1:9000"},
       R"(invalid host "10.0.0.1:9000": first path segment in URL cannot contain colon)"},
      {"blank inside the host", {"http://up host.example"},
       R"(invalid host "http://up host.example": invalid character " " in host name)"},
      {"blank host", {"http:// "}, R"(invalid host "http:// ": invalid character " " in host name)"},
      {"control character", {"http://up.example\t"},
       R"(invalid host "http://up.example\t": invalid control character in URL)"},
      {"unclosed bracket", {"http://[::1"}, R"(invalid host "http://[::1": missing ']' in host)"},
      {"bad port after a good host", {good, "http://user:secret@up.example:port"},
       R"(invalid host "http://up.example:port": invalid port ":port" after host)"},
      {"empty host", {""}, R"(invalid host "": not an http or https URL with a host)", true},
      {"blanks", {"   "}, R"(invalid host "%20%20%20": not an http or https URL with a host)", true},
      {"no scheme", {"up.example"}, R"(invalid host "up.example": not an http or https URL with a host)", true},
      {"another scheme", {good, "ftp://user:secret@up.example"},
       R"(invalid host "ftp://up.example": not an http or https URL with a host)", true},
      {"scheme alone", {"http://"}, R"(invalid host "http://": not an http or https URL with a host)", true},
      {"port alone", {"https://:443"}, R"(invalid host "https://:443": not an http or https URL with a host)", true},
      {"path alone", {"http:///up"}, R"(invalid host "http:///up": not an http or https URL with a host)", true},
      {"a name that no resolver takes", {"http://" + std::string(254, 'n') + ":80"},
       R"(invalid host "http://)" + std::string(254, 'n') + R"(:80": a host name longer than 253 bytes)", true},
      {"scheme in capitals given a second one", {"http://HTTP://127.0.0.1:1"},
       R"(invalid host "http://HTTP://127.0.0.1:1": a second scheme after the first)", true},
      {"another scheme given a second one", {"https://ftp://up.example/x"},
       R"(invalid host "https://ftp://up.example/x": a second scheme after the first)", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::ErrText(CheckHosts(c.hosts)), c.err) << c.name;
    Config cfg;
    cfg.Hosts = c.hosts;
    auto cli = NewChecked(cfg, NewTransport(nullptr));
    EXPECT_EQ(base::ErrText(cli.err), c.err) << c.name;
    EXPECT_FALSE(cli.value.cli) << c.name;
    // A failover group's hosts are checked the same way (an empty one means no failover group).
    Config primary, failover;
    primary.Hosts = {good};
    failover.Hosts = c.hosts;
    auto withFailover = NewCtxClientWithFailoverChecked(primary, &failover, nullptr, nullptr, nullptr);
    if (c.hosts.empty()) {
      EXPECT_EQ(withFailover.err, nullptr) << c.name;
    } else {
      EXPECT_EQ(base::ErrText(withFailover.err), c.err) << c.name;
    }
    Config own;
    own.Hosts = c.hosts;
    if (c.parses) {
      EXPECT_NO_THROW(New(own)) << c.name;
    } else {
      EXPECT_THROW(New(own), log::PanicError) << c.name;
    }
  }
  // A first resolution that fails is an error too.
  Config resolved;
  resolved.Hosts = {"http://up.example:80"};
  resolved.DnsResolve = true;
  resolved.LookupHost = [](const std::string&) -> Result<std::vector<std::string>> {
    return base::NewError("no such host");
  };
  EXPECT_EQ(base::ErrText(NewChecked(resolved, NewTransport(nullptr)).err), "s.resloveDns failed: no such host");
  // So is a proxy list that the transport the settings name cannot use.
  Config proxied;
  proxied.Hosts = {good};
  proxied.Transport.emplace().Proxys = {"10.0.0.1:3128"};
  EXPECT_EQ(base::ErrText(NewChecked(proxied).err),
            R"(NewTransport: invalid host "10.0.0.1:3128": first path segment in URL cannot contain colon)");

  // Hosts that work: either scheme in either case, a path prefix, a password, a port followed by
  // a path that starts with "//", the longest name (with its final dot).
  EXPECT_EQ(CheckHosts({good, "https://up.example/prefix", "HTTP://up.example", "Https://up.example",
                        "http://user:pw@up.example", "http://up.example:80//x", "http://[::1]:80",
                        "http://" + std::string(253, 'n') + "./x"}),
            nullptr);

  // A host of 100,000 characters is cut in the error (which log lines show whole), and so is a
  // parse error that quotes a part of it.
  const std::string longHost(100000, 'h');
  for (const std::string& h : {"ftp://" + longHost, "http://up.example:" + longHost, "http://HTTP://" + longHost,
                               "http://" + longHost}) {
    const std::string text = base::ErrText(CheckHosts({h}));
    EXPECT_EQ(text.rfind("invalid host \"", 0), 0u) << text.substr(0, 100);
    EXPECT_LT(text.size(), 2 * base::kLogTextBytes + 100) << text.substr(0, 100);
    EXPECT_NE(text.find("bytes)"), std::string::npos) << text.substr(0, 100);
  }
}

class LbTest : public ::testing::Test {
 protected:
  CtxClient Make(std::vector<std::string> hosts, uint32_t tries, Config* out = nullptr) {
    Config cfg;
    cfg.Hosts = std::move(hosts);
    cfg.TryTimes = tries;
    if (out) {
      out->Hosts = cfg.Hosts;
      out->TryTimes = tries;
      return NewCtxClient(*out, NewTransport(nullptr));
    }
    return NewCtxClient(cfg, NewTransport(nullptr));
  }
  FromFirst fromFirst;
  ScriptedServer a, b, c;
};

TEST_F(LbTest, HostCountsAndTryCounts) {
  struct Case {
    int hosts;
    uint32_t tries;
    int attempts;
  };
  for (const Case& k : std::vector<Case>{{3, 0, 3}, {1, 3, 3}, {2, 4, 4}, {3, 2, 2}}) {
    ScriptedServer* all[] = {&a, &b, &c};
    std::vector<std::string> hosts;
    std::vector<size_t> before;
    for (int i = 0; i < k.hosts; ++i) {
      all[i]->Default(Reply{502, "bad"});
      hosts.push_back(all[i]->base());
      before.push_back(all[i]->hits());
    }
    auto cli = Make(hosts, k.tries);
    auto r = cli.PostWithHostRet(Context(), "/x", "text/plain", NewBytesBody("payload"), 7);
    ASSERT_EQ(r.err, nullptr);
    ASSERT_TRUE(r.value.resp);
    EXPECT_EQ(r.value.resp->statusCode, 502);
    EXPECT_EQ(base::ReadAll(*r.value.resp->body).value, "bad") << "the last reply comes back unread";
    std::vector<size_t> got;
    int total = 0;
    for (int i = 0; i < k.hosts; ++i) {
      got.push_back(all[i]->hits() - before[i]);
      total += static_cast<int>(got.back());
    }
    EXPECT_EQ(total, k.attempts) << k.hosts << " hosts, " << k.tries << " tries";
    EXPECT_EQ(got[0] >= 1, true) << "the first pick is the first host";
    // Every host is used once before any is used twice.
    size_t lo = *std::min_element(got.begin(), got.end()), hi = *std::max_element(got.begin(), got.end());
    EXPECT_LE(hi - lo, 1u);
    // The host named is the one that gave the last reply, and every attempt carried the body.
    auto seen = (r.value.host == a.base() ? a : r.value.host == b.base() ? b : c).seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().body, "payload");
  }
  // Round robin across calls.
  a.Default(Reply{200, "a"});
  b.Default(Reply{200, "b"});
  auto cli = Make({a.base(), b.base()}, 0);
  std::string order;
  for (int i = 0; i < 4; ++i) order += base::ReadAll(*cli.Get(Context(), "/").value->body).value;
  EXPECT_EQ(order, "abab");
}

TEST_F(LbTest, RetryRuleByStatusAndOnceBody) {
  struct Case {
    int code;
    bool once;
    size_t attempts;
  };
  for (const Case& k : std::vector<Case>{{500, false, 1}, {502, false, 2}, {504, false, 2}, {503, false, 1},
                                         {502, true, 1}}) {
    a.Script({Reply{k.code, "first"}});  // a is picked first; b answers 200
    size_t before = a.hits() + b.hits();
    auto cli = Make({a.base(), b.base()}, 2);
    Result<ResponsePtr> r;
    if (k.once) {
      r = cli.PostWith(Context(), "/x", "text/plain", base::http::StringBody("abc"), 3);
    } else {
      r = cli.PostWith(Context(), "/x", "text/plain", NewBytesBody("abc"), 3);
    }
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(a.hits() + b.hits() - before, k.attempts) << k.code << (k.once ? " once" : "");
    EXPECT_EQ(r.value->statusCode, k.attempts == 2 ? 200 : k.code);
    a.Script({});
  }
}

TEST_F(LbTest, PathPrefixAndHostHeader) {
  auto cli = Make({a.base() + "/prefix"}, 1);
  ASSERT_EQ(cli.Get(Context(), "/acquire?n=1").err, nullptr);
  // A full URL keeps its own host as Host but goes to the picked host.
  ASSERT_EQ(cli.Get(Context(), "http://named.example:81/stat?k=v").err, nullptr);
  // The "-H" form of the plain client names the Host too.
  ASSERT_EQ(cli.Get(Context(), "-H other.example /h").err, nullptr);
  auto seen = a.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/prefix/acquire?n=1");
  EXPECT_EQ(seen[0].host, a.hostPort());
  EXPECT_EQ(seen[1].target, "/prefix/stat?k=v");
  EXPECT_EQ(seen[1].host, "named.example:81");
  EXPECT_EQ(seen[2].host, "other.example");

  // Escapes in the prefix and the caller's path go out as written; an empty path is "/".
  auto esc = Make({a.base() + "/p%2F"}, 1);
  ASSERT_EQ(esc.Get(Context(), "/a%20b%2Fc?x=1").err, nullptr);
  ASSERT_EQ(esc.Get(Context(), "http://named.example?y").err, nullptr);
  seen = a.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].target, "/p%2F/a%20b%2Fc?x=1");
  EXPECT_EQ(seen[4].target, "/p%2F/?y");
}

TEST_F(LbTest, TimingEntryFromTwentyMilliseconds) {
  base::FakeClock clock;
  Config cfg;
  cfg.Clock = &clock;
  auto cli = Make({a.base()}, 1, &cfg);
  for (auto [advance, want] : std::vector<std::pair<std::chrono::milliseconds, bool>>{{25ms, true}, {5ms, false}}) {
    a.onRequest = [&clock, d = advance] { clock.Advance(d); };
    auto xl = xlog::NewDummy();
    ASSERT_EQ(cli.Get(Ctx(xl), "/").err, nullptr);
    auto logs = xl->Xget();
    bool found = false;
    for (const auto& l : logs) found |= l.starts_with("lb.v2.2/" + a.hostPort());
    EXPECT_EQ(found, want) << advance.count() << "ms";
  }
  a.onRequest = nullptr;
}

TEST_F(LbTest, DialErrorsRetryAndPunishedHostsAreSkipped) {
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  {
    auto cli = Make({closed, a.base()}, 2);
    auto r = cli.Get(Context(), "/");
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(r.value->statusCode, 200);
  }
  Config cfg;
  cfg.FailRetryIntervalS = 60;
  cfg.MaxFails = 1;
  auto cli = Make({closed}, 1, &cfg);
  for (int i = 0; i < 2; ++i) {
    auto r = cli.Get(Context(), "/");
    EXPECT_TRUE(base::http::IsDialError(r.err)) << base::ErrText(r.err);
  }
  // The breaker is open now: nothing is sent, and no timing entry is made.
  auto xl = xlog::NewDummy();
  auto r = cli.Get(Ctx(xl), "/");
  EXPECT_EQ(r.err, ErrServiceNotAvailable());
  EXPECT_TRUE(xl->Xget().empty());
}

// Punishment settings reach the host breaker whole: open times in 64 bits, and a counting
// period or breaker interval below 0 taken as none (else every report starts a new count and
// no host is ever punished).
TEST_F(LbTest, PunishmentTimesAndPeriodsBeyondTheUsualRange) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  const struct {
    const char* name;
    int64_t retryS, periodS, breakerIntervalMS;
    std::chrono::seconds later;
  } cases[] = {
      {"open time beyond 32 bits of milliseconds", 4294968, 1, 0, 3600s},
      {"counting period below 0", 60, -1, 0, 0s},
      {"breaker interval below 0", 0, 1, -5, 0s},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    Config cfg;
    cfg.FailRetryIntervalS = c.retryS;
    cfg.MaxFails = 1;
    cfg.MaxFailsPeriodS = c.periodS;
    cfg.BreakerConfig.BreakerClock = &clock;
    if (c.breakerIntervalMS) {
      cfg.BreakerConfig.BreakerEnable = true;
      cfg.BreakerConfig.BreakerUseClassicMode = true;
      cfg.BreakerConfig.BreakerConsecutiveFailures = 1;
      cfg.BreakerConfig.BreakerIntervalMS = c.breakerIntervalMS;
    }
    auto cli = Make({closed}, 1, &cfg);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(base::http::IsDialError(cli.Get(Context(), "/").err)) << c.name;
    clock.Advance(c.later);
    EXPECT_EQ(cli.Get(Context(), "/").err, ErrServiceNotAvailable()) << c.name;
  }
}

TEST_F(LbTest, CancellationBeforeAndDuringACall) {
  a.Default(Reply{502, "x"});
  b.Default(Reply{502, "x"});
  auto cli = Make({a.base(), b.base()}, 4);
  auto [done, cancel] = base::WithCancel(Context());
  cancel();
  auto r = cli.Get(done, "/");
  EXPECT_EQ(StatusOf(r.err), 499);
  EXPECT_EQ(a.hits() + b.hits(), 0u);

  a.Default(Reply{200, "", -1ms});
  b.Default(Reply{200, "", -1ms});
  auto [ctx, stop] = base::WithCancel(Context());
  std::thread t([&, stop = stop] {
    for (int i = 0; i < 500 && a.hits() + b.hits() == 0; ++i) std::this_thread::sleep_for(10ms);
    stop();
  });
  r = cli.Get(ctx, "/");
  t.join();
  EXPECT_EQ(StatusOf(r.err), 499);
  EXPECT_EQ(a.hits() + b.hits(), 1u) << "a cancelled call is not retried";
}

TEST_F(LbTest, AlterSeesEachAttemptAndCanEndTheCall) {
  a.Script({Reply{502, "x"}});
  auto cli = Make({a.base()}, 3);
  std::vector<std::string> calls;
  auto req = NewRequest("GET", "/alter", nullptr);
  ASSERT_EQ(req.err, nullptr);
  req.value.WithRequestAlter([&](const Context&, int i, base::http::Request& r, int prev, const Error& err) -> Error {
    calls.push_back(std::to_string(i) + ":" + std::to_string(prev));
    r.header.Set("X-Attempt", std::to_string(i));
    return i == 2 ? base::NewError("enough") : nullptr;
  });
  auto r = cli.Do(Context(), req.value);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"0:0", "1:502"}));

  a.Script({Reply{502, "x"}, Reply{502, "x"}});
  calls.clear();
  r = cli.Do(Context(), req.value);
  EXPECT_EQ(base::ErrText(r.err), "enough");
  EXPECT_EQ(calls.size(), 3u);

  // A refusal by Alter is the caller's, not the host's: it does not count towards punishment.
  Config cfg;
  cfg.FailRetryIntervalS = 60;
  cfg.MaxFails = 1;
  auto punishing = Make({a.base()}, 1, &cfg);
  auto refused = NewRequest("GET", "/alter", nullptr);
  ASSERT_EQ(refused.err, nullptr);
  refused.value.WithRequestAlter([](const Context&, int, base::http::Request&, int, const Error&) -> Error {
    return base::NewError("not now");
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(base::ErrText(punishing.Do(Context(), refused.value).err), "not now");
  a.Default(Reply{200, "ok"});
  EXPECT_EQ(punishing.Get(Context(), "/").err, nullptr);
}

TEST_F(LbTest, JsonCallsAndHostUpdates) {
  a.Default(Reply{200, R"({"name":"n","size":3})"});
  b.Default(Reply{612, R"({"error":"no such entry"})"});
  auto cli = Make({a.base()}, 1);
  struct Out {
    std::string name;
    int64_t size = 0;
  };
  base::json::Value out;
  ASSERT_EQ(cli.CallWithJson(Context(), &out, "/j", std::vector<int>{1, 2}), nullptr);
  EXPECT_EQ(a.seen().back().body, "[1,2]");
  EXPECT_EQ(a.seen().back().method, "POST");
  auto host = cli.CallWithJsonAndHostRet(Context(), &out, "/j", out);
  EXPECT_EQ(host.value, a.base());

  EXPECT_EQ(base::ErrText(cli.UpdateHosts({})), "empty hosts");
  ASSERT_EQ(cli.UpdateHosts({b.base()}, "pinned.example"), nullptr);
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{"pinned.example"});
  Error err = cli.GetCall(Context(), &out, "/j");
  EXPECT_EQ(StatusOf(err), 612);
  EXPECT_EQ(b.hits(), 1u) << "a reply error is not retried";
  EXPECT_EQ(cli.UpdateFailoverHosts({a.base()}), nullptr);
}

}  // namespace
}  // namespace vamu::lb
