#include "rpc/registry/client.h"
#include "rpc/registry/kv_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/program.h"
#include "base/consul/fake_consul.h"
#include "foundation/errors/errors.h"
#include "foundation/log_capture.h"
#include "rpc/lb_server.h"

namespace vamu::registry {
namespace {

namespace fs = std::filesystem;
using lb::testing::Reply;
using lb::testing::ScriptedServer;
using vamu::testing::FakeConsul;
using vamu::testing::Instance;

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteText(const std::string& path, const std::string& s) { std::ofstream(path, std::ios::binary) << s; }

// Waits (polling, generous for a loaded machine) until pred holds.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class Registry : public ::testing::Test {
 protected:
  Registry() {
    char tmpl[] = "/tmp/registry_test.XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Registry() override { fs::remove_all(dir); }

  // Local settings against the fake agent; reloads only when a test asks.
  LocalConfig Local() const {
    LocalConfig lc;
    lc.AgentAddr = agent.addr();
    lc.ServiceName = "up";
    lc.ReloadSecs = -1;
    lc.NotPanic = true;
    lc.ConfName = conf();
    lc.RemoteLock = dir + "/imp.up.remote.lock";
    return lc;
  }
  CtxClient Make(LocalConfig lc, lb::CodeErrFunc retry = nullptr) {
    auto c = NewCtxClientWith(lc, nullptr, std::move(retry));
    EXPECT_EQ(c.err, nullptr) << base::ErrText(c.err);
    return c.value;
  }
  std::string conf() const { return dir + "/imp.up.reload.conf"; }
  std::string logged() {
    std::lock_guard g(log.w.mu);
    return log.w.s;
  }
  size_t occurrences(const std::string& s) {
    std::string all = logged();
    size_t n = 0;
    for (size_t p = all.find(s); p != std::string::npos; p = all.find(s, p + 1)) ++n;
    return n;
  }
  static int Status(const Result<ResponsePtr>& r) { return r.err ? 0 : r.value->statusCode; }

  vamu::testing::LogCapture log;
  FakeConsul agent;
  std::string dir;
};

TEST_F(Registry, HostsFromAKeyAndTheCacheFile) {
  ScriptedServer a, other;
  agent.Put("service/up/hosts", "[\"" + a.base() + "\"]");
  agent.Put("service/up/try_times", "1");
  agent.SetInstances("up", {Instance("i1", other.port())});
  LocalConfig lc = Local();
  lc.Host = "up.example";
  auto cli = Make(lc);

  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{a.base()});
  EXPECT_EQ(cli.GetLBCfg().TryTimes, 1u);
  EXPECT_EQ(agent.count("/v1/health/"), 0u);  // the store named the hosts
  EXPECT_FALSE(cli.GetServices().has_value());

  // Calls built here carry the local Host; a request the caller built goes as built.
  EXPECT_EQ(Status(cli.Get(Context(), "/x")), 200);
  auto req = lb::NewRequest("GET", "/y", nullptr);
  ASSERT_EQ(req.err, nullptr);
  EXPECT_EQ(Status(cli.Do(Context(), req.value)), 200);
  EXPECT_EQ(Status(cli.PostEx(Context(), "-H caller.example /z")), 200);
  // The request-logger face, as an upload client holds it.
  Client face(cli);
  const lb::IClient& ic = face;
  auto xl = xlog::NewLogger("reqid-registry-1");
  EXPECT_EQ(Status(ic.Get(xl, "/w")), 200);
  auto seen = a.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].host, "up.example");
  EXPECT_EQ(seen[1].host, a.hostPort());
  EXPECT_EQ(seen[2].host, "up.example");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "POST /z");
  EXPECT_EQ(seen[3].host, "up.example");
  EXPECT_EQ(other.hits(), 0u);

  // The cache file: the installed record, owner-only, no temporary twin left.
  struct stat st {};
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Config saved;
  ASSERT_EQ(base::json::DecodeLenient(ReadText(conf()), saved), nullptr);
  EXPECT_EQ(saved.LbCfg.Hosts, std::vector<std::string>{a.base()});
  EXPECT_EQ(saved.LockFileHint, "可创建文件[" + lc.RemoteLock + "]以强制使用本地配置");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // An unchanged registry: nothing queried beyond the listing, nothing rebuilt.
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_EQ(agent.count("/v1/health/"), 0u);
  EXPECT_EQ(occurrences("remoteReload newCfg: "), 1u);
}

