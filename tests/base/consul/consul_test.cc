/*
 * Drives the Consul client over real HTTP against a FakeConsul that each test starts for itself.
 * The tests write keys or set instances, call the client, then check both the decoded result and
 * the request line the agent recorded. Index values depend on the order of calls, because the
 * agent starts at 1 and each write or delete adds one. Failures are produced by injected replies
 * and by a port on which nothing listens.
 */
#include "base/consul/client.h"

#include <gtest/gtest.h>

#include "base/consul/fake_consul.h"

namespace vamu::base::consul {
namespace {

using vamu::testing::FakeConsul;
using vamu::testing::Instance;

Config At(std::string addr) {
  Config c;
  c.address = std::move(addr);
  return c;
}

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns one. On failure the caller gets whatever value came with the error.
std::shared_ptr<Client> Connect(FakeConsul& agent) {
  auto c = NewClient(At(agent.addr()));
  EXPECT_EQ(c.err, nullptr) << ErrText(c.err);
  return c.value;
}

TEST(ConsulClient, KeyValueStoreWithIndex) {
  FakeConsul agent;
  auto c = Connect(agent);
  Context ctx;

  // The agent answers 404 when no key matches. The client turns that into an empty list without an
  // error, and still reads the index from the reply's header.
  auto none = c->KVList(ctx, "service/up", "");
  ASSERT_EQ(none.err, nullptr) << ErrText(none.err);
  EXPECT_TRUE(none.value.pairs.empty());
  EXPECT_EQ(none.value.meta.LastIndex, 1u);

  ASSERT_EQ(c->KVPut(ctx, "service/up/hosts", R"(["http://a"])", ""), nullptr);
  ASSERT_EQ(c->KVPut(ctx, "service/up/try_times", std::string("3\0x", 3), ""), nullptr);  // bytes kept
  // Shares the text "service/up" but not the slash after it, so the listing of "service/up/" below
  // must leave it out.
  ASSERT_EQ(c->KVPut(ctx, "service/upload/hosts", "[]", ""), nullptr);
  auto list = c->KVList(ctx, "service/up/", "");
  ASSERT_EQ(list.err, nullptr) << ErrText(list.err);
  ASSERT_EQ(list.value.pairs.size(), 2u);
  // The agent keeps keys sorted, so "hosts" comes before "try_times".
  EXPECT_EQ(list.value.pairs[0].Key, "service/up/hosts");
  EXPECT_EQ(list.value.pairs[0].Value, R"(["http://a"])");
  EXPECT_EQ(list.value.pairs[1].Value, std::string("3\0x", 3));
  // The index began at 1 and three puts have raised it to 4.
  EXPECT_EQ(list.value.meta.LastIndex, 4u);

  auto got = c->KVGet(ctx, "service/up/hosts", "dc2");
  ASSERT_EQ(got.err, nullptr);
  ASSERT_TRUE(got.value.pair.has_value());
  EXPECT_EQ(got.value.pair->Value, R"(["http://a"])");
  // The last argument becomes the dc query parameter. An empty one adds no parameter, as the
  // request lines in the next test show.
  EXPECT_EQ(agent.requests().back(), "GET /v1/kv/service/up/hosts?dc=dc2");

  ASSERT_EQ(c->KVDelete(ctx, "service/up/hosts", ""), nullptr);
  auto gone = c->KVGet(ctx, "service/up/hosts", "");
  // A missing key is a success with no pair, so callers must test pair and not just err. The
  // delete moved the index from 4 to 5.
  ASSERT_EQ(gone.err, nullptr);
  EXPECT_FALSE(gone.value.pair.has_value());
  EXPECT_EQ(gone.value.meta.LastIndex, 5u);
}

TEST(ConsulClient, KeysAreEscapedInPaths) {
  FakeConsul agent;
  auto c = Connect(agent);
  // A raw question mark would start the query and cut the key to "service/a b". The space and the
  // question mark are therefore escaped, while the slash stays a path separator.
  ASSERT_EQ(c->KVPut(Context(), "service/a b?c", "v", ""), nullptr);
  EXPECT_EQ(agent.requests().back(), "PUT /v1/kv/service/a%20b%3Fc");
  auto got = c->KVGet(Context(), "service/a b?c", "");
  ASSERT_TRUE(got.value.pair.has_value());
  EXPECT_EQ(got.value.pair->Value, "v");
}

TEST(ConsulClient, HealthFiltersAndCatalogue) {
  FakeConsul agent;
  // i1 has its own address, passes its checks and is tagged "a". i2 is failing, is tagged "b" and
  // leaves its address empty, so each filter below can tell the two apart.
  agent.SetInstances("up", {Instance("i1", 81, {"a"}, true, "10.0.0.1"), Instance("i2", 82, {"b"}, false)});
  auto c = Connect(agent);
  Context ctx;

  auto all = c->HealthService(ctx, "up", "", "", false);
  ASSERT_EQ(all.err, nullptr) << ErrText(all.err);
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[0].Service.ID, "i1");
  EXPECT_EQ(all.value[0].Service.Address, "10.0.0.1");
  EXPECT_EQ(all.value[0].Service.Port, 81);
  EXPECT_EQ(all.value[0].Service.Tags, std::vector<std::string>{"a"});
  // The node's address is reported separately from the service's, which is empty for i2.
  EXPECT_EQ(all.value[1].Node.Address, "127.0.0.1");
  EXPECT_EQ(all.value[1].Node.Datacenter, "dc1");

  auto passing = c->HealthService(ctx, "up", "", "", true);
  ASSERT_EQ(passing.value.size(), 1u);
  EXPECT_EQ(passing.value[0].Service.ID, "i1");
  auto tagged = c->HealthService(ctx, "up", "b", "dc1", false);
  ASSERT_EQ(tagged.value.size(), 1u);
  EXPECT_EQ(tagged.value[0].Service.ID, "i2");
  // Empty or false filters are left out of the query: this call sends dc and tag but no passing
  // parameter.
  EXPECT_EQ(agent.requests().back(), "GET /v1/health/service/up?dc=dc1&tag=b");
  EXPECT_TRUE(c->HealthService(ctx, "up", "", "dc9", false).value.empty());

  auto dcs = c->Datacenters(ctx);
  ASSERT_EQ(dcs.err, nullptr);
  EXPECT_EQ(dcs.value, (std::vector<std::string>{"dc1", "dc2"}));
  auto self = c->AgentSelf(ctx);
  ASSERT_EQ(self.err, nullptr);
  // AgentSelf hands back the parsed JSON itself, so the test walks it by member name.
  EXPECT_EQ(self.value.Find("Config")->Find("Datacenter")->s, "dc1");
}

TEST(ConsulClient, BadRepliesAreErrors) {
  struct Case {
    const char* route;
    int status;
    std::string body;
    const char* want;
  };
  // Each row injects one reply and names a piece of the error text it must cause. The rows cover a
  // bad status, truncated JSON, a value outside the Base64 alphabet, an object where an array
  // belongs, a body one byte over kMaxReplyBytes, and a port given as a string.
  const std::vector<Case> cases = {
      {"/v1/kv/", 500, "rpc error", "unexpected response code: 500 (rpc error)"},
      {"/v1/kv/", 200, "[{\"Key\":", "decode key/value reply"},
      {"/v1/kv/", 200, R"([{"Key":"k","Value":"%%%"}])", "is not Base64"},
      {"/v1/kv/", 200, R"({"Key":"k"})", "decode key/value reply"},
      {"/v1/kv/", 200, std::string(kMaxReplyBytes + 1, ' '), "over"},
      {"/v1/health/", 200, R"([{"Service":{"Port":"80"}}])", "decode health reply"},
      {"/v1/catalog/", 403, "ACL not found", "unexpected response code: 403"},
  };
  FakeConsul agent;
  auto c = Connect(agent);
  for (const auto& tc : cases) {
    agent.Fail(tc.route, tc.status, tc.body);
    Error err;
    // The route picks the client call that will hit the injected reply. It is wrapped in
    // std::string because comparing two char pointers would compare addresses, not text.
    if (std::string(tc.route) == "/v1/kv/") {
      err = c->KVList(Context(), "p", "").err;
    } else if (std::string(tc.route) == "/v1/health/") {
      err = c->HealthService(Context(), "up", "", "", false).err;
    } else {
      err = c->Datacenters(Context()).err;
    }
    ASSERT_NE(err, nullptr) << tc.route << " " << tc.status;
    EXPECT_NE(ErrText(err).find(tc.want), std::string::npos) << ErrText(err);
    // Status 0 removes the injected reply, so the next row starts with an agent that answers
    // normally.
    agent.Fail(tc.route, 0);
  }
}

TEST(ConsulClient, Addresses) {
  // Creating a client only has to make sense of the address: a bare host and port or a full URL
  // will do, with or without a trailing slash.
  EXPECT_EQ(NewClient(At("127.0.0.1:8500")).err, nullptr);
  EXPECT_EQ(NewClient(At("https://consul.example:8501/")).err, nullptr);
  for (const char* bad : {"ftp://host:1", "http://", "%zz"}) {
    EXPECT_NE(NewClient(At(bad)).err, nullptr) << bad;
  }
  auto refused = NewClient(At("127.0.0.1:" + std::to_string(http::testing::ClosedPort())));
  // NewClient succeeds although nothing listens on the port. The refusal first shows up in the
  // call that needs a connection.
  ASSERT_EQ(refused.err, nullptr);
  Error err = refused.value->Datacenters(Context()).err;
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("connection refused"), std::string::npos) << ErrText(err);
}

}  // namespace
}  // namespace vamu::base::consul
