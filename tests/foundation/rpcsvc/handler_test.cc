// Handlers made from operations, served over loopback: one operation of each prefix and kind,
// framed bodies, error replies, a client that goes away during a context-taking call, and JSON
// bodies held only as they arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "base/http/test_server.h"
#include "foundation/crc32util/crc32util.h"
#include "foundation/httputil/httputil.h"
#include "foundation/log/log.h"
#include "foundation/log_capture.h"
#include "foundation/rpcsvc/jsonrpc/jsonrpc.h"
#include "foundation/rpcsvc/rpcutil/handler.h"
#include "foundation/rpcsvc/webroute/webroute.h"
#include "foundation/rpcsvc/wsrpc/wsrpc.h"
#include "foundation/xlog/xlog.h"

namespace vamu {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::http::testing::Latch;
using base::http::testing::RawConn;
using base::http::testing::TestServer;
using rpcsvc::Op;

struct Args {
  std::string name;
  int64_t size = 0;
};
inline auto JsonFields(const Args*) {
  using namespace base::json;
  return std::make_tuple(F("name", &Args::name), F("size", &Args::size));
}
// One record serves two ways of binding: the flag tags read path segments and the json tags read
// form values. In /echo/main/size/12, "main" becomes the name through the "_" tag.
inline auto BindFields(const Args*) {
  using namespace rpcsvc;
  return std::make_tuple(Field("name", &Args::name, R"(flag:"_" json:"name")"),
                         Field("size", &Args::size, R"(flag:"size" json:"size")"));
}

// OpenedEnv and Toy refer to each other, so the methods of OpenedEnv are defined further down,
// where Toy is complete.
struct Toy;

// An environment that opens and closes around the call.
struct OpenedEnv : rpcutil::ItfEnv {
  base::Error OpenEnv(void* rcvr, ResponseWriter** w, Request* req) override;
  void CloseEnv() override;
  Toy* svc = nullptr;
};

// An environment of the service's own shape, by value.
struct PathEnv {
  ResponseWriter* W;
  Request* Req;
};

// The service behind the routes. Its operations run while the test's own thread looks on, so the
// counters are atomic, mu guards seen and kept, and the latches mark how far the waiting call has
// come. The count of reported entries starts at -1 so that 0 can only come from a real call.
struct Toy {
  std::atomic<int> reported{-1}, closed{0};
  Latch entered, ended;
  base::Context seen;
  std::mutex mu;
  xlog::LoggerPtr kept;

  base::Error RpcReport(const std::map<std::string, Args>& m, rpcutil::Env* env) {
    reported = static_cast<int>(m.size());
    // Succeeds only if the environment arrived with both its writer and its request, so a 200 for
    // /report also proves that they were filled in.
    return env && env->W && env->Req ? nullptr : base::NewError("no env");
  }
  // The empty optional is a success without a value, which the reply carries as JSON null.
  base::Result<std::optional<Args>> WsAcquire(rpcutil::Env*) { return std::optional<Args>{}; }
  base::Result<Args> WsEcho(Args* a) { return *a; }
  // The trailing underscore gives the pattern /echo/, which covers everything below it. The path
  // /echo/main/size/12 therefore arrives here, while plain /echo belongs to WsEcho.
  base::Result<Args> CmdEcho_(Args* a) { return *a; }
  // The content length the parser saw, when the JSON text (the string and its quotes) fills it.
  base::Result<int64_t> RpcFramed(const std::string& s, rpcutil::Env* env) {
    // For the framed request the string has 65,531 letters, so a match means that the length reads
    // 65,533 and not the 65,541 bytes sent. The mismatch value -1 would also go out with status
    // 200, so the test has to look at the body.
    return env->Req->contentLength == static_cast<int64_t>(s.size() + 2) ? env->Req->contentLength : -1;
  }
  base::Error RpcFail() { return httputil::NewErrorCode(612, "NoSuchEntry", "no such entry"); }
  base::Error WsOpened(OpenedEnv*) { return nullptr; }
  base::Result<std::string> WsPath(PathEnv e) { return e.Req->url.path; }
  void DoRaw(ResponseWriter& w, Request*) { w.WriteString("raw"); }
  base::Error RpcWait(base::Context ctx) {
    {
      // The lock covers only the store. Held through the sleep, it would block anyone else who
      // takes mu for up to 30 seconds.
      std::lock_guard g(mu);
      seen = ctx;
    }
    entered.Signal();
    // Cancellation must end this sleep early. The test waits only 20 seconds for the ended latch,
    // so a sleep that runs its full length makes it fail.
    ctx.SleepFor(std::chrono::seconds(30));
    ended.Signal();
    return ctx.Err();
  }
  base::Error RpcQuick(base::Context ctx) {
    std::lock_guard g(mu);
    // Keeps the context so that the test can ask, once the reply is in, whether it was ended.
    seen = ctx;
    return nullptr;
  }
  // Keeps a request logger beyond its request.
  void DoKeep(ResponseWriter& w, Request* r) {
    auto xl = xlog::New(w, *r);
    xl->Xlog("early");
    std::lock_guard g(mu);
    kept = xl;
  }
};

// The receiver arrives untyped and is the Toy that was registered. An error returned here becomes
// the reply, and CloseEnv is not called in that case.
base::Error OpenedEnv::OpenEnv(void* rcvr, ResponseWriter** w, Request* req) {
  svc = static_cast<Toy*>(rcvr);
  if (req->header.Get("X-Fail") == "1") return httputil::NewError(403, "refused");
  (*w)->header().Set("X-Opened", "1");
  return nullptr;
}
// Relies on the pointer that OpenEnv stored, so it may run only after OpenEnv.
void OpenedEnv::CloseEnv() { ++svc->closed; }

class HandlerTest : public ::testing::Test {
 protected:
  // Puts the routes on the router of the server that the test talks to. gtest builds a new fixture
  // for each test, so the counters and latches start afresh.
  void SetUp() override {
    webroute::Router router;
    router.Factory = jsonrpc::Factory().Union(wsrpc::Factory());
    router.Mux = srv.mux;
    auto svc = rpcsvc::MakeService(
        toy, Op("RpcReport", &Toy::RpcReport), Op("WsAcquire", &Toy::WsAcquire), Op("WsEcho", &Toy::WsEcho),
        Op("CmdEcho_", &Toy::CmdEcho_), Op("RpcFramed", &Toy::RpcFramed),
        Op("RpcFail", &Toy::RpcFail), Op("WsOpened", &Toy::WsOpened), Op("WsPath", &Toy::WsPath),
        Op("DoRaw", &Toy::DoRaw), Op("RpcWait", &Toy::RpcWait), Op("RpcQuick", &Toy::RpcQuick),
        Op("DoKeep", &Toy::DoKeep));
    // Comparing the error's text instead of the pointer makes a failure show the message.
    ASSERT_EQ(base::ErrText(router.Register(svc).err), "<nil>");
  }

