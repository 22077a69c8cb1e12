#include "vamuimport/scheduler/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/http/test_server.h"
#include "scheduler_fixture.h"
#include "vamuimport/scheduler/service.h"

namespace vamu::scheduler {
namespace {

using base::http::testing::RawConn;
using base::http::testing::TestServer;
using source::testing::Eventually;

// One exchange on a connection of its own; the whole reply as text.
std::string Exchange(int port, const std::string& method, const std::string& path, const std::string& auth,
                     const std::string& body = "") {
  RawConn c(port);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: s\r\nConnection: close\r\nUser-Agent: w/1\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.Send(req);
  return c.ReadUntil("\x01never");
}

std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

class RoutesTest : public testing::SchedulerTest {
 protected:
  // Serves s's routes on a new server, behind the scheduler's admission for token.
  void Serve(Scheduler& s, std::string token) {
    base::http::ServerConfig cfg;
    cfg.admit = SchedulerAdmission(std::move(token));
    server = std::make_unique<TestServer>(cfg);
    ASSERT_EQ(RegisterRoutes(*server->mux, s), nullptr);
  }
  std::unique_ptr<TestServer> server;
};

TEST_F(RoutesTest, SharedSecretGuardsEveryRoute) {
  auto s = Started(1);
  Serve(*s, "s3cret");
  for (const char* path : {"/acquire", "/report", "/progress"}) {
    for (const char* auth : {"", "Bearer wrong", "Bearer s3cre", "Bearer s3crett", "s3cret", "bearer s3cret"}) {
      std::string reply = Exchange(server->Port(), "POST", path, auth);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << path << " [" << auth << "] " << reply;
      EXPECT_EQ(Body(reply), "{\"error\":\"unauthorized\"}");
      EXPECT_EQ(reply.find("s3cret"), std::string::npos);
    }
  }
  EXPECT_EQ(s->HandedOutCount(), 0u);
  std::string reply = Exchange(server->Port(), "POST", "/acquire", "Bearer s3cret");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  model::TaskInfo t;
  ASSERT_EQ(base::json::DecodeLenient(Body(reply), t), nullptr);
  EXPECT_EQ(t.result.index, 1);
  EXPECT_EQ(t.result.worker_ua, "w/1");
  EXPECT_EQ(t.dst_secret_key, "SK");

  EXPECT_TRUE(Authorized(base::http::Request{}, ""));  // no token: open
}

TEST_F(RoutesTest, AdmissionRefusesPagesAndCallsWithoutTheTokenOnTheirHeads) {
  auto s = Started(1);
  TestServer admitting(SchedulerServerConfig("127.0.0.1:0", "s3cret"));
  ASSERT_EQ(RegisterRoutes(*admitting.mux, *s), nullptr);
  const std::string auth = "Authorization: Bearer s3cret\r\n";
  struct Case {
    std::string headers;
    int status;
  };
  for (const Case& c : {
           Case{auth, 200},
           Case{auth + "Sec-Fetch-Site: none\r\n", 200},
           Case{auth + "Sec-Fetch-Site:  NONE \r\n", 200},
           Case{"", 401},
           Case{"Authorization: Bearer s3cre\r\n", 401},
           Case{auth + "Origin: http://page.example\r\n", 403},
           Case{auth + "Origin:\r\n", 403},
           Case{"Origin: null\r\n", 403},
           Case{auth + "Sec-Fetch-Site: same-site\r\n", 403},
           Case{auth + "Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n", 403},
       }) {
    SCOPED_TRACE(c.headers);
    RawConn conn(admitting.Port());
    conn.Send("GET /progress HTTP/1.1\r\nHost: s\r\n" + c.headers + "\r\n");
    std::string reply = conn.ReadReply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << reply;
    if (c.status != 200) {
      EXPECT_EQ(Body(reply), c.status == 401 ? R"({"error":"unauthorized"})" : R"({"error":"forbidden"})");
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
  }
}

TEST_F(RoutesTest, AcquireReportProgressAndTheEnd) {
  auto s = Started(2);
  Serve(*s, "");
  const int port = server->Port();
  model::TaskInfo t1, t2;
  ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(port, "GET", "/acquire", "")), t1), nullptr);
  ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(port, "GET", "/acquire", "")), t2), nullptr);
  EXPECT_EQ(t2.result.index, 2);

  // The end of the listing: 400 with the request id.
  std::string end = Exchange(port, "GET", "/acquire", "");
  EXPECT_TRUE(end.starts_with("HTTP/1.1 400")) << end;
  EXPECT_NE(end.find("X-Reqid: "), std::string::npos);
  EXPECT_EQ(Body(end), "{\"error\":\"all tasks have been assign\"}");

  // Reports: bad bodies are refused with 400 and change nothing; an empty body is "{}".
  struct Bad {
    std::string body;
  } bad[] = {{"not json"}, {"[1,2]"}, {"{\"1\": 5}"}, {"{\"1\": {\"index\": \"one\"}}"}};
  for (const auto& b : bad) {
    std::string reply = Exchange(port, "POST", "/report", "", b.body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << b.body << "\n" << reply;
  }
  EXPECT_EQ(s->HandedOutCount(), 2u);
  EXPECT_EQ(Body(Exchange(port, "POST", "/report", "")), "{}");

  t1.status = model::SuccessStatus;
  t1.status_code = 200;
  t2.status = model::FailedStatus;
  t2.status_code = 700;
  std::string report = "{\"1\":" + base::json::Encode(t1) + ",\"2\":" + base::json::Encode(t2) + "}";
  std::string ok = Exchange(port, "POST", "/report", "", report);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_EQ(Body(ok), "{}");
  EXPECT_EQ(s->HandedOutCount(), 0u);
  Persist(*s);

  model::CombineSortedProgress p;
  std::string progress = Body(Exchange(port, "GET", "/progress", ""));
  ASSERT_EQ(base::json::DecodeLenient(progress, p), nullptr);
  EXPECT_EQ(p.latest_index, 2);
  EXPECT_EQ(p.done_percent, "100.00");
  EXPECT_EQ(progress.find("\"SK\""), std::string::npos);
}

