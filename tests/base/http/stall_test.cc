// The client engine's no-progress limit (TransportConfig::stallTimeout) against peers that go
// silent at each point of an exchange, and against peers that are slow but alive.
#include <gtest/gtest.h>

#include <thread>

#include "base/http/errors.h"
#include "base/http/test_server.h"
#include "base/http/transport.h"

namespace vamu::base::http {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::TestServer;

constexpr auto kLimit = 1000ms;

std::shared_ptr<ClientTransport> Limited() {
  TransportConfig c;
  c.stallTimeout = kLimit;
  return NewClientTransport(c);
}

template <class F>
double Seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void ExpectStalled(const Error& err) {
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsTimeout(err)) << ErrText(err);
  EXPECT_NE(ErrText(err).find("exchange stalled"), std::string::npos) << ErrText(err);
}

TEST(StallTest, SilentPeerEndsTheExchangeWhereverItStops) {
  TestServer ts;
  Latch replyAbandoned, bodyAbandoned;
  // The request is read whole, then nothing comes back.
  ts.mux->HandleFunc("/no-reply", [&](ResponseWriter&, Request& r) {
    (void)ReadAll(*r.body);
    r.context().SleepFor(30s);
    if (r.context().Done()) replyAbandoned.Signal();
  });
  // The headers and a first part of the body come, then nothing.
  ts.mux->HandleFunc("/half-body", [&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Length", "100");
    w.WriteString("first part");
    w.Flush();
    r.context().SleepFor(30s);
    if (r.context().Done()) bodyAbandoned.Signal();
  });
  // The request body is never read: the client's sending stops once the socket buffers fill.
  ts.mux->HandleFunc("/no-read", [&](ResponseWriter&, Request& r) { r.context().SleepFor(30s); });
  auto tr = Limited();

  auto post = NewRequest("POST", ts.base + "/no-reply", std::string(300 * 1024, 'p'));
  ASSERT_EQ(post.err, nullptr);
  Error err;
  double took = Seconds([&] { err = tr->RoundTrip(Context(), post.value).err; });
  ExpectStalled(err);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 20.0);
  EXPECT_TRUE(replyAbandoned.WaitFor(10s));  // the connection was closed

  auto get = NewRequest("GET", ts.base + "/half-body");
  auto got = tr->RoundTrip(Context(), get.value);
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  char buf[256];
  auto first = got.value->body->Read(buf);
  ASSERT_EQ(first.err, nullptr) << ErrText(first.err);
  EXPECT_EQ(std::string(buf, first.n), "first part");
  IoResult next;
  took = Seconds([&] { next = got.value->body->Read(buf); });
  EXPECT_EQ(next.n, 0u);
  ExpectStalled(next.err);
  EXPECT_LT(took, 20.0);
  EXPECT_TRUE(bodyAbandoned.WaitFor(10s));

  auto big = NewRequest("PUT", ts.base + "/no-read", std::string(64 << 20, 'b'));
  ASSERT_EQ(big.err, nullptr);
  took = Seconds([&] { err = tr->RoundTrip(Context(), big.value).err; });
  ExpectStalled(err);
  EXPECT_LT(took, 20.0);
}

TEST(StallTest, SlowPeersAndSlowReadersAreNotStalls) {
  TestServer ts;
  // Ten bytes every 100 ms for 2.5 s: slow, but never silent for the limit.
  ts.mux->HandleFunc("/trickle", [](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 25 && !r.context().Done(); ++i) {
      w.WriteString("0123456789");
      w.Flush();
      r.context().SleepFor(100ms);
    }
  });
  // The reply comes at once; the caller then waits longer than the limit between reads.
  ts.mux->HandleFunc("/whole", [](ResponseWriter& w, Request&) { w.WriteString(std::string(1 << 20, 'w')); });
  auto tr = Limited();

  auto req = NewRequest("GET", ts.base + "/trickle");
  auto got = tr->RoundTrip(Context(), req.value);
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  auto all = ReadAll(*got.value->body);
  EXPECT_EQ(all.err, nullptr) << ErrText(all.err);
  EXPECT_EQ(all.value.size(), 250u);

  req = NewRequest("GET", ts.base + "/whole");
  got = tr->RoundTrip(Context(), req.value);
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  std::vector<char> buf(1000);
  ASSERT_EQ(got.value->body->Read(buf).err, nullptr);
  std::this_thread::sleep_for(kLimit * 2);
  all = ReadAll(*got.value->body);
  EXPECT_EQ(all.err, nullptr) << ErrText(all.err);
  EXPECT_GT(all.value.size(), 0u);
}

}  // namespace
}  // namespace vamu::base::http
