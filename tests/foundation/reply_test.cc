/*
 * Calls the reply helpers on an in-memory writer and compares the status, the body and the headers
 * as they stood when the status was written. Wherever an error reply is made, a log capture is
 * already in place, and its text is cleared before a check that concerns the lines of one call.
 * The last two tests look for a capability, a close notification or a request canceler, through
 * chains of wrapped writers and transports. The small transport types near the end serve only as
 * links in those chains.
 */
#include "foundation/httputil/reply.h"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/errors/errors.h"
#include "foundation/httputil/httputil.h"
#include "foundation/httputil/probe.h"
#include "foundation/log/log.h"
#include "foundation/log_capture.h"
#include "foundation/recorder.h"
#include "foundation/xlog/xlog.h"

namespace vamu::httputil {
namespace {

using testing::Recorder;

using Capture = testing::LogCapture;

struct Item {
  std::string name;
  int64_t size = 0;
};
// The members appear in the body in the order given here. The pointer has no name because only its
// type matters, to select this overload.
inline auto JsonFields(const Item*) {
  using namespace base::json;
  return std::make_tuple(F("name", &Item::name), F("size", &Item::size));
}

TEST(Reply, JsonBodies) {
  Recorder w;
  Reply(w, 200, Item{"a", 3});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, R"({"name":"a","size":3})");
  // Here the length is 21. It is read from the copy taken with the status, so it must be set
  // before the status is written.
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json");

  Recorder n;
  Reply(n, 200, nullptr);
  EXPECT_EQ(n.body, "null");
  EXPECT_EQ(n.sent.Get("Content-Length"), "4");