// A HEAD (a health check, say) is answered without a task; GET and POST still hand out.
TEST_F(RoutesTest, AHeadOnAcquireHandsOutNoTask) {
  auto s = Started(2);
  Serve(*s, "");
  for (int i = 0; i < 3; ++i) {
    std::string head = Exchange(server->Port(), "HEAD", "/acquire", "");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("X-Reqid: "), std::string::npos) << head;
    EXPECT_EQ(Body(head), "");
  }
  EXPECT_EQ(s->HandedOutCount(), 0u);
  EXPECT_EQ(s->TimeoutCount(), 0u);
  int64_t want = 1;
  for (const char* method : {"GET", "POST"}) {
    model::TaskInfo t;
    ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(server->Port(), method, "/acquire", "")), t), nullptr);
    EXPECT_EQ(t.result.index, want++) << method;
  }
  EXPECT_EQ(s->HandedOutCount(), 2u);
}

// The files of the working directory whose names start with prefix: name -> content.
std::map<std::string, std::string> FilesStartingWith(const source::testing::TempDir& dir, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out[name] = source::testing::ReadFile(e.path().string());
  }
  return out;
}

// A stop: every acquire answers 503, one waiting for the listing too; the tasks reported
// finished are written at once (result line, progress file), though no loop's interval has
// passed; a task still handed out is not, and a report that comes after the drain is refused.
TEST_F(RoutesTest, AStopEndsTheHandOutAndRecordsTheFinishedTasks) {
  auto s = Make(2);
  source->keepOpen = true;
  s->Run();
  Serve(*s, "");
  const int port = server->Port();
  model::TaskInfo t1, t2;
  ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(port, "GET", "/acquire", "")), t1), nullptr);
  ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(port, "GET", "/acquire", "")), t2), nullptr);
  std::string waited;
  std::jthread waiter([&] { waited = Exchange(port, "GET", "/acquire", ""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // waiting for the listing
  ASSERT_EQ(Body(Exchange(port, "POST", "/report", "", "{\"1\":" + base::json::Encode(Finished(t1)) + "}")), "{}");
  EXPECT_TRUE(FilesStartingWith(dir, "200-").empty());
  EXPECT_TRUE(FilesStartingWith(dir, "progresses").empty());

  s->Stop(std::chrono::milliseconds(0));  // no drain: task 2 stays out
  waiter.join();
  model::TaskInfo t3;
  t3.result.index = 3;
  s->queue()->Push(t3);  // listed after the stop
  for (const std::string& reply : {waited, Exchange(port, "POST", "/acquire", "")}) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
    EXPECT_EQ(Body(reply), "{\"error\":\"scheduler is stopping\"}");
  }
  const auto results = FilesStartingWith(dir, "200-");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results.begin()->second.find("\"index\":1,"), std::string::npos) << results.begin()->second;
  EXPECT_EQ(std::count(results.begin()->second.begin(), results.begin()->second.end(), '\n'), 1);
  auto progress = model::ReadProgressFile(dir.path("progresses-fake-eig"));
  ASSERT_EQ(progress.err, nullptr);
  EXPECT_EQ(progress.value.latest_index, 1);

  const std::string late = Exchange(port, "POST", "/report", "", "{\"2\":" + base::json::Encode(Finished(t2)) + "}");
  EXPECT_TRUE(late.starts_with("HTTP/1.1 503")) << late;
  EXPECT_EQ(Body(late), "{\"error\":\"scheduler is stopping\"}");
  EXPECT_EQ(FilesStartingWith(dir, "200-"), results);
  EXPECT_EQ(model::ReadProgressFile(dir.path("progresses-fake-eig")).value.latest_index, 1);
}