TEST_F(Registry, HostsFromInstancesSwappedInPlace) {
  ScriptedServer a, b;
  agent.SetInstances("up", {Instance("ia", a.port()), Instance("ib", b.port(), {}, false)});
  auto cli = Make(Local());

  EXPECT_NE(logged().find("empty lb lbCfg in consul for prefix:service/up"), std::string::npos);
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{a.base()});  // the passing one only
  EXPECT_EQ(cli.GetIDs(), std::vector<std::string>{"ia"});
  EXPECT_EQ(cli.GetLBCfg().TryTimes, 0u);  // the load-balanced client's default: as many as hosts

  // Same instances in another order: a change, applied to the current client's host list.
  agent.SetInstances("up", {Instance("ib", b.port()), Instance("ia", a.port())});
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_EQ(cli.GetHosts(), (std::vector<std::string>{b.base(), a.base()}));
  agent.SetInstances("up", {Instance("ia", a.port()), Instance("ib", b.port())});
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_EQ(cli.GetHosts(), (std::vector<std::string>{a.base(), b.base()}));
  EXPECT_EQ(occurrences("remoteReload newCfg: "), 1u);
  EXPECT_EQ(occurrences("remoteReloadHosts newCfg: "), 2u);
  Config saved;
  ASSERT_EQ(base::json::DecodeLenient(ReadText(conf()), saved), nullptr);
  ASSERT_TRUE(saved.Services.has_value());
  EXPECT_EQ(saved.Services->front().ID, "ia");

  // Unchanged instances: nothing happens.
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_EQ(occurrences("remoteReloadHosts newCfg: "), 2u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Status(cli.Get(Context(), "/x")), 200);
  EXPECT_EQ(a.hits() + b.hits(), 4u);
  EXPECT_GT(b.hits(), 0u);
}

TEST_F(Registry, InstanceSelection) {
  struct Case {
    const char* name;
    std::vector<vamu::testing::FakeInstance> instances;
    std::string tag;
    std::vector<std::string> want;
    std::vector<std::string> wantOthersOfA;  // GetHostsByTag("a"): the second list
  };
  const std::vector<Case> cases = {
      {"only failing ones", {Instance("i1", 1001, {}, false), Instance("i2", 1002, {}, false)}, "",
       {"http://127.0.0.1:1001", "http://127.0.0.1:1002"}, {"http://127.0.0.1:1001", "http://127.0.0.1:1002"}},
      {"tag a", {Instance("i1", 1001, {"a"}), Instance("i2", 1002, {"b"}), Instance("i3", 1003, {"b", "a"})}, "a",
       {"http://127.0.0.1:1001", "http://127.0.0.1:1003"}, {}},
      {"no tag", {Instance("i1", 1001, {"a"}), Instance("i2", 1002, {"b"})}, "",
       {"http://127.0.0.1:1001", "http://127.0.0.1:1002"}, {"http://127.0.0.1:1002"}},
      {"service address", {Instance("i1", 1001, {}, true, "10.1.2.3")}, "", {"http://10.1.2.3:1001"},
       {"http://10.1.2.3:1001"}},
  };
  for (const auto& tc : cases) {
    FakeConsul local;
    local.SetInstances("up", tc.instances);
    LocalConfig lc = Local();
    lc.AgentAddr = local.addr();
    lc.Tag = tc.tag;
    auto cli = Make(lc);
    EXPECT_EQ(cli.GetHosts(), tc.want) << tc.name;
    EXPECT_EQ(cli.GetHostsByTag("a").second, tc.wantOthersOfA) << tc.name;
  }
}

TEST_F(Registry, RetryCodesFromTheStore) {
  ScriptedServer a;
  agent.Put("service/up/hosts", "[\"" + a.base() + "\"]");
  agent.Put("service/up/try_times", "2");
  agent.Put("service/up/should_retry_codes", "500,503");
  auto cli = Make(Local());
  EXPECT_EQ(cli.GetConfig().RetryCodes, (std::vector<int>{500, 503}));
  auto rule = cli.GetLBCfg().ShouldRetry;
  ASSERT_TRUE(rule);
  for (auto [code, want] : std::vector<std::pair<int, bool>>{{500, true}, {503, true}, {502, true}, {404, false}}) {
    EXPECT_EQ(rule(code, nullptr), want) << code;
  }
  a.Script({Reply{500, "no"}, Reply{200, "ok"}});
  EXPECT_EQ(Status(cli.Get(Context(), "/x")), 200);
  EXPECT_EQ(a.hits(), 2u);

  // With a blank the value does not parse: the cache file stays in force.
  agent.Put("service/up/should_retry_codes", "500, 503");
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_NE(logged().find("remoteReload failed service/up"), std::string::npos);
  EXPECT_NE(logged().find("parsing \" 503\""), std::string::npos);
  EXPECT_EQ(cli.GetConfig().RetryCodes, (std::vector<int>{500, 503}));

  // The caller's rule is extended, not replaced.
  agent.Put("service/up/should_retry_codes", "500");
  auto custom = Make(Local(), [](int code, const Error&) { return code == 418; });
  auto rule2 = custom.GetLBCfg().ShouldRetry;
  EXPECT_TRUE(rule2(500, nullptr));
  EXPECT_TRUE(rule2(418, nullptr));
  EXPECT_FALSE(rule2(502, nullptr));
}