  // A number JSON cannot carry makes the reply the error reply of the failed encoding.
  Capture cap;
  Recorder nan;
  // The finite 1 comes first, so the failure is met partway through the array. The recorder keeps
  // only the first status, so a 200 written before the encoding finished could not be replaced by
  // the error's status.
  Reply(nan, 200, std::vector<double>{1, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_GE(nan.code, 500);
  EXPECT_NE(nan.body.find("unsupported value: NaN"), std::string::npos) << nan.body;
}

TEST(Reply, WithCodeForEachStatusClass) {
  Capture cap;
  // 204 and 304 carry no body, length or type, while 416 has a zero length and still has a type.
  // The other codes below 400 get an empty object, and the other error codes get an error object.
  // A code without a standard text is named by its number, as in E599.
  struct {
    int code;
    std::string body, length;
    bool logged;
  } cases[] = {
      {200, "{}", "2", false},
      {201, "{}", "2", false},
      {204, "", "", false},
      {302, "{}", "2", false},
      {304, "", "", false},
      {416, "", "0", false},
      {404, R"({"error":"Not Found"})", "21", true},
      {599, R"({"error":"E599"})", "16", true},
      {612, R"({"error":"E612"})", "16", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Without the reset, the line logged for 404 would satisfy the check for 599 and 612 even if
    // they logged nothing.
    cap.w.s.clear();
    Recorder w;
    ReplyWithCode(w, c.code);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent.Get("Content-Length"), c.length);
    EXPECT_EQ(w.sent.Has("Content-Type"), !(c.code == 204 || c.code == 304));
    EXPECT_EQ(!cap.w.s.empty(), c.logged);
    EXPECT_EQ(w.sent.Has("X-Reqid"), c.logged);  // every error reply carries an id
  }
}

TEST(Reply, ErrorBodiesAndWarnLine) {
  Capture cap;
  {
    Recorder w;
    Error(w, NewErrorCode(612, "NoSuchEntry", "no such entry"));
    EXPECT_EQ(w.code, 612);
    EXPECT_EQ(w.body, R"({"error":"no such entry","error_code":"NoSuchEntry"})");
    // An error made without a code leaves the error_code member out altogether instead of sending
    // it empty.
    Recorder w2;
    Error(w2, NewError(612, "no such entry"));
    EXPECT_EQ(w2.body, R"({"error":"no such entry"})");
  }
  {
    // No id anywhere: a new one goes on the reply and into the line, at the caller's position.
    cap.w.s.clear();
    Recorder w;
    // ENOENT lies beneath added context and a detail, yet the reply must still be 612, so the
    // status has to come from the cause and not from the wrapper.
    base::Error err = errors::Info(base::Errno(ENOENT), "stat", "/x").Detail(base::NewError("low"));
    Error(w, err);
    // This must stay directly below the call to Error, because the line before it is the position
    // the log has to name.
    int line = __LINE__ - 1;
    std::string id = w.sent.Get("X-Reqid");
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(w.code, 612);
    EXPECT_NE(cap.w.s.find("[" + id + "][WARN] "), std::string::npos) << cap.w.s;
    EXPECT_NE(cap.w.s.find("reply_test.cc:" + std::to_string(line) + ": "), std::string::npos) << cap.w.s;
    EXPECT_NE(cap.w.s.find(errors::Detail(err)), std::string::npos);
  }
  {
    // The request logger's id is used, and a detail of three lines stays on one.
    cap.w.s.clear();
    Recorder w;
    base::http::Request req;
    // Making the logger on this writer is what ties its id to the reply: ReplyErr receives only
    // the writer and still has to find the same id.
    auto xl = xlog::New(w, req);
    ReplyErr(w, 400, "one\ntwo\nthree");
    EXPECT_EQ(w.sent.Get("X-Reqid"), xl->ReqId());
    EXPECT_NE(cap.w.s.find("[" + xl->ReqId() + "]"), std::string::npos);
    EXPECT_NE(cap.w.s.find("one\t\\\ttwo\t\\\tthree\n"), std::string::npos) << cap.w.s;
    EXPECT_EQ(std::count(cap.w.s.begin(), cap.w.s.end(), '\n'), 1);
    EXPECT_EQ(w.body, R"({"error":"one\ntwo\nthree"})");
  }
  {
    // Filtered at error level, but the reply is the same.
    cap.w.s.clear();
    // The reply's line is a warning, so this threshold drops it. The level belongs to the shared
    // standard logger and stays in force until it is set again below.
    log::Std().SetOutputLevel(log::Lerror);
    Recorder w;
    ReplyErr(w, 500, "quiet");
    EXPECT_EQ(cap.w.s, "");
    EXPECT_EQ(w.code, 500);
    log::Std().SetOutputLevel(log::Linfo);
  }
}

TEST(Reply, AlternativeErrorBodies) {
  Capture cap;
  // A protocol of application/xml selects the XML body, and text/plain falls back to JSON with a
  // code, a message and the request id. An error that has no code of its own is given
  // ErrorOccurred.
  struct {
    std::string protocol;
    base::Error err;
    std::string type, body;
  } cases[] = {
      {"application/xml", base::NewError("boom <&>"), "application/xml",
       "<Error><Code>ErrorOccurred</Code><Message>boom &lt;&amp;&gt;</Message><RequestId>RID</RequestId></Error>"},
      {"application/xml", NewErrorCode(403, "AccessDenied", "it's \"denied\"\n"), "application/xml",
       "<Error><Code>AccessDenied</Code><Message>it&#39;s &#34;denied&#34;&#xA;</Message>"
       "<RequestId>RID</RequestId></Error>"},
      {"text/plain", base::NewError("boom"), "application/json",
       R"({"code":"ErrorOccurred","message":"boom","requestId":"RID"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    Recorder w;
    w.h.Set("X-Reqid", "RID");
    w.h.Set(ReplyProtocolHeader, c.protocol);
    Error(w, c.err);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent.Get("Content-Type"), c.type);
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(c.body.size()));
    // The protocol header only steers the choice of body, so it must be removed before the status
    // is written or the client would receive it.
    EXPECT_FALSE(w.sent.Has(ReplyProtocolHeader));
  }
  // The control byte 0x01 and the byte 0xff, which is not valid UTF-8, each become U+FFFD, while
  // the valid two-byte letter passes unchanged. An empty request id still gets its element.
  EXPECT_EQ(EncodeXml({"C", std::string("bad\x01\xff" "ok\xc3\xa9"), ""}),
            "<Error><Code>C</Code><Message>bad\xEF\xBF\xBD\xEF\xBF\xBDok\xc3\xa9</Message><RequestId></RequestId></Error>");
}

TEST(Probe, CloseNotifierThroughWrappers) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Recorder inner, middle, outer;
  inner.closeNotify = ctx;
  middle.inner = &inner;
  outer.inner = &middle;
  auto cn = GetCloseNotifier(outer);
  ASSERT_TRUE(cn);
  // Canceling after the lookup shows that the result is tied to the inner writer's context and is
  // not a snapshot of its state.
  cancel();
  EXPECT_TRUE(cn->Done());
  Recorder lone;
  EXPECT_FALSE(GetCloseNotifier(lone));
}

// A transport with no further capability, so a chain that ends in it has no canceler to find.
struct BareTransport : base::http::Transport {
  base::Result<std::unique_ptr<base::http::Response>> RoundTrip(const base::Context&, base::http::Request&) override {
    return base::Error(base::NewError("unused"));
  }
};
struct CancelingTransport : BareTransport, RequestCanceler {
  void CancelRequest(base::http::Request&) override { ++cancels; }
  int cancels = 0;
};
// Exposes the transport it holds without owning it, so the wrapped object must outlive this one.
struct Wrapping : BareTransport, TransportWrapper {
  explicit Wrapping(base::http::Transport* t) : inner(t) {}
  base::http::Transport* WrappedTransport() override { return inner; }
  base::http::Transport* inner;
};

TEST(Probe, RequestCancelerThroughWrappers) {
  CancelingTransport canceling;
  Wrapping one(&canceling), two(&one);
  // The search passes from two to one and then to the canceling transport, so more than one layer
  // has to be unwrapped.
  EXPECT_EQ(GetRequestCanceler(&two), &canceling);
  BareTransport bare;
  Wrapping three(&bare);
  EXPECT_EQ(GetRequestCanceler(&three), nullptr);
  EXPECT_EQ(GetRequestCanceler(nullptr), nullptr);
}

}  // namespace
}  // namespace vamu::httputil