// A stop keeps taking the reports of the tasks still out, and ends its drain as soon as none is
// out, long before its limit; every report it answered 200 is written, and later ones are
// refused.
TEST_F(RoutesTest, AStopTakesTheReportsOfTheTasksStillOut) {
  auto s = Make(2);  // an acquire before the stop waits for the listing, and gets no task
  source->keepOpen = true;
  s->Run();
  Serve(*s, "");
  const int port = server->Port();
  model::TaskInfo t1, t2;
  ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(port, "GET", "/acquire", "")), t1), nullptr);
  ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(port, "GET", "/acquire", "")), t2), nullptr);

  std::atomic<bool> stopped = false;
  std::jthread stopper([&] {
    s->Stop(std::chrono::minutes(10));
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return Exchange(port, "GET", "/acquire", "").starts_with("HTTP/1.1 503"); }));
  ASSERT_EQ(Body(Exchange(port, "POST", "/report", "", "{\"2\":" + base::json::Encode(Finished(t2, 1, 599)) + "}")),
            "{}");
  EXPECT_FALSE(stopped);  // task 1 is still out
  // A heartbeat leaves its task out.
  ASSERT_EQ(Body(Exchange(port, "POST", "/report", "", "{\"1\":" + base::json::Encode(t1) + "}")), "{}");
  EXPECT_FALSE(stopped);
  ASSERT_EQ(Body(Exchange(port, "POST", "/report", "", "{\"1\":" + base::json::Encode(Finished(t1)) + "}")), "{}");
  stopper.join();
  EXPECT_EQ(s->HandedOutCount(), 0u);
  const auto ok = FilesStartingWith(dir, "200-"), failed = FilesStartingWith(dir, "599-");
  ASSERT_EQ(ok.size(), 1u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(ok.begin()->second.find("\"index\":1,"), std::string::npos) << ok.begin()->second;
  EXPECT_NE(failed.begin()->second.find("\"index\":2,"), std::string::npos) << failed.begin()->second;
  EXPECT_EQ(model::ReadProgressFile(dir.path("progresses-fake-eig")).value.latest_index, 2);
  EXPECT_TRUE(Exchange(port, "POST", "/report", "", "{}").starts_with("HTTP/1.1 503"));
}

