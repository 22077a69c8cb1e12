// The plain RPC client against the in-process server: what every call sends, the call variants,
// the "-H" request form and cancellation.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/bson.h"
#include "base/http/errors.h"
#include "foundation/errors/errors.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/transport.h"
#include "rpc/rpc_server.h"

namespace vamu::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Echo;
using testing::Payload;
using testing::RpcServer;

// Builds a client with a transport of its own, so tests do not share connections through the
// default one. The timeout limits the whole call; tests that end a stalled call by cancelling
// leave it at zero, so that no timeout can end it first.
CtxClient NewTestClient(std::chrono::milliseconds timeout = 0ms) {
  auto c = std::make_shared<base::http::Client>();
  c->transport = NewTransportTimeout(2s, 0ms);
  c->timeout = timeout;
  return NewCtxClient(std::move(c));
}

// The status that the errors package assigns to an error, which for failures on the client's side
// is one that no server sent.
int StatusOf(const Error& err) { return errors::HttpCodeOf(err).first; }

// Each test gets a fresh server and client, so srv.hits starts at zero and counts that test's
// requests alone.
class RpcClientTest : public ::testing::Test {
 protected:
  RpcServer srv;
  CtxClient cli = NewTestClient();
};

TEST_F(RpcClientTest, EveryCallCarriesRequestIdUserAgentAndCollectsXLog) {
  auto xl = xlog::NewDummy();
  Context ctx = xlog::NewContext(Context(), xl);
  Echo e;
  ASSERT_EQ(cli.GetCall(ctx, &e, srv.Url("/echo")), nullptr);
  // The whole list is compared, so a second X-Reqid value beside the logger's id would fail too.
  EXPECT_EQ(e.reqid, std::vector<std::string>{xl->ReqId()});
  EXPECT_EQ(e.ua, GetUserAgent());
  EXPECT_FALSE(e.ua.empty());
  // The log entries of the reply are added to the logger found in the context, in the order the
  // server sent them.
  EXPECT_EQ(xl->Xget(), (std::vector<std::string>{"srv1", "srv2"}));

  // A context without a logger still sends a fresh id.
  Echo fresh;
  ASSERT_EQ(cli.GetCall(Context(), &fresh, srv.Url("/echo")), nullptr);
  ASSERT_EQ(fresh.reqid.size(), 1u);
  // The generated id has 16 characters and must not be one left over from the earlier call.
  EXPECT_EQ(fresh.reqid[0].size(), 16u);
  EXPECT_NE(fresh.reqid[0], xl->ReqId());
}

TEST_F(RpcClientTest, RequestHeadersTheCallerSetAreKeptOrReplaced) {
  auto xl = xlog::NewDummy();
  Context ctx = xlog::NewContext(Context(), xl);
  // The first X-Reqid value decides. If it is the logger's id, the caller's list stays whole;
  // otherwise the list is replaced by that id alone, so {"other", "second"} loses both values.
  struct Case {
    std::vector<std::string> reqids;  // "X-Reqid" values the caller set; "$" is the logger's id
    std::string ua;
    std::vector<std::string> wantReqids;
    std::string wantUa;  // "" means the client's user agent
  };
  std::vector<Case> cases = {
      {{}, "", {"$"}, ""},
      {{"$", "second"}, "", {"$", "second"}, ""},  // first value already the id: left as it is
      {{"other", "second"}, "", {"$"}, ""},        // replaced by the id
      {{}, "caller-agent/2", {"$"}, "caller-agent/2"},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(ctx, "GET", srv.Url("/echo"));
    ASSERT_EQ(req.err, nullptr);
    // Add keeps earlier values, where Set would leave only the last and the two-value rows would
    // test nothing.
    for (const auto& id : c.reqids) req.value.header.Add("X-Reqid", id == "$" ? xl->ReqId() : id);
    if (!c.ua.empty()) req.value.header.Set("User-Agent", c.ua);
    auto resp = cli.Do(ctx, req.value);
    ASSERT_EQ(resp.err, nullptr) << ErrText(resp.err);
    Echo e;
    // Do returns the raw reply; CtxCallRet is the step that turns it into an Echo or an error.
    ASSERT_EQ(CtxCallRet(ctx, &e, *resp.value), nullptr);
    std::vector<std::string> want;
    for (const auto& id : c.wantReqids) want.push_back(id == "$" ? xl->ReqId() : id);
    EXPECT_EQ(e.reqid, want);
    EXPECT_EQ(e.ua, c.wantUa.empty() ? GetUserAgent() : c.wantUa);
  }
}