TEST_F(Registry, BadSettingsKeepTheCurrentClient) {
  ScriptedServer a;
  agent.Put("service/up/hosts", "[\"" + a.base() + "\"]");
  auto cli = Make(Local());
  const std::vector<std::pair<std::string, std::string>> good = {
      {"try_times", "3"},           {"dns_resolve", "F"},         {"client_timeout_ms", "-1"},
      {"max_fails", "2"},           {"lookup_host_not_hold_host", "True"},
      {"transport", R"({"dial_timeout_ms":500})"},
      {"speed_limit", R"({"calc_speed_size_threshold":10,"ban_host_below_bps":1})"},
      {"breaker", R"({"breaker_enable":false})"},
  };
  for (const auto& [k, v] : good) agent.Put("service/up/" + k, v);
  ASSERT_EQ(cli.Reload(), nullptr);
  lb::Config lbc = cli.GetLBCfg();
  EXPECT_EQ(lbc.TryTimes, 3u);
  EXPECT_EQ(lbc.ClientTimeoutMS, -1);
  EXPECT_EQ(lbc.MaxFails, 2);
  EXPECT_TRUE(lbc.LookupHostNotHoldHost);
  ASSERT_TRUE(lbc.Transport.has_value());
  EXPECT_EQ(lbc.Transport->DialTimeoutMS, 500);
  EXPECT_EQ(lbc.SpeedLimit.BanHostBelowBps, 1);

  struct Bad {
    std::string key, value, want;
  };
  const std::vector<Bad> bad = {
      {"try_times", "x", "invald config val :x of key:try_times, err: "},
      {"try_times", "4294967296", "invald config val :4294967296 of key:try_times"},
      {"dns_resolve", "yes", "invald config val :yes of key:dns_resolve"},
      {"max_fails", "1.5", "invald config val :1.5 of key:max_fails"},
      {"transport", "{", "json decode value of key:transport"},
      {"hosts", "[\"::nope\"]", "build client"},
  };
  for (const auto& tc : bad) {
    agent.Put("service/up/" + tc.key, tc.value);
    ASSERT_EQ(cli.Reload(), nullptr) << tc.key;  // the cache file answers
    EXPECT_NE(logged().find(tc.want), std::string::npos) << tc.want;
    EXPECT_EQ(cli.GetLBCfg().TryTimes, 3u) << tc.key;
    EXPECT_EQ(Status(cli.Get(Context(), "/x")), 200) << tc.key;
    agent.Put("service/up/" + tc.key, tc.key == "hosts" ? "[\"" + a.base() + "\"]" : good[0].second);
    if (tc.key != "try_times") agent.Delete("service/up/" + tc.key);
  }
}

TEST_F(Registry, LockFilePinsTheCacheFile) {
  ScriptedServer a, b;
  agent.Put("service/up/hosts", "[\"" + a.base() + "\"]");
  LocalConfig lc = Local();
  auto cli = Make(lc);
  WriteText(lc.RemoteLock, "");
  agent.Put("service/up/hosts", "[\"" + b.base() + "\"]");

  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_NE(logged().find("remoteReload failed service/up"), std::string::npos);
  EXPECT_NE(logged().find("remote is locked"), std::string::npos);
  EXPECT_EQ(logged().find("localReload: "), std::string::npos);  // same file: no rebuild
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{a.base()});

  // An edited cache file is applied; its retry codes are not.
  WriteText(conf(), R"({"LbCfg":{"hosts":[")" + b.base() + R"("],"try_times":1},"retry_codes":[500]})");
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_NE(logged().find("localReload: "), std::string::npos);
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{b.base()});
  EXPECT_FALSE(cli.GetLBCfg().ShouldRetry(500, nullptr));
  EXPECT_EQ(Status(cli.Get(Context(), "/x")), 200);
  EXPECT_EQ(b.hits(), 1u);

  struct Broken {
    std::string content, text;
  };
  for (const auto& tc : std::vector<Broken>{{R"({"LbCfg":{"hosts":[]}})", "no host exist"},
                                             {"not json", "invalid character"}}) {
    WriteText(conf(), tc.content);
    Error err = cli.Reload();
    ASSERT_NE(err, nullptr);
    EXPECT_NE(base::ErrText(err).find(tc.text), std::string::npos) << base::ErrText(err);
    std::string detail = errors::Detail(err);
    EXPECT_NE(detail.find("localReload"), std::string::npos) << detail;
    EXPECT_NE(detail.find("remote is locked"), std::string::npos) << detail;
    EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{b.base()});
  }
  fs::remove(conf());
  Error err = cli.Reload();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(base::ErrText(err).find("no such file or directory"), std::string::npos) << base::ErrText(err);

  // Lock removed: the registry again (its index grew meanwhile).
  fs::remove(lc.RemoteLock);
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{b.base()});
  EXPECT_TRUE(fs::exists(conf()));
}