TEST_F(RoutesTest, AReportThatFailsACheckIsRefusedWhole) {
  auto s = Started(2);
  Serve(*s, "");
  const int port = server->Port();
  model::TaskInfo t1, t2;
  ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(port, "GET", "/acquire", "")), t1), nullptr);
  ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(port, "GET", "/acquire", "")), t2), nullptr);
  model::TaskInfo done = Finished(t1);
  auto with = [&](model::TaskInfo t2Report) {
    return "{\"1\":" + base::json::Encode(done) + ",\"2\":" + base::json::Encode(t2Report) + "}";
  };
  model::TaskInfo retried = Finished(t2, 7, 200), coded = Finished(t2, model::FailedStatus, 1100),
                  renumbered = Finished(t2);
  renumbered.result.index = 1;
  for (const std::string& body : {with(retried), with(coded), with(renumbered)}) {
    std::string reply = Exchange(port, "POST", "/report", "", body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  }
  // Task 1 was not taken from any of them.
  EXPECT_EQ(s->HandedOutCount(), 2u);
  EXPECT_EQ(s->recorder().ProcessedCount(), 0u);
  std::string ok = Exchange(port, "POST", "/report", "", with(Finished(t2, model::FailedStatus, 599)));
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_EQ(s->HandedOutCount(), 0u);
}