TEST_F(RpcClientTest, UserAgentIsReplacedAsOneValue) {
  // The agent is process-wide. It is put back before the first assertion, because a failing ASSERT
  // leaves the test at once and later tests would see the changed value.
  std::string old = GetUserAgent();
  SetUserAgent("prog/v1 (linux/amd64; test) host/1");
  Echo e;
  Error err = cli.GetCall(Context(), &e, srv.Url("/echo"));
  SetUserAgent(old);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(e.ua, "prog/v1 (linux/amd64; test) host/1");
}

TEST_F(RpcClientTest, XLogIsCopiedOnlyWhenTheExchangeSucceeded) {
  auto xl = xlog::NewDummy();
  Context ctx = xlog::NewContext(Context(), xl);
  // An error reply is still an exchange that succeeded.
  auto resp = cli.Get(ctx, srv.Url("/reply?code=500&ctype=text/plain&body=x"));
  ASSERT_EQ(resp.err, nullptr);
  EXPECT_EQ(xl->Xget(), (std::vector<std::string>{"e1", "e2"}));
  // A failed exchange adds nothing.
  auto failed = cli.Get(ctx, "http://127.0.0.1:" + std::to_string(base::http::testing::ClosedPort()) + "/x");
  ASSERT_NE(failed.err, nullptr);
  EXPECT_TRUE(base::http::IsDialError(failed.err));
  EXPECT_EQ(xl->Xget(), (std::vector<std::string>{"e1", "e2"}));
}