TEST_F(Registry, IndexGoingDown) {
  ScriptedServer a, b;
  agent.Put("service/up/hosts", "[\"" + a.base() + "\"]");
  agent.SetIndex(7);
  auto cli = Make(Local());
  agent.Put("service/up/hosts", "[\"" + b.base() + "\"]");
  agent.SetIndex(3);
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_NE(logged().find("invalid cfgIndex:3, last cfgIndex:7"), std::string::npos);
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{a.base()});
  agent.SetIndex(7);  // back at the last applied: nothing new
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{a.base()});
  agent.SetIndex(8);
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{b.base()});
}

TEST_F(Registry, Construction) {
  LocalConfig down = Local();
  down.AgentAddr = "127.0.0.1:" + std::to_string(lb::testing::ClosedPort());
  auto r = NewCtxClientWith(down, nullptr, nullptr);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(base::ErrText(r.err).rfind("consul agent connection refused, detail:", 0), 0u) << base::ErrText(r.err);

  LocalConfig noName = Local();
  noName.ServiceName = "";
  EXPECT_EQ(base::ErrText(NewCtxClientWith(noName, nullptr, nullptr).err), "empty service_name");

  // Defaults are written back; other agent failures at the ping do not stop construction.
  ScriptedServer a;
  agent.SetInstances("up", {Instance("i1", a.port())});
  agent.Fail("/v1/catalog/", 500);
  LocalConfig lc = Local();
  lc.ReloadSecs = 0;
  auto c = NewCtxClientWith(lc, nullptr, nullptr);
  ASSERT_EQ(c.err, nullptr) << base::ErrText(c.err);
  EXPECT_EQ(lc.ReloadSecs, ConsulReloadSecs);
  EXPECT_EQ(c.value.GetHosts(), std::vector<std::string>{a.base()});
}

TEST_F(Registry, PlaceholderUntilAReloadSucceeds) {
  auto cli = Make(Local());  // no keys, no instances, no cache file
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{"no_[up]_host_avalable"});
  EXPECT_NE(logged().find("no host got for service:up"), std::string::npos);
  EXPECT_NE(cli.Get(Context(), "/x").err, nullptr);

  ScriptedServer a;
  agent.SetInstances("up", {Instance("i1", a.port())});
  agent.Put("service/up/try_times", "1");
  ASSERT_EQ(cli.Reload(), nullptr);
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{a.base()});
  EXPECT_EQ(Status(cli.Get(Context(), "/x")), 200);
}