  // Sends one request on a new connection and reads the reply until the server closes.
  std::string Exchange(std::string method, std::string target, std::string body = "", std::string headers = "") {
    RawConn c(srv.Port());
    // Extra headers must be whole lines that end in CRLF, because Content-Length is appended
    // directly after them.
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // The marker is text that the expected replies do not contain, so reading goes on until the
    // server closes, which the Connection: close header asks it to do.
    return c.ReadUntil("\x01never", 20000);
  }

  // Declared before the server so that it is destroyed after it, since the operations registered
  // there use this object.
  Toy toy;
  TestServer srv;
};

// A request body that arrives a few bytes at a time, then ends or stalls past its time limit,
// noting the largest read it was offered.
class TrickleBody : public base::ReadCloser {
 public:
  TrickleBody(std::string data, bool stalls) : data_(std::move(data)), stalls_(stalls) {}
  base::IoResult Read(std::span<char> out) override {
    // Noted before the check for the end, so the read that finds no more data counts as well.
    largest = std::max(largest, out.size());
    // A stall is played by returning the timeout error at once, so the test does not have to wait
    // for it.
    if (at_ == data_.size()) return {0, stalls_ ? base::NewError("i/o timeout") : base::ErrEOF()};
    // At most 4096 bytes are handed over, however large the buffer is, so the body always takes
    // many reads to deliver the long text.
    size_t n = std::min({out.size(), data_.size() - at_, size_t{4096}});
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    return {n, nullptr};
  }
  base::Error Close() override { return nullptr; }
  size_t largest = 0;

