/*
 * Checks the transport factory in two ways: by reading back the configuration that a list of
 * options leaves on the built transport, and by timing a real request against a local server.
 * Options are applied one after another on top of the defaults, so a later one overrides an
 * earlier one of the same kind. A zero response header timeout is a setting of its own, meaning no
 * limit, and does not fall back to the default.
 */
#include "vamuimport/api/transport.h"

#include <gtest/gtest.h>

#include "base/http/errors.h"
#include "base/http/test_server.h"

namespace vamu::api {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

TEST(NewTransportTest, Defaults) {
  auto t = NewTransport();
  const http::TransportConfig& c = t->config();
  EXPECT_EQ(c.responseHeaderTimeout, 50000ms);
  EXPECT_EQ(c.stallTimeout, 600000ms);
  EXPECT_EQ(c.dialer.timeout, 2000ms);
  EXPECT_EQ(c.dialer.keepAlive, 30000ms);
  EXPECT_EQ(c.maxIdleConns, 100);
  EXPECT_EQ(c.idleConnTimeout, 90000ms);
  EXPECT_EQ(c.tlsHandshakeTimeout, 10000ms);
  EXPECT_EQ(c.expectContinueTimeout, 1000ms);
  EXPECT_TRUE(c.forceAttemptHttp2);
  EXPECT_TRUE(static_cast<bool>(c.proxy));
  EXPECT_FALSE(c.disableCompression);
  // The TLS settings stay absent until an option needs them, which the next test relies on to show
  // that an option creates them.
  EXPECT_FALSE(c.tls.has_value());
}

TEST(NewTransportTest, OptionsApplyInOrder) {
  // The second dialer option replaces both values of the first, so 30 s and 30 s become 5 s and 15
  // s, while the connection limit set between them is kept.
  auto t = NewTransport({TransportDialer({30s, 30s}), TransportMaxIdleConnects(500), TransportDialer({5s, 15s}),
                         TransportResponseHeaderTimeout(0ms), TransportDisableCompression(true),
                         TransportInsecureSkipVerify(true), TransportInsecureSkipVerify(false)});
  const http::TransportConfig& c = t->config();
  EXPECT_EQ(c.dialer.timeout, 5s);
  EXPECT_EQ(c.dialer.keepAlive, 15s);
  EXPECT_EQ(c.maxIdleConns, 500);
  EXPECT_EQ(c.responseHeaderTimeout, 0ms);
  EXPECT_TRUE(c.disableCompression);
  ASSERT_TRUE(c.tls.has_value());  // created by the option, with verification on
  EXPECT_FALSE(c.tls->insecureSkipVerify);
  // Every call makes its own transport.
  EXPECT_NE(NewTransport().get(), NewTransport().get());
}

TEST(NewTransportTest, ResponseHeaderTimeoutZeroWaitsWithoutLimit) {
  http::testing::TestServer ts;
  ts.mux->HandleFunc("/slow", [](http::ResponseWriter& w, http::Request& r) {
    // Nothing is written before the pause, so the client sees no header for 400 ms, four times the
    // limit of the first call.
    r.context().SleepFor(400ms);
    w.WriteString("late");
  });
  auto call = [&](const std::shared_ptr<http::ClientTransport>& t) {
    auto req = http::NewRequest("GET", ts.base + "/slow");
    return t->RoundTrip(base::Context(), req.value);
  };
  auto limited = call(NewTransport({TransportResponseHeaderTimeout(100ms)}));
  EXPECT_TRUE(http::IsTimeout(limited.err)) << ErrText(limited.err);
  // The 100 ms limit is set first so that the zero has something to lift.
  auto unlimited = call(NewTransport({TransportResponseHeaderTimeout(100ms), TransportResponseHeaderTimeout(0ms)}));
  ASSERT_EQ(unlimited.err, nullptr) << ErrText(unlimited.err);
  EXPECT_EQ(base::ReadAll(*unlimited.value->body).value, "late");
}

}  // namespace
}  // namespace vamu::api