TEST_F(Registry, CacheFileWriteFailures) {
  ScriptedServer a;
  agent.Put("service/up/hosts", "[\"" + a.base() + "\"]");
  fs::create_directories(fs::path(conf()) / "sub");  // the rename cannot replace a directory
  auto cli = Make(Local());
  // Installed all the same (not replaced by the placeholder although the local read fails too).
  EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{a.base()});
  EXPECT_EQ(Status(cli.Get(Context(), "/x")), 200);
  std::string all = logged();
  EXPECT_NE(all.find("rename cache file"), std::string::npos);
  EXPECT_TRUE(std::regex_search(all, std::regex("imp\\.up\\.reload\\.conf_[A-Za-z0-9_-]{22}==")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(Registry, SecretsStayOutOfTheLog) {
  ScriptedServer a;
  agent.Put("service/up/hosts", "[\"http://user:hostpw@" + a.hostPort() + "/?token=qtok\"]");
  agent.Put("service/up/transport", R"({"proxys":["http://puser:proxypw@127.0.0.1:1"]})");
  auto cli = Make(Local());
  EXPECT_NE(logged().find("remoteReload newCfg: "), std::string::npos);
  for (const char* secret : {"hostpw", "proxypw", "qtok"}) {
    EXPECT_EQ(logged().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(ReadText(conf()).find("proxypw"), std::string::npos);  // the owner-only file keeps it
}

TEST_F(Registry, ReloadLoopAndItsEnd) {
  ScriptedServer a, b;
  agent.Put("service/up/hosts", "[\"" + a.base() + "\"]");
  base::FakeClock clock;
  LocalConfig lc = Local();
  lc.ReloadSecs = 5;
  lc.Clock = &clock;
  {
    auto cli = Make(lc);
    ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
    agent.Put("service/up/hosts", "[\"" + b.base() + "\"]");
    clock.Advance(std::chrono::seconds(4));
    EXPECT_EQ(cli.GetHosts(), std::vector<std::string>{a.base()});
    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Eventually([&] { return cli.GetHosts() == std::vector<std::string>{b.base()}; }));
    ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  }
  EXPECT_EQ(clock.Sleepers(), 0);  // the last handle joined the loop
}

TEST(RegistryKV, ConsulClientOperations) {
  FakeConsul agent;
  auto c = NewConsulClient(agent.addr());
  ASSERT_EQ(c.err, nullptr);
  Context ctx;
  EXPECT_EQ(base::ErrText(c.value->Get(ctx, "service/up/hosts", "").err), "not found");
  ASSERT_EQ(c.value->Put(ctx, "service/up/hosts", "[]", ""), nullptr);
  auto got = c.value->Get(ctx, "service/up/hosts", "");
  ASSERT_EQ(got.err, nullptr);
  EXPECT_EQ(got.value.value, "[]");
  EXPECT_EQ(got.value.index, 2u);
  auto list = c.value->List(ctx, "service/up", "");
  EXPECT_EQ(list.value.pairs, (KVPairs{{"service/up/hosts", "[]"}}));
  ASSERT_EQ(c.value->Del(ctx, "service/up/hosts", ""), nullptr);
  EXPECT_TRUE(c.value->List(ctx, "service/up", "").value.pairs.empty());
  EXPECT_EQ(c.value->GetDatacenters(ctx).value, (std::vector<std::string>{"dc1", "dc2"}));

  const std::vector<std::pair<std::string, std::string>> selves = {
      {R"({"Config":{"Datacenter":"dc7"}})", ""},
      {R"({"Member":{}})", "failed to get consul/agent/self, no Config got"},
      {R"({"Config":{"Datacenter":7}})", "failed to get consul/agent/self, dc type is not string"},
      {R"({"Config":{"Datacenter":""}})", "failed to get consul/agent/self, empty dc name"},
      {"{", "failed to get consul/agent/self, err:"},
  };
  for (const auto& [body, want] : selves) {
    agent.SetAgentSelf(body);
    auto dc = c.value->GetCurrentDC(ctx);
    if (want.empty()) {
      EXPECT_EQ(dc.value, "dc7");
    } else {
      EXPECT_EQ(base::ErrText(dc.err).rfind(want, 0), 0u) << body << ": " << base::ErrText(dc.err);
    }
  }
}

TEST(RegistryPaths, DefaultFileNames) {
  struct Case {
    std::string program, service, dc, lock, conf;
  };
  const std::string cwd = fs::current_path().string();
  const std::vector<Case> cases = {
      {"/opt/x/imp", "up", "", "/opt/x/imp.up.remote.lock", "/opt/x/imp.up.reload.conf"},
      {"/opt/x/imp", "up", "dc1", "/opt/x/imp.up.dc1.remote.lock", "/opt/x/imp.up.dc1.reload.conf"},
      {"/imp", "up", "", "/imp.up.remote.lock", "/imp.up.reload.conf"},
      {"imp", "up", "", cwd + "/imp.up.remote.lock", cwd + "/imp.up.reload.conf"},
      {"./bin/../imp", "up", "", cwd + "/imp.up.remote.lock", cwd + "/imp.up.reload.conf"},
  };
  for (const auto& tc : cases) {
    auto p = DefaultPaths(tc.program, tc.service, tc.dc);
    ASSERT_EQ(p.err, nullptr);
    EXPECT_EQ(p.value.RemoteLock, tc.lock) << tc.program;
    EXPECT_EQ(p.value.ConfName, tc.conf) << tc.program;
  }
  auto arg0 = base::ProgramArg0();  // what the defaults are made from
  ASSERT_EQ(arg0.err, nullptr);
  EXPECT_TRUE(arg0.value.ends_with("rpc_registry_test")) << arg0.value;
}

}  // namespace
}  // namespace vamu::registry
