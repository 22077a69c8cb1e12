// How a handler learns whether its reply was written whole (ResponseWriter::OnWritten): a client
// that reads its reply and then closes has it; a reply that could not be written, a reply short
// of its declared length and a handler that failed have not.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/http/test_server.h"

namespace vamu::base::http {
namespace {

using testing::RawConn;
using testing::TestServer;

// Serves path with body as the reply (declaring declared bytes), reporting the reply's outcome
// to the returned future; waitForHangUp holds the reply back until the client has gone.
std::future<Error> Serve(TestServer& server, const std::string& path, std::string body, int64_t declared,
                         bool waitForHangUp = false, bool fail = false) {
  auto outcome = std::make_shared<std::promise<Error>>();
  std::future<Error> got = outcome->get_future();
  server.mux->HandleFunc(path, [=](ResponseWriter& w, Request& r) {
    w.OnWritten([outcome](Error e) { outcome->set_value(std::move(e)); });
    if (waitForHangUp) r.context().SleepFor(std::chrono::seconds(10));
    w.header().Set("Content-Length", std::to_string(declared));
    w.WriteHeader(200);
    w.WriteString(body);
    if (fail) throw std::runtime_error("handler failed");
  });
  return got;
}

Error Outcome(std::future<Error>& f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return NewError("no outcome reported");
  return f.get();
}

TEST(ReplyOutcome, WrittenWholeUnlessAWriteFailedOrTheReplyWasCut) {
  TestServer server;
  // Read, then closed at once on a kept connection: written whole.
  auto read = Serve(server, "/read", "hello", 5);
  {
    RawConn c(server.Port());
    c.Send("GET /read HTTP/1.1\r\nHost: s\r\n\r\n");
    EXPECT_TRUE(c.ReadReply().ends_with("\r\n\r\nhello"));
  }
  EXPECT_EQ(Outcome(read), nullptr);

  // The client went away before the reply: a large reply cannot be written.
  const std::string big(16 << 20, 'x');
  auto gone = Serve(server, "/gone", big, static_cast<int64_t>(big.size()), true);
  {
    RawConn c(server.Port());
    c.Send("GET /gone HTTP/1.1\r\nHost: s\r\n\r\n");
  }
  EXPECT_NE(Outcome(gone), nullptr);

  // Shorter than declared, and a handler that throws: not whole either.
  auto cut = Serve(server, "/cut", "half", 8);
  auto threw = Serve(server, "/threw", "x", 1, false, true);
  for (const char* path : {"/cut", "/threw"}) {
    RawConn c(server.Port());
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: s\r\n\r\n");
    c.ReadUntil("\x01never", 500);
  }
  EXPECT_NE(Outcome(cut), nullptr);
  EXPECT_NE(Outcome(threw), nullptr);
}

}  // namespace
}  // namespace vamu::base::http