TEST_F(RpcClientTest, CallVariantsSendTheirMethodBodyAndType) {
  // The encoder sorts by key and writes a space as "+": the values are added as b, then a, yet a
  // comes first. The text is 9 bytes long, the content length expected below.
  const std::string form = "a=1&b=x+y";
  base::url::Values values;
  values.Add("b", "x y");
  values.Add("a", "1");
  Payload data{"k", 7};
  // The expected bodies come from the same encoders the client uses, so the table checks what is
  // sent and how it is labelled, not the encodings themselves.
  const std::string json = base::json::Encode(data);
  const std::string bson = base::BsonMarshal(data).value;
  const std::string formType = "application/x-www-form-urlencoded";
  // A body can be read once, so each row makes its own stream inside its lambda.
  auto stream = [](std::string s) { return base::http::StringBody(std::move(s)); };
  using Fn = std::function<Error(const Context&, Echo*)>;
  // Calls that return the reply are decoded here.
  auto reply = [](std::function<Result<ResponsePtr>(const Context&)> f) -> Fn {
    // f is captured by copy because the returned function outlives this call. The error is checked
    // first, since a failed exchange has no reply to dereference.
    return [f](const Context& ctx, Echo* out) -> Error {
      auto r = f(ctx);
      if (r.err) return r.err;
      return CtxCallRet(ctx, out, *r.value);
    };
  };
  const std::string u = srv.Url("/echo");
  auto xl = xlog::NewDummy();
  // The logger-first client wraps a shared copy of cli, so both kinds go through the same code and
  // transport.
  Client lcli{std::make_shared<const CtxClient>(cli)};
  // What the server must have seen. A clen of -1 means that the request announced no length, as
  // happens when the caller passes -1 for a stream.
  struct Case {
    std::string name;
    Fn call;
    std::string method, ctype, body;
    int64_t clen;
    std::string query;
  };
  // Call without data still names the form type with an empty body, while PostEx sends no type at
  // all. GetCallWithForm puts the form into the query, joined with "&" when the URL already has
  // one: "z=0&a=1&b=x+y".
  std::vector<Case> cases = {
      {"Call", [&](auto& c, Echo* e) { return cli.Call(c, e, u); }, "POST", formType, "", 0, ""},
      {"CallWithForm", [&](auto& c, Echo* e) { return cli.CallWithForm(c, e, u, values); }, "POST", formType, form, 9, ""},
      {"CallWithJson", [&](auto& c, Echo* e) { return cli.CallWithJson(c, e, u, data); }, "POST", "application/json", json,
       static_cast<int64_t>(json.size()), ""},
      {"CallWithBson", [&](auto& c, Echo* e) { return cli.CallWithBson(c, e, u, data); }, "POST", "application/bson", bson,
       static_cast<int64_t>(bson.size()), ""},
      {"PutCallWithJson", [&](auto& c, Echo* e) { return cli.PutCallWithJson(c, e, u, data); }, "PUT", "application/json",
       json, static_cast<int64_t>(json.size()), ""},
      {"CallWith", [&](auto& c, Echo* e) { return cli.CallWith(c, e, u, "text/a", stream("abc"), 3); }, "POST", "text/a",
       "abc", 3, ""},
      {"CallWith unknown length", [&](auto& c, Echo* e) { return cli.CallWith(c, e, u, "text/a", stream("abc"), -1); },
       "POST", "text/a", "abc", -1, ""},
      {"PutCallWith", [&](auto& c, Echo* e) { return cli.PutCallWith(c, e, u, "text/b", stream("abcd"), 4); }, "PUT",
       "text/b", "abcd", 4, ""},
      {"CallWith64", [&](auto& c, Echo* e) { return cli.CallWith64(c, e, u, "text/c", stream("ab"), 2); }, "POST", "text/c",
       "ab", 2, ""},
      {"CallWithHeader",
       [&](auto& c, Echo* e) {
         // Given in lower case on purpose of the lookup: header names do not depend on case, and
         // the server still finds the value.
         base::http::Header h;
         h.Add("x-custom", "v1");
         return cli.CallWithHeader(c, e, u, h);
       },
       "POST", formType, "", 0, ""},
      {"GetCall", [&](auto& c, Echo* e) { return cli.GetCall(c, e, u + "?q=1"); }, "GET", "", "", 0, "q=1"},
      {"GetCallWithForm", [&](auto& c, Echo* e) { return cli.GetCallWithForm(c, e, u, values); }, "GET", "", "", 0, form},
      {"GetCallWithForm after a query", [&](auto& c, Echo* e) { return cli.GetCallWithForm(c, e, u + "?z=0", values); },
       "GET", "", "", 0, "z=0&" + form},
      {"DeleteCall", [&](auto& c, Echo* e) { return cli.DeleteCall(c, e, u); }, "DELETE", "", "", 0, ""},
      {"Get", reply([&](auto& c) { return cli.Get(c, u); }), "GET", "", "", 0, ""},
      {"Delete", reply([&](auto& c) { return cli.Delete(c, u); }), "DELETE", "", "", 0, ""},
      {"PostEx", reply([&](auto& c) { return cli.PostEx(c, u); }), "POST", "", "", 0, ""},
      {"PostWith", reply([&](auto& c) { return cli.PostWith(c, u, "text/d", stream("xyz"), 3); }), "POST", "text/d", "xyz",
       3, ""},
      {"PutWith", reply([&](auto& c) { return cli.PutWith(c, u, "text/e", stream("xy"), -1); }), "PUT", "text/e", "xy", -1,
       ""},
      {"PostWith64", reply([&](auto& c) { return cli.PostWith64(c, u, "text/f", stream("x"), 1); }), "POST", "text/f", "x",
       1, ""},
      {"PostWithForm", reply([&](auto& c) { return cli.PostWithForm(c, u, values); }), "POST", formType, form, 9, ""},
      {"PostWithJson", reply([&](auto& c) { return cli.PostWithJson(c, u, data); }), "POST", "application/json", json,
       static_cast<int64_t>(json.size()), ""},
      {"PostWithBson", reply([&](auto& c) { return cli.PostWithBson(c, u, data); }), "POST", "application/bson", bson,
       static_cast<int64_t>(bson.size()), ""},
      {"PutWithJson", reply([&](auto& c) { return cli.PutWithJson(c, u, data); }), "PUT", "application/json", json,
       static_cast<int64_t>(json.size()), ""},
      // The logger-first twins.
      {"Client.Call", [&](auto&, Echo* e) { return lcli.Call(xl, e, u); }, "POST", formType, "", 0, ""},
      {"Client.CallWithJson", [&](auto&, Echo* e) { return lcli.CallWithJson(xl, e, u, data); }, "POST",
       "application/json", json, static_cast<int64_t>(json.size()), ""},
      {"Client.GetCallWithForm", [&](auto&, Echo* e) { return lcli.GetCallWithForm(xl, e, u, values); }, "GET", "", "", 0,
       form},
      {"Client.PutWithJson", reply([&](auto&) { return lcli.PutWithJson(xl, u, data); }), "PUT", "application/json", json,
       static_cast<int64_t>(json.size()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echo e;
    // The context is empty, so these calls run without a logger; the logger-first rows ignore it
    // and pass xl instead.
    Error err = c.call(Context(), &e);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(e.method, c.method);
    EXPECT_EQ(e.ctype, c.ctype);
    EXPECT_EQ(e.body, c.body);
    EXPECT_EQ(e.clen, c.clen);
    EXPECT_EQ(e.query, c.query);
    // The other rows send no such header, so the value is checked for this row alone.
    if (c.name == "CallWithHeader") {
      EXPECT_EQ(e.custom, "v1");
    }
  }
  // The logger-first calls send the logger's id and collect the entries into it.
  Echo e;
  ASSERT_EQ(lcli.GetCall(xl, &e, u), nullptr);
  EXPECT_EQ(e.reqid, std::vector<std::string>{xl->ReqId()});
  EXPECT_FALSE(xl->Xget().empty());

  // A reply to HEAD has no body to decode into an Echo, so only the status is checked.
  auto head = cli.Head(Context(), u);
  ASSERT_EQ(head.err, nullptr);
  EXPECT_EQ(head.value->statusCode, 200);
}

TEST_F(RpcClientTest, HostFormNamesTheHostHeader) {
  const std::string u = srv.Url("/echo");
  // The form is "-H", a host, a space and the URL. Blanks around the host are trimmed and the one
  // after "-H" may be missing.
  struct Case {
    std::string url;
    std::string wantHost;  // empty: the request fails with "invalid request url"
  };
  // A space has to separate host and URL: with a tab alone the fourth row has no separator and
  // fails, while " \t " contains one. The last row has no prefix, so the Host header is the
  // address in the URL itself.
  std::vector<Case> cases = {
      {"-H up.example " + u, "up.example"},
      {"-H \t up.example \t " + u, "up.example"},
      {"-Hup.example " + u, "up.example"},
      {"-H up.example\t" + u, ""},
      {"-H up.example", ""},
      {"-H ", ""},
      {u, srv.HostPort()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Echo e;
    Error err = cli.GetCall(Context(), &e, c.url);
    if (c.wantHost.empty()) {
      // The error is one shared value, so callers can compare against it directly instead of
      // matching the text.
      EXPECT_EQ(err, ErrInvalidRequestURL());
      EXPECT_EQ(ErrText(err), "invalid request url");
      continue;
    }
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(e.host, c.wantHost);
  }
  // Head takes its URL as it stands.
  EXPECT_NE(cli.Head(Context(), "-H up.example " + u).err, nullptr);
}

TEST_F(RpcClientTest, UnparsableUrlFailsWithoutItsQuery) {
  // The bracket of the IPv6 host is never closed, so the URL cannot be parsed. The query may carry
  // a credential and error texts tend to end up in logs, so the text must leave it out, both in
  // this form and in the plain one below.
  auto req = NewRequest(Context(), "GET", "-H h http://[::1/x?token=SECRET");
  ASSERT_NE(req.err, nullptr);
  EXPECT_EQ(StatusOf(req.err), 400);
  EXPECT_EQ(ErrText(req.err).find("SECRET"), std::string::npos) << ErrText(req.err);
  // No result object is needed, because the call fails before there is a reply to decode.
  Error err = cli.Call(Context(), nullptr, "http://[::1/x?token=SECRET");
  EXPECT_EQ(ErrText(err).find("SECRET"), std::string::npos) << ErrText(err);
}

TEST_F(RpcClientTest, ErrorReplyBecomesErrorInfo) {
  Echo e;
  // The server builds its reply from the query, so the JSON has to be escaped to arrive as one
  // parameter.
  Error err = cli.Call(Context(), &e,
                       srv.Url("/reply?code=612&ctype=application/json&body=") +
                           base::url::QueryEscape(R"({"error":"no such file","error_code":"NoSuchEntry"})"));
  // The concrete type matters: callers read the code, the message and the error code as separate
  // fields.
  auto* info = dynamic_cast<const ErrorInfo*>(err.get());
  ASSERT_NE(info, nullptr) << ErrText(err);
  EXPECT_EQ(info->Code, 612);
  EXPECT_EQ(info->Err, "no such file");
  EXPECT_EQ(info->ErrCode, "NoSuchEntry");
  // The id is the one in the reply's header, not the one the client sent, and the details are the
  // reply's log entries.
  EXPECT_EQ(info->Reqid, "srv-id");
  EXPECT_EQ(info->Details, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(StatusOf(err), 612);
  // True for an error that a server answered with; the tests of ended contexts expect false, so
  // callers can tell the two apart.
  EXPECT_TRUE(IsRespError(err));
}

TEST_F(RpcClientTest, CallOnEndedContextSendsNothing) {
  // Each row makes its context when its turn comes, so the 1 ms deadline does not start while the
  // table is built.
  struct Case {
    std::string name;
    std::function<std::pair<Context, base::CancelFunc>()> make;
    std::string text;
    Error want;
  };
  std::vector<Case> cases = {
      {"cancelled",
       [] {
         auto p = base::WithCancel(Context());
         p.second();
         return p;
       },
       "context canceled", base::ErrCanceled()},
      {"deadline", [] { return base::WithTimeout(Context(), 1ms); }, "context deadline exceeded",
       base::ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.make();
    // Cancels at the end of the scope, also when an ASSERT leaves early, and so releases the
    // deadline's context.
    base::CancelGuard guard(cancel);
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    Echo e;
    Error err = cli.CallWithJson(ctx, &e, srv.Url("/echo"), Payload{"k", 1});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrText(err), c.text);
    // 499 is the status for a request that the client gave up. The cause stays inside the error,
    // so base::Is still finds it.
    EXPECT_EQ(StatusOf(err), 499);
    EXPECT_TRUE(base::Is(err, c.want));
    EXPECT_FALSE(IsRespError(err));
  }
  // A streamed body is released although nothing was sent.
  auto body = std::make_shared<base::http::testing::PatternReader>(10);
  auto [ctx, cancel] = base::WithCancel(Context());
  cancel();
  EXPECT_EQ(StatusOf(cli.CallWith(ctx, nullptr, srv.Url("/echo"), "a/b", body, 10)), 499);
  // The client owns the body once it is passed in and must close it on this path too, or a
  // caller's file or pipe would stay open.
  EXPECT_TRUE(body->closed);
  // The counter covers the whole test: neither the table's calls nor the streamed one reached the
  // server.
  EXPECT_EQ(srv.hits.load(), 0);
}

TEST_F(RpcClientTest, CancelDuringTheExchangeAbortsItWith499) {
  auto [ctx, cancel] = base::WithCancel(Context());
  // The cancel is copied under its own name because a structured binding cannot be captured by
  // reference before C++20. Waiting for a hit makes sure that the request is already at the server
  // when the cancel comes.
  std::thread canceller([&, cancel = cancel] {
    while (srv.hits.load() == 0) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  Error err = cli.Call(ctx, nullptr, srv.Url("/stallhead"));
  canceller.join();
  // The server holds back its reply and the client has no timeout, so a prompt return shows that
  // the cancel ended the call. The limit is wide to allow for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(StatusOf(err), 499);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << ErrText(err);
  // The wrapper that adds 499 is used when the context has ended; a failure under a live context
  // comes without it.
  EXPECT_NE(dynamic_cast<const httpError*>(err.get()), nullptr);
}

TEST_F(RpcClientTest, CancelWhileReadingTheBodyFailsTheNextRead) {
  auto [ctx, cancel] = base::WithCancel(Context());
  auto resp = cli.Get(ctx, srv.Url("/stallbody"));
  ASSERT_EQ(resp.err, nullptr) << ErrText(resp.err);
  char buf[5];
  // The first five bytes arrive before the stall, so this read succeeds and leaves the body open
  // in the middle.
  auto first = base::ReadFull(*resp.value->body, buf);
  ASSERT_EQ(first.err, nullptr);
  EXPECT_EQ(std::string(buf, 5), "12345");
  std::thread canceller([&, cancel = cancel] {
    // The pause gives the main thread time to block in Read. If the cancel should win the race,
    // Read must fail in the same way.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  char more[16];
  auto r = resp.value->body->Read(more);
  canceller.join();
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(StatusOf(r.err), 499);
  EXPECT_TRUE(base::Is(r.err, base::ErrCanceled())) << ErrText(r.err);
  // Closing after the failed read reports no second error.
  EXPECT_EQ(resp.value->body->Close(), nullptr);
}

TEST_F(RpcClientTest, FinishedReplyIsUnaffectedByTheContextEnding) {
  auto [ctx, cancel] = base::WithCancel(Context());
  // A chunked body has no length known in advance, so the end is seen by reading up to the last
  // chunk.
  auto resp = cli.Get(ctx, srv.Url("/reply?code=200&ctype=text/plain&body=hello&chunked=1"));
  ASSERT_EQ(resp.err, nullptr);
  auto data = base::ReadAll(*resp.value->body);
  ASSERT_EQ(data.err, nullptr);
  EXPECT_EQ(data.value, "hello");
  cancel();  // after the end of the body: nothing left to abort
  // The exchange ended with the body, so the late cancel must not turn Close into a failure.
  EXPECT_EQ(resp.value->body->Close(), nullptr);
  // A reply dropped unread releases its exchange, and the client goes on working.
  auto [ctx2, cancel2] = base::WithCancel(Context());
  { auto dropped = cli.Get(ctx2, srv.Url("/stallbody")); ASSERT_EQ(dropped.err, nullptr); }
  cancel2();
  Echo e;
  // A new call on the same client shows that the abandoned exchange left nothing behind that
  // blocks it.
  EXPECT_EQ(cli.GetCall(Context(), &e, srv.Url("/echo")), nullptr);
}

TEST_F(RpcClientTest, TransportFailureWithLiveContextComesAsItIs) {
  // The server never answers this path, so the client's own 200 ms limit ends the call while the
  // context is still live.
  CtxClient timed = NewTestClient(200ms);
  Error err = timed.Call(Context(), nullptr, srv.Url("/stallhead"));
  ASSERT_NE(err, nullptr);
  // Callers can therefore tell a slow server, seen as a timeout, from their own cancel, seen as
  // 499.
  EXPECT_EQ(dynamic_cast<const httpError*>(err.get()), nullptr);
  EXPECT_TRUE(base::http::IsTimeout(err)) << ErrText(err);
  EXPECT_NE(StatusOf(err), 499);
}

TEST_F(RpcClientTest, DefaultClientsWork) {
  Echo e;
  ASSERT_EQ(DefaultCtxClient().GetCall(Context(), &e, srv.Url("/echo")), nullptr);
  EXPECT_EQ(e.method, "GET");
  auto xl = xlog::NewDummy();
  // The same Echo is decoded into again; the id list must hold the new id alone, not be appended
  // to.
  ASSERT_EQ(DefaultClient().Call(xl, &e, srv.Url("/echo")), nullptr);
  EXPECT_EQ(e.reqid, std::vector<std::string>{xl->ReqId()});
  EXPECT_EQ(DefaultTransport()->config().dialer.timeout, 5s);
  EXPECT_EQ(DefaultTransport()->config().responseHeaderTimeout, 0ms);
  // The pool size becomes the limit of idle connections kept per host. The TLS and keep-alive
  // times are not passed in, so the values checked below are the transport's own defaults.
  auto pooled = NewTransportTimeoutWithConnsPool(5s, 5s, 50);
  EXPECT_EQ(pooled->config().maxIdleConnsPerHost, 50);
  EXPECT_EQ(pooled->config().responseHeaderTimeout, 5s);
  EXPECT_EQ(pooled->config().tlsHandshakeTimeout, 10s);
  EXPECT_EQ(pooled->config().dialer.keepAlive, 30s);
}

}  // namespace
}  // namespace vamu::rpc