// The lines of the refusal log in a capture.
size_t RefusalLines(source::testing::LogCapture& logs) {
  size_t n = 0;
  const std::string text = logs.text();
  for (size_t at = 0; (at = text.find("without the scheduler token", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(RoutesTest, RefusedCallsAreLoggedAtMostOnceASecond) {
  auto s = Started(1);
  Serve(*s, "s3cret");
  {
    source::testing::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(Exchange(server->Port(), "GET", "/progress", "").starts_with("HTTP/1.1 401"));
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(RefusalLines(logs), 1u);
    EXPECT_LE(RefusalLines(logs), 1u + static_cast<size_t>(took.count())) << logs.text();
  }

  // The count, by the clock.
  source::testing::LogCapture logs;
  base::FakeClock fake;
  RefusalLog refusals(&fake);
  refusals.Refused("10.0.0.1:1");
  for (int i = 0; i < 25000; ++i) refusals.Refused("10.0.0.2:2");
  fake.Advance(std::chrono::milliseconds(999));
  refusals.Refused("10.0.0.3:3");
  EXPECT_EQ(RefusalLines(logs), 1u);
  fake.Advance(std::chrono::milliseconds(1));
  refusals.Refused("10.0.0.4:4");
  EXPECT_EQ(RefusalLines(logs), 2u);
  EXPECT_NE(logs.text().find("refused 1 call(s) without the scheduler token since the last such line, the latest "
                             "from 10.0.0.1:1"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("refused 25002 call(s) without the scheduler token since the last such line, the "
                             "latest from 10.0.0.4:4"),
            std::string::npos)
      << logs.text();
}

TEST_F(RoutesTest, ClientThatDisconnectsWhileWaitingLosesNoTask) {
  auto s = Make(0);
  source->keepOpen = true;
  s->Run();
  Serve(*s, "");
  source::testing::LogCapture logs;
  {
    RawConn c(server->Port());
    c.Send("GET /acquire HTTP/1.1\r\nHost: s\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // closed while the handler waits on the empty queue
  // Its handler ends with 499 without taking anything (else it would take the task pushed below).
  ASSERT_TRUE(Eventually([&] { return logs.text().find("request is abnormal end detail:") != std::string::npos; }));
  model::TaskInfo t;
  t.result.index = 1;
  t.result.key = "k1";
  s->queue()->Push(t);
  std::string reply = Exchange(server->Port(), "GET", "/acquire", "");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(Body(reply).find("\"index\":1"), std::string::npos);
  EXPECT_EQ(s->TimeoutCount(), 0u);
}

// Clients that read their reply on a kept connection and then close it at once (as one-shot
// clients do) keep their tasks: nothing goes back to the timeout set, each gets its own task.
TEST_F(RoutesTest, ClientsThatReadThenCloseKeepTheirTasks) {
  constexpr int kClients = 40;
  auto s = Started(kClients + 1);
  Serve(*s, "");
  std::vector<std::string> replies(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        RawConn c(server->Port());
        c.Send("GET /acquire HTTP/1.1\r\nHost: s\r\nUser-Agent: once/1\r\n\r\n");
        replies[i] = c.ReadReply();
      });  // closed as soon as the reply is read
    }
  }
  std::set<int64_t> got;
  for (const std::string& reply : replies) {
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    model::TaskInfo t;
    ASSERT_EQ(base::json::DecodeLenient(Body(reply), t), nullptr) << reply;
    got.insert(t.result.index);
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kClients));
  // Nothing came back: the next client gets the next task.
  std::string next = Exchange(server->Port(), "GET", "/acquire", "");
  EXPECT_NE(Body(next).find("\"index\":" + std::to_string(kClients + 1)), std::string::npos) << next;
  EXPECT_EQ(s->TimeoutCount(), 0u);
  EXPECT_EQ(s->HandedOutCount(), static_cast<size_t>(kClients + 1));
}

// A client that goes away while its task is prepared (here during the existence check): no
// reply, and the task comes back once, for the next client alone.
TEST_F(RoutesTest, ClientGoneBeforeItsReplyGivesTheTaskBackOnce) {
  conf.insert_only = true;
  auto s = Started(3);
  Serve(*s, "");
  std::atomic<bool> checking{false};
  platform.stat = [&](const base::Context& ctx, const std::string&) -> base::Error {
    checking = true;
    ctx.SleepFor(std::chrono::seconds(10));  // until the client has gone
    return ctx.Err();
  };
  {
    RawConn c(server->Port());
    c.Send("GET /acquire HTTP/1.1\r\nHost: s\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return checking.load(); }));
  }
  ASSERT_TRUE(Eventually([&] { return s->TimeoutCount() == 1; }));
  platform.stat = [](const base::Context&, const std::string&) { return base::Error(httputil::NewError(612, "no")); };
  for (int64_t want : {1, 2}) {
    model::TaskInfo t;
    ASSERT_EQ(base::json::DecodeLenient(Body(Exchange(server->Port(), "GET", "/acquire", "")), t), nullptr);
    EXPECT_EQ(t.result.index, want);
  }
  EXPECT_EQ(s->TimeoutCount(), 0u);
}

TEST_F(RoutesTest, ServiceServesOnBindHostAndReportsAListenFailure) {
  conf.bind_host = "127.0.0.1:0";
  source::testing::LogCapture logs;
  auto created = SchedulerService::Create(conf, platform.Make(&source, 1, &clock));
  ASSERT_EQ(created.err, nullptr) << base::ErrText(created.err);
  std::unique_ptr<SchedulerService>& svc = created.value;
  ASSERT_EQ(svc->Start(), nullptr);
  std::thread serving([service = svc.get()] { service->Serve(); });
  const int port = std::stoi(svc->Addr().substr(svc->Addr().rfind(':') + 1));
  EXPECT_NE(Body(Exchange(port, "GET", "/acquire", "")).find("\"index\":1"), std::string::npos);
  EXPECT_NE(logs.text().find("vamuimport scheduler is running at 127.0.0.1:0"), std::string::npos);
  EXPECT_EQ(logs.text().find("scheduler_token is not set"), std::string::npos);

  // The address is taken: the listen error comes back (the scheduler has started meanwhile).
  conf.bind_host = svc->Addr();
  auto busy = SchedulerService::Create(conf, platform.Make(&source, 1, &clock));
  ASSERT_EQ(busy.err, nullptr);
  base::Error listenErr = busy.value->Start();
  ASSERT_NE(listenErr, nullptr);
  EXPECT_NE(base::ErrText(listenErr).find("address already in use"), std::string::npos) << base::ErrText(listenErr);
  svc->Shutdown();
  serving.join();

  // Reachable beyond loopback without a token: a warning at start.
  conf.bind_host = ":0";
  auto open = SchedulerService::Create(conf, platform.Make(&source, 1, &clock));
  ASSERT_EQ(open.err, nullptr);
  ASSERT_EQ(open.value->Start(), nullptr);
  EXPECT_NE(logs.text().find(":0 is reachable beyond loopback and scheduler_token is not set"), std::string::npos);

  // No bind_host: every interface, port 80, with the same warning (the port may be taken here).
  conf.bind_host = "";
  auto any = SchedulerService::Create(conf, platform.Make(&source, 1, &clock));
  ASSERT_EQ(any.err, nullptr);
  if (base::Error e = any.value->Start()) {
    EXPECT_NE(base::ErrText(e).find(":80"), std::string::npos) << base::ErrText(e);
    EXPECT_EQ(base::ErrText(e).find("missing port"), std::string::npos) << base::ErrText(e);
  } else {
    EXPECT_TRUE(any.value->Addr().ends_with(":80")) << any.value->Addr();
    EXPECT_NE(logs.text().find("vamuimport scheduler is running at :80"), std::string::npos);
  }
  EXPECT_NE(logs.text().find(":80 is reachable beyond loopback and scheduler_token is not set"), std::string::npos);
}

TEST_F(RoutesTest, AReportMustArriveWithinTheRequestTimeLimitButAHandOutMayWait) {
  base::http::ServerConfig cfg = SchedulerServerConfig("127.0.0.1:0", "tok");
  EXPECT_EQ(cfg.readHeaderTimeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg.readTimeout, std::chrono::seconds(60));
  EXPECT_EQ(cfg.writeTimeout.count(), 0);  // "/acquire" waits for the listing as long as it takes
  cfg.readTimeout = std::chrono::milliseconds(500);  // the same rule, sooner
  TestServer strict(cfg);
  auto s = Make(0);
  source->keepOpen = true;
  s->Run();
  ASSERT_EQ(RegisterRoutes(*strict.mux, *s), nullptr);

  // A hand-out that waits past the request time limit still gets its task.
  RawConn waiting(strict.Port());
  waiting.Send("GET /acquire HTTP/1.1\r\nHost: s\r\nAuthorization: Bearer tok\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  model::TaskInfo t;
  t.result.index = 1;
  t.result.key = "k1";
  s->queue()->Push(t);
  std::string reply = waiting.ReadUntil("}");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  ASSERT_EQ(base::json::DecodeLenient(Body(reply), t), nullptr);

  // Its report, sent slowly: cut at the limit, the connection closed, nothing applied.
  t.status = model::SuccessStatus;
  t.status_code = 200;
  const std::string report = "{\"1\":" + base::json::Encode(t) + "}";
  RawConn slow(strict.Port());
  slow.Send("POST /report HTTP/1.1\r\nHost: s\r\nAuthorization: Bearer tok\r\nContent-Length: " +
            std::to_string(report.size()) + "\r\n\r\n" + report.substr(0, 20));
  reply = slow.ReadUntil("\x01never", 5000);
  EXPECT_TRUE(slow.closedByPeer());
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_EQ(s->HandedOutCount(), 1u);
  // Sent at once, it is applied.
  reply = Exchange(strict.Port(), "POST", "/report", "Bearer tok", report);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_EQ(s->HandedOutCount(), 0u);
}

TEST(SchedulerRoutes, ListensBeyondLoopback) {
  struct Case {
    const char* bind;
    bool beyond;
  } cases[] = {{":9000", true},           {"0.0.0.0:9000", true}, {"10.1.2.3:1", true}, {"127.0.0.1:9000", false},
               {"127.8.0.1:1", false},    {"localhost:1", false}, {"[::1]:9000", false}, {"[::]:9000", true},
               {"scheduler.lan:80", true}};
  for (const auto& c : cases) EXPECT_EQ(ListensBeyondLoopback(c.bind), c.beyond) << c.bind;
}

}  // namespace
}  // namespace vamu::scheduler
