#include "vamuimport/worker/scheduler_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/http/test_server.h"
#include "base/json.h"
#include "foundation/httputil/reply.h"
#include "vamuimport/worker/fakes.h"

namespace vamu::worker {
namespace {

namespace http = base::http;

// A scheduler stand-in: "/acquire" answers what the test sets, "/report" records bodies, and
// both record the Authorization header.
struct FakeSchedulerServer {
  FakeSchedulerServer() {
    srv.mux->HandleFunc("/acquire", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard g(mu);
      auths.push_back(r.header.Get("Authorization"));
      if (code != 200) return httputil::ReplyErr(w, code, message);
      httputil::Reply(w, 200, task);
    });
    srv.mux->HandleFunc("/report", [this](http::ResponseWriter& w, http::Request& r) {
      std::string body = base::ReadAll(*r.body).value;
      std::lock_guard g(mu);
      auths.push_back(r.header.Get("Authorization"));
      reports.push_back(body);
      httputil::ReplyWithCode(w, 200);
    });
  }
  http::testing::TestServer srv;
  std::mutex mu;
  int code = 200;
  std::string message;
  model::TaskInfo task = testing::Task(5);
  std::vector<std::string> auths, reports;
};

TEST(SchedulerClient, AcquireAndReportOverHttp) {
  FakeSchedulerServer s;
  auto cli = New(s.srv.base);
  auto [task, err] = cli->Acquire(xlog::NewDummy());
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(task.result.index, 5);
  EXPECT_EQ(task.dst_secret_key, "SK");  // workers need the keys to sign uploads

  model::TaskInfo done = task;
  done.status = model::SuccessStatus;
  done.status_code = 200;
  ASSERT_EQ(cli->Report(xlog::NewDummy(), done), nullptr);
  std::lock_guard g(s.mu);
  ASSERT_EQ(s.reports.size(), 1u);
  Reports got;
  ASSERT_EQ(base::json::DecodeLenient(s.reports[0], got), nullptr) << s.reports[0];
  ASSERT_EQ(got.count("5"), 1u);
  EXPECT_EQ(got["5"].status_code, 200);
  EXPECT_EQ(got["5"].dst_secret_key, "");
  EXPECT_EQ(got["5"].dst_access_key, "");
  EXPECT_EQ(s.auths, (std::vector<std::string>{"", ""}));
}

TEST(SchedulerClient, TheAllHandedOutAnswerIsKnownByStatusAndText) {
  struct Case {
    int code;
    const char* message;
    bool allDone;
  };
  const Case cases[] = {
      {400, "all tasks have been assign", true},
      {400, "bad request", false},
      {499, "request is abnormal end", false},
      {500, "all tasks have been assign", false},
  };
  FakeSchedulerServer s;
  auto cli = New(s.srv.base);
  for (const auto& c : cases) {
    {
      std::lock_guard g(s.mu);
      s.code = c.code;
      s.message = c.message;
    }
    base::Error err = cli->Acquire(xlog::NewDummy()).err;
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(IsAllDone(err), c.allDone) << c.code << " " << c.message;
  }
  EXPECT_FALSE(IsAllDone(nullptr));
}

TEST(SchedulerClient, TheSharedSecretGoesWithEveryCall) {
  FakeSchedulerServer s;
  auto cli = New(s.srv.base, "s3cret");
  ASSERT_EQ(cli->Acquire(xlog::NewDummy()).err, nullptr);
  ASSERT_EQ(cli->PostReports(xlog::NewDummy(), {}), nullptr);
  std::lock_guard g(s.mu);
  EXPECT_EQ(s.auths, (std::vector<std::string>{"Bearer s3cret", "Bearer s3cret"}));
}

TEST(SchedulerClient, AnEndlessReplyFailsTheCall) {
  http::testing::TestServer srv;
  const std::string filler(1 << 20, ' ');
  srv.mux->HandleFunc("/acquire", [&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    // Blanks before the value never end while the client reads.
    for (int i = 0; i < 64; ++i) {
      if (w.WriteString(filler).err) return;
    }
    w.WriteString("{}");
  });
  base::Error err = New(srv.base)->Acquire(xlog::NewDummy()).err;
  EXPECT_TRUE(base::Is(err, ErrReplyTooLarge())) << base::ErrText(err);
}

}  // namespace
}  // namespace vamu::worker