 private:
  std::string data_;
  size_t at_ = 0;
  bool stalls_;
};

TEST(JsonBodyTest, TheBufferGrowsWithWhatArrivesNotWithTheDeclaredLength) {
  const std::string text = "\"" + std::string(100000, 'a') + "\"";
  // The text is 100,002 bytes long. The stalled body may be offered no more than 64 KiB although
  // it declares 16 MiB. A full body of known length may be offered its size and one byte more, and
  // one of unknown length, given as -1, up to twice its size.
  struct Case {
    const char* name;
    std::string sent;
    int64_t contentLength;
    bool stalls;
    size_t largestRead;  // the most the reader may be offered at once
  };
  for (const Case& c : {
           Case{"declares 16 MiB, sends 100 bytes and stalls", text.substr(0, 100), 16 << 20, true, 64 * 1024},
           Case{"declared length, all sent", text, static_cast<int64_t>(text.size()), false, text.size() + 1},
           Case{"chunked, all sent", text, -1, false, 2 * text.size()},
       }) {
    SCOPED_TRACE(c.name);
    auto body = std::make_shared<TrickleBody>(c.sent, c.stalls);
    Request req;
    req.body = body;
    req.contentLength = c.contentLength;
    std::string got;
    base::Error err = rpcutil::parseJsonReq(&got, *rpcsvc::TypeOf<std::string>(), req);
    if (c.stalls) {
      EXPECT_EQ(base::ErrText(err), "i/o timeout");
    } else {
      ASSERT_EQ(err, nullptr) << base::ErrText(err);
      EXPECT_EQ(got.size(), 100000u);
    }
    // The bound applies to the largest single read, which shows how much buffer was set aside
    // before the data came.
    EXPECT_LE(body->largest, c.largestRead);
  }
}

TEST_F(HandlerTest, EachPrefixAndKind) {
  struct Case {
    std::string method, target, body, headers;
    std::string status;                // "HTTP/1.1 200"
    std::vector<std::string> contains;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // The order matters for the counts checked after the loop. The first report stores 2 and the
  // empty one 0. The malformed one is refused before the operation is called, so 0 remains.
  for (const auto& c : std::vector<Case>{
           {"POST", "/report", R"({"1":{"name":"a"},"2":{}})", "", "HTTP/1.1 200", {"\r\n\r\n{}"}},
           {"POST", "/report", "", "", "HTTP/1.1 200", {"\r\n\r\n{}"}},
           {"POST", "/report", "{bad", "", "HTTP/1.1 400", {"X-Reqid: "}},
           {"POST", "/acquire", "", "", "HTTP/1.1 200", {"Content-Length: 4\r\n", "\r\n\r\nnull"}},
           {"GET", "/echo?name=n&size=3", "", "", "HTTP/1.1 200", {R"({"name":"n","size":3})"}},
           {"GET", "/echo?size=x", "", "", "HTTP/1.1 400",
            {R"({"error":"strconv.ParseInt: parsing \"x\": invalid syntax"})"}},
           {"POST", "/echo?name=q", "name=b", form, "HTTP/1.1 200", {R"({"name":"b","size":0})"}},
           {"POST", "/echo/main/size/12", "", "", "HTTP/1.1 200", {R"({"name":"main","size":12})"}},
           {"GET", "/fail", "", "", "HTTP/1.1 612", {R"({"error":"no such entry","error_code":"NoSuchEntry"})"}},
           {"GET", "/opened", "", "", "HTTP/1.1 200", {"X-Opened: 1\r\n", "\r\n\r\n{}"}},
           {"GET", "/opened", "", "X-Fail: 1\r\n", "HTTP/1.1 403", {R"({"error":"refused"})"}},
           {"GET", "/path", "", "", "HTTP/1.1 200", {"\r\n\r\n\"/path\""}},
           {"GET", "/raw", "", "", "HTTP/1.1 200", {"\r\n\r\nraw"}},
       }) {
    std::string got = Exchange(c.method, c.target, c.body, c.headers);
    // Only the start of the status line is compared, so the reason phrase after the code is free
    // to vary.
    EXPECT_EQ(got.substr(0, c.status.size()), c.status) << c.method << " " << c.target << "\n" << got;
    for (const auto& want : c.contains) EXPECT_NE(got.find(want), std::string::npos) << c.target << "\n" << got;
  }
  EXPECT_EQ(toy.reported, 0);  // the last report had an empty body
  EXPECT_EQ(toy.closed, 1);    // closed after the opened call, not after the refused one
}

TEST_F(HandlerTest, FormRoutesPostOnly) {
  // Wsp answers only POST, before reading any argument: "/echo" is the Ws route, so register a
  // Wsp route of its own.
  struct PostOnly {
    base::Result<Args> WspOnly(Args* a) { return *a; }
  } p;
  webroute::Router router;
  router.Factory = wsrpc::Factory();
  // This is the router of the server already running, so the new route is served beside those of
  // the fixture.
  router.Mux = srv.mux;
  ASSERT_EQ(router.Register(rpcsvc::MakeService(p, Op("WspOnly", &PostOnly::WspOnly))).err, nullptr);
  // The size is malformed as well, so a 400 here would mean that the arguments were read before
  // the method was checked.
  std::string got = Exchange("GET", "/only?size=x");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 405") << got;
  EXPECT_NE(got.find(R"({"error":"Request method must be POST"})"), std::string::npos) << got;
  // The body's values only.
  got = Exchange("POST", "/only?name=q", "size=2", "Content-Type: application/x-www-form-urlencoded\r\n");
  // The name stands only in the query, which this kind of route ignores, so it comes back empty.
  EXPECT_NE(got.find(R"({"name":"","size":2})"), std::string::npos) << got;
}

TEST_F(HandlerTest, FramedBody) {
  // 65,533 plain bytes frame to 65,541: a full chunk and a chunk with one byte of data.
  std::string plain = "\"" + std::string(65531, 'a') + "\"";
  ASSERT_EQ(plain.size(), 65533u);
  std::string framed;
  {
    // Collects the framed bytes in a string that it does not own. The pointer must be set before
    // the encoder writes.
    struct Sink : base::Writer {
      std::string* s;
      base::IoResult Write(std::span<const char> d) override {
        s->append(d.data(), d.size());
        return {d.size(), nullptr};
      }
    } sink;
    sink.s = &framed;
    auto enc = crc32util::NewEncodeWriteCloser(sink);
    ASSERT_EQ(enc->Write(plain).err, nullptr);
    ASSERT_EQ(enc->Close(), nullptr);
  }
  // Each chunk adds a checksum of four bytes: 65,532 and 4 make 65,536, then 1 and 4 make 5, which
  // gives 65,541 in all.
  ASSERT_EQ(framed.size(), 65541u);
  std::string got = Exchange("POST", "/framed", framed, "X-Crc-Encoded: 1\r\n");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
  EXPECT_NE(got.find("X-Ack-Crc-Encoded: 1\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n65533"), std::string::npos) << got;

  // Flips one bit in the first chunk, so its checksum no longer matches and the request must fail
  // with 400.
  framed[10] ^= 1;
  got = Exchange("POST", "/framed", framed, "X-Crc-Encoded: 1\r\n");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << got;
  EXPECT_NE(got.find("unmatched checksum"), std::string::npos) << got;
}

TEST_F(HandlerTest, ClientGoneCancelsTheContext) {
  testing::LogCapture cap;
  {
    // The inner scope is the client's lifetime: leaving it closes the connection. The wait for the
    // entered latch comes first, so that the operation is already running when the client goes
    // away.
    RawConn c(srv.Port());
    c.Send("POST /wait HTTP/1.1\r\nHost: t\r\nX-Reqid: gone-1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(toy.entered.WaitFor(std::chrono::seconds(20)));
  }
  ASSERT_TRUE(toy.ended.WaitFor(std::chrono::seconds(20)));
  {
    std::lock_guard g(toy.mu);
    EXPECT_EQ(toy.seen.Err(), base::ErrCanceled());
    // The id comes from the request's X-Reqid header, so the context given to the operation must
    // carry the logger of that same request.
    EXPECT_EQ(xlog::FromContext(toy.seen)->ReqId(), "gone-1");
  }
  std::string line;
  // The line may be written only after the operation has signaled its end, so the test polls, up
  // to 200 times 50 ms, about 10 seconds. The capture's lock is released before each sleep so that
  // the writer can add its line.
  for (int i = 0; i < 200 && line.empty(); ++i) {
    {
      std::lock_guard g(cap.w.mu);
      if (cap.w.s.find("connection was closed by peer: context canceled") != std::string::npos) line = cap.w.s;
    }
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(line.find("[gone-1]"), std::string::npos) << line;

  // A call that completes: its context is not ended, and nothing is logged about the peer.
  testing::LogCapture quiet;
  std::string got = Exchange("POST", "/quick");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
  std::lock_guard g(toy.mu);
  // Looked at after the reply has been read in full, so a context that is canceled as part of
  // normal completion would be caught here.
  EXPECT_FALSE(toy.seen.Done());
  std::lock_guard g2(quiet.w.mu);
  EXPECT_EQ(quiet.w.s.find("closed by peer"), std::string::npos) << quiet.w.s;
}

TEST_F(HandlerTest, RequestLoggerOutlivesItsRequest) {
  RawConn c(srv.Port());
  // Without Connection: close the server keeps the connection open, which lets the second request
  // below travel over the same one.
  c.Send("GET /keep HTTP/1.1\r\nHost: t\r\n\r\n");
  // DoKeep writes no body, so the end of the headers is as far as this reply has to be read.
  std::string first = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(first.find("X-Log: early\r\n"), std::string::npos) << first;
  xlog::LoggerPtr xl;
  {
    std::lock_guard g(toy.mu);
    xl = toy.kept;
  }
  ASSERT_NE(xl, nullptr);
  // The connection now waits for its next request; the writer of the first one is gone.
  for (int i = 0; i < 100; ++i) xl->Xlog("late", i);
  xl->Xtag("t");
  xl->WithContext(base::Context::Background())->Xlog("later");
  EXPECT_EQ(xl->Xget().size(), 102u);
  c.Send("GET /raw HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string second = c.ReadUntil("\x01never", 20000);
  EXPECT_NE(second.find("\r\n\r\nraw"), std::string::npos) << second;
  // Entries that still went to the first request's writer could surface in this later reply on the
  // same connection.
  EXPECT_EQ(second.find("late"), std::string::npos) << second;
}

}  // namespace
}  // namespace vamu
