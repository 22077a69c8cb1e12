#include "vamuimport/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "foundation/errors/errors.h"
#include "scheduler_fixture.h"
#include "storage/conf/conf.h"
#include "vamuimport/scheduler/platform.h"
#include "vamuimport/source/source_test_util.h"

namespace vamu::scheduler {
namespace {

using source::testing::Eventually;
using source::testing::LogCapture;
using testing::SchedulerTest;

TEST(SchedulerRules, RsShouldRetryAndBase36) {
  struct Case {
    int code;
    bool err;
    bool retry;
  } cases[] = {{200, false, false}, {200, true, true},   {500, false, true}, {503, true, true},
               {400, true, false},  {404, false, false}, {499, true, false}, {612, true, false},
               {631, true, false},  {599, true, true},   {0, true, true}};
  for (const auto& c : cases) {
    base::Error err = c.err ? base::NewError("x") : nullptr;
    EXPECT_EQ(rsShouldRetry(c.code, err), c.retry) << c.code << " " << c.err;
  }
  EXPECT_EQ(FormatBase36(0), "0");
  EXPECT_EQ(FormatBase36(35), "z");
  EXPECT_EQ(FormatBase36(36), "10");
  EXPECT_EQ(FormatBase36(1234567), "qglj");
  EXPECT_EQ(FormatBase36(4294967295u), "1z141z3");
}

TEST_F(SchedulerTest, NewSchedulerChecksAndResourceHosts) {
  // Configuration errors come back as errors, before anything is built.
  conf.dst_secret_key.clear();
  auto [bad, err] = NewScheduler(conf, platform.Make(&source, 1, &clock));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->text(), "invalid conf, check bucket, access_key, secret_key, work_dirs");
  EXPECT_EQ(source, nullptr);
  conf.dst_secret_key = "SK";

  struct Case {
    std::string rsHost;
    bool regionsFail;
    std::vector<std::string> want;
  } cases[] = {
      {" rs-a:1 , https://rs-b ", false, {"http://rs-a:1", "https://rs-b"}},      // configured, normalised
      {"", false, {"http://rs1.example", "http://rs-old"}},                      // from the service
      {"", true, {conf::RS_HOST()}},                                      // service unreachable
  };
  for (const auto& c : cases) {
    conf.rs_host = c.rsHost;
    platform.regionsErr = c.regionsFail ? base::NewError("unreachable") : nullptr;
    platform.regionCalls = 0;
    auto s = Make();
    ASSERT_TRUE(s);
    EXPECT_TRUE(source->checked);
    EXPECT_EQ(s->rsHosts(), c.want) << c.rsHost;
    EXPECT_EQ(platform.rsHosts, c.want);
    EXPECT_EQ(platform.regionCalls, c.rsHost.empty() ? 1 : 0);
    EXPECT_EQ(s->config().input_chan_size, 1000);
    EXPECT_EQ(s->queue()->capacity(), 1000u);
  }

  // The platform's clients are required.
  Services none;
  EXPECT_NE(NewScheduler(conf, none).err, nullptr);
}

TEST_F(SchedulerTest, UploadHostsInOrderOfFallbacks) {
  struct Case {
    std::map<std::string, std::string> configured;
    bool serviceFails;
    std::string region;
    std::string want;
    int serviceCalls;
  } cases[] = {
      {{{"tv-east-1", " a1 ,a2"}}, false, "tv-east-1", "http://a1,http://a2", 0},
      {{{"other", "a1"}}, false, "tv-east-1", "http://up1,http://up2,http://up-old", 1},
      {{}, true, "tv-east-1", "up-tv-east-1.tovix.example,upload-tv-east-1.tovix.example", 1},
      {{}, true, "nowhere", "", 1},
  };
  for (const auto& c : cases) {
    conf.region_up_host_map = c.configured;
    conf.rs_host = "rs";
    auto s = Make();
    platform.regionsErr = c.serviceFails ? base::NewError("unreachable") : nullptr;
    platform.regionCalls = 0;
    platform.bucket.region = c.region;
    LogCapture logs;
    ASSERT_EQ(s->getDstBucketEntry(), nullptr);
    EXPECT_EQ(s->dstUpHosts(), c.want) << c.region;
    EXPECT_EQ(platform.regionCalls, c.serviceCalls);
    EXPECT_EQ(s->dstItblStr(), "qglj");
    if (c.want.empty()) {
      EXPECT_NE(logs.text().find("Scheduler : get dst bucket(dst) up host err: can't get bucket(dst) hosts with "
                                 "region(nowhere)"),
                std::string::npos)
          << logs.text();
    }
  }
  platform.bucketErr = httputil::NewError(631, "no such bucket");
  EXPECT_NE(Make()->getDstBucketEntry(), nullptr);
}

// Hosts from the bucket-configuration service that a client cannot take (not URLs, only blanks,
// or a second scheme): the look-up fails with a warning naming the host, and the fallbacks serve. The real
// resource client is built over the hosts the scheduler keeps; upload hosts are judged as
// workers read them (normalised, then split at commas).
TEST_F(SchedulerTest, ServiceHostsThatAreNotUrlsAreAFailedLookUp) {
  Services real = PlatformServices();
  const std::string builtIn = "up-tv-east-1.tovix.example,upload-tv-east-1.tovix.example";
  struct Case {
    std::vector<std::string> hosts;
    std::string rsWarning, upWarning;  // empty: none
    std::string upHosts;               // the upload hosts handed out
  } cases[] = {
      {{"host.example", "bad host.example"},
       R"(invalid host "http://bad host.example": invalid character " " in host name)",
       R"(invalid host "http://bad host.example": invalid character " " in host name)", builtIn},
      {{"host.example:port"}, R"(invalid host "http://host.example:port": invalid port ":port" after host)",
       R"(invalid host "http://host.example:port": invalid port ":port" after host)", builtIn},
      {{"[::1"}, R"(invalid host "http://[::1": missing ']' in host)", R"(invalid host "http://[::1": missing ']' in host)",
       builtIn},
      // A comma inside a host: the resource hosts are split after the scheme is added.
      {{",10.0.0.1:80"}, R"(invalid host "http://": not an http or https URL with a host)", "",
       ",10.0.0.1:80"},
      {{" "}, R"(invalid host "http:// ": invalid character " " in host name)", "", builtIn},  // blank: no upload host
      // A scheme in capitals gets a second one in front; so does another scheme.
      {{"HTTP://up.example"}, R"(invalid host "http://HTTP://up.example": a second scheme after the first)",
       R"(invalid host "http://HTTP://up.example": a second scheme after the first)", builtIn},
      {{"host.example", "ftp://up.example"}, R"(invalid host "http://ftp://up.example": a second scheme after the first)",
       R"(invalid host "http://ftp://up.example": a second scheme after the first)", builtIn},
      {{}, "", "", builtIn},
  };
  conf.rs_host.clear();
  for (const auto& c : cases) {
    const std::string name = c.hosts.empty() ? "none" : c.hosts.back();
    platform.regions = {BucketRegion{{c.hosts, {}}, {c.hosts, {}}}};
    platform.bucket.region = "tv-east-1";
    LogCapture logs;
    auto services = platform.Make(&source, 1, &clock);
    services.newResourceClient = [&](const model::Config& cf, const std::vector<std::string>& hosts) {
      platform.rsHosts = hosts;
      return real.newResourceClient(cf, hosts);
    };
    auto [s, err] = NewScheduler(conf, std::move(services));
    ASSERT_EQ(err, nullptr) << name;
    EXPECT_EQ(platform.rsHosts, std::vector<std::string>{conf::RS_HOST()}) << name;
    ASSERT_EQ(s->getDstBucketEntry(), nullptr) << name;
    EXPECT_EQ(s->dstUpHosts(), c.upHosts) << name;
    for (const auto& [what, warning] : {std::pair{"rs", c.rsWarning}, std::pair{"up", c.upWarning}}) {
      const std::string line =
          std::string("Scheduler : ") + what + " hosts of bucket(dst) from the bucket-configuration service: " + warning;
      const bool found = logs.text().find(line) != std::string::npos;
      EXPECT_EQ(found, !warning.empty()) << name << " " << what << "\n" << logs.text();
    }
  }
}

TEST_F(SchedulerTest, HandsOutInListingOrderCompletedThenAllDone) {
  conf.dst_prefix = "pre/";
  conf.insert_only = true;
  conf.need_check_md5 = true;
  conf.dst_file_type = 1;
  conf.region_up_host_map = {{"tv-east-1", "up9"}};
  platform.stat = [](const base::Context&, const std::string& key) -> base::Error {
    return key == "pre/k2" ? nullptr : base::Error(httputil::NewError(612, "no such file"));
  };
  auto s = Started(3);
  for (int64_t i = 1; i <= 3; ++i) {
    xlog::LoggerPtr xl = xlog::NewDummy();
    auto [t, err] = s->getTask(xl, base::Context(), "ua/" + std::to_string(i));
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(t.result.index, i);
    EXPECT_EQ(t.result.key, "pre/k" + std::to_string(i));
    EXPECT_EQ(t.result.src_key, "k" + std::to_string(i));
    EXPECT_EQ(t.result.req_id, xl->ReqId());
    EXPECT_EQ(t.result.worker_ua, "ua/" + std::to_string(i));
    EXPECT_EQ(t.result.download_url, "http://src/k" + std::to_string(i) + "?sig=" + std::to_string(i));
    EXPECT_EQ(t.result.host, "src.host");
    EXPECT_EQ(t.last_report_time, Now());
    EXPECT_EQ(t.file_exists, i == 2);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.dst_access_key, "AK");
    EXPECT_EQ(t.dst_secret_key, "SK");
    EXPECT_EQ(t.dst_bucket, "dst");
    EXPECT_EQ(t.dst_up_hosts, "http://up9");
    EXPECT_EQ(t.dst_bucket_region, "tv-east-1");
    EXPECT_EQ(t.dst_bucket_itbl, "qglj");
    EXPECT_EQ(t.src_bucket, "sb");
    EXPECT_TRUE(t.insert_only);
    EXPECT_TRUE(t.need_check_md5);
    EXPECT_EQ(t.dst_file_type, 1);
  }
  EXPECT_EQ(s->HandedOutCount(), 3u);
  // The start was given this hand-out, to hold key-file lines to it.
  ASSERT_TRUE(source->hooks.handOut);
  model::TaskInfo listed;
  listed.result.key = "k9";
  model::TaskInfo form = source->hooks.handOut(listed);
  EXPECT_EQ(form.result.key, "pre/k9");
  EXPECT_EQ(form.result.src_key, "k9");
  EXPECT_EQ(form.result.download_url, "http://src/k9?sig=4");
  EXPECT_EQ(form.dst_up_hosts, "http://up9");
  EXPECT_EQ(form.dst_secret_key, "SK");

  // The listing has ended: 400 at once, every time.
  for (int i = 0; i < 2; ++i) {
    auto [t, err] = Acquire(*s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(errors::HttpCodeOf(err), std::make_pair(400, std::string("all tasks have been assign")));
  }
}

// The request id and User-Agent come from the request's headers: a task takes them cut, so that
// the hand-out adds no more than the start left room for.
TEST_F(SchedulerTest, HandOutCutsWhatItTakesFromTheRequest) {
  auto s = Started(1);
  const std::string huge(1 << 20, 'u');
  auto [t, err] = s->getTask(xlog::NewLogger(huge), base::Context(), huge);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(t.result.req_id, base::CutText(huge, model::MaxHandOutTextBytes));
  EXPECT_EQ(t.result.worker_ua, base::CutText(huge, model::MaxHandOutTextBytes));
  EXPECT_EQ(t.result.worker_ua.size(), model::MaxHandOutTextBytes);
}

TEST_F(SchedulerTest, ExistenceCheckOutcomesAndItsBound) {
  conf.insert_only = true;
  struct Case {
    base::Error err;
    bool exists;
    bool logged;
  } cases[] = {{nullptr, true, false},
               {httputil::NewError(612, "no such file or directory"), false, false},
               {httputil::NewError(631, "no such bucket"), false, false},
               {httputil::NewError(503, "busy"), false, true},
               {base::ErrDeadlineExceeded(), false, true}};
  auto s = Make();
  for (const auto& c : cases) {
    std::optional<base::Context::Clock::time_point> deadline;
    platform.stat = [&](const base::Context& ctx, const std::string&) {
      deadline = ctx.Deadline();
      return c.err;
    };
    LogCapture logs;
    EXPECT_EQ(s->checkFileExistence(xlog::NewDummy(), base::Context(), "dst", "k"), c.exists);
    EXPECT_EQ(logs.text().find("failed to call rs stat. resp code:") != std::string::npos, c.logged) << logs.text();
    ASSERT_TRUE(deadline.has_value());
    EXPECT_LE(*deadline, base::Context::Clock::now() + ExistenceCheckTimeout);
  }
}

TEST_F(SchedulerTest, TimedOutTaskGoesFirstWithItsFirstHandOutFields) {
  auto s = Started(3);
  // The listing thread fills the queue on its own time; the counts below need it done.
  ASSERT_TRUE(source::testing::Eventually([&] { return s->queue()->size() == 3u; }));
  auto first = Acquire(*s, "first-worker").value;
  ASSERT_EQ(first.result.index, 1);

  // A report renews the task before its time-out: it stays out of the timeout set.
  Advance(std::chrono::seconds(3599));
  s->syncTaskStatus(first);  // heartbeat, status 0
  Advance(std::chrono::seconds(2));
  s->roundDetectTimeoutTasks();
  EXPECT_EQ(s->TimeoutCount(), 0u);
  // Silent for worker_report_timeout: into the timeout set, and out again before the queue.
  Advance(std::chrono::seconds(3599));
  s->roundDetectTimeoutTasks();
  EXPECT_EQ(s->TimeoutCount(), 1u);
  EXPECT_EQ(s->queue()->size(), 2u);

  auto again = Acquire(*s, "second-worker").value;
  EXPECT_EQ(again.result.index, 1);
  EXPECT_EQ(again.result.req_id, first.result.req_id);
  EXPECT_EQ(again.result.worker_ua, "first-worker");
  EXPECT_EQ(again.last_report_time, Now());
  EXPECT_NE(again.result.download_url, first.result.download_url);  // signed anew
  EXPECT_EQ(s->TimeoutCount(), 0u);
  EXPECT_EQ(s->queue()->size(), 2u);

  // The first report with a non-zero status wins; the other worker's later report is ignored.
  s->syncTaskStatus(Finished(again, model::SuccessStatus, 200));
  s->syncTaskStatus(Finished(first, model::FailedStatus, 599));
  EXPECT_EQ(s->HandedOutCount(), 0u);
  EXPECT_EQ(s->recorder().ProcessedCount(), 1u);
  Persist(*s);
  auto progress = s->recorder().Snapshot();
  EXPECT_EQ(progress.latest_index, 1);
  EXPECT_EQ(progress.progresses.at(0).statuses, (model::StatusCounts{{model::SuccessStatus, 1}}));

  // A finished task never enters the timeout set.
  Advance(std::chrono::hours(5));
  s->roundDetectTimeoutTasks();
  EXPECT_EQ(s->TimeoutCount(), 0u);
}

// Timed-out tasks taken while detection passes run: each goes out once, and none is put back
// into the timeout set between being taken and having its time renewed.
TEST_F(SchedulerTest, ATimedOutTaskIsHandedOutOnceWhileDetectionRuns) {
  constexpr int64_t kTasks = 400;
  auto s = Started(kTasks);
  ASSERT_TRUE(Eventually([&] { return s->queue()->size() == static_cast<size_t>(kTasks); }));
  for (int64_t i = 1; i <= kTasks; ++i) ASSERT_EQ(Acquire(*s).value.result.index, i);
  Advance(std::chrono::seconds(3601));
  ASSERT_EQ(s->TimeoutCount(), static_cast<size_t>(kTasks));

  std::atomic<bool> done{false};
  std::vector<std::thread> detectors;
  for (int i = 0; i < 2; ++i) {
    detectors.emplace_back([&] {
      while (!done) s->roundDetectTimeoutTasks();
    });
  }
  std::mutex mu;
  std::map<int64_t, int> handedOut;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (std::optional<model::TaskInfo> t = s->acquireTimeoutTask(Now())) {
        std::lock_guard g(mu);
        ++handedOut[t->result.index];
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  for (auto& d : detectors) d.join();
  EXPECT_EQ(handedOut.size(), static_cast<size_t>(kTasks));
  for (const auto& [index, times] : handedOut) EXPECT_EQ(times, 1) << "task " << index;
  EXPECT_EQ(s->TimeoutCount(), 0u);
}

TEST_F(SchedulerTest, TaskFinishedAfterTimingOutIsDroppedFromTheTimeoutSet) {
  auto s = Started(3);
  auto t1 = Acquire(*s).value;
  Advance(std::chrono::seconds(3600));
  s->roundDetectTimeoutTasks();
  ASSERT_EQ(s->TimeoutCount(), 1u);
  s->syncTaskStatus(Finished(t1));
  auto next = Acquire(*s).value;
  EXPECT_EQ(next.result.index, 2);
  EXPECT_EQ(s->TimeoutCount(), 0u);
}

TEST_F(SchedulerTest, ReportsApplyOnlyOutcomeFieldsToHandedOutStatusZeroTasks) {
  auto s = Started(3);
  auto t1 = Acquire(*s).value;
  auto t2 = Acquire(*s).value;

  model::TaskInfo r1 = Finished(t1, model::FailedStatus, 700);
  r1.result.key = "other-key";
  r1.dst_secret_key = "forged";
  r1.result.error = "fetch failed";
  r1.result.parts = {4, 5};
  model::TaskInfo heartbeat = t2;
  heartbeat.result.md5 = "partial";
  model::TaskInfo stranger = Finished(t1);
  stranger.result.index = 99;
  Advance(std::chrono::seconds(10));
  ASSERT_EQ(s->report(xlog::NewDummy(), {{"1", r1}, {"2", heartbeat}, {"99", stranger}}), nullptr);
  ASSERT_EQ(s->report(xlog::NewDummy(), {}), nullptr);

  EXPECT_EQ(s->HandedOutCount(), 1u);  // task 2 stays out after its heartbeat
  EXPECT_EQ(s->recorder().ProcessedCount(), 1u);
  Persist(*s);
  auto files = std::filesystem::directory_iterator(dir.path(""));
  std::string line;
  for (const auto& f : files) {
    if (f.path().filename().string().starts_with("700-fake-eig-")) line = source::testing::ReadFile(f.path());
  }
  auto want = t1;
  want.status = model::FailedStatus;
  want.status_code = 700;
  want.result.md5 = r1.result.md5;
  want.result.error = "fetch failed";
  want.result.parts = {4, 5};
  EXPECT_EQ(line, want.ResultLine(model::TaskInfo::UrlForm::kWhole));  // an "http" source's own URL

  // The heartbeat renewed task 2: it times out an hour after the report (Persist took 6 s), not
  // after its hand-out.
  Advance(std::chrono::seconds(3593));
  s->roundDetectTimeoutTasks();
  EXPECT_EQ(s->TimeoutCount(), 0u);
  Advance(std::chrono::seconds(1));
  s->roundDetectTimeoutTasks();
  EXPECT_EQ(s->TimeoutCount(), 1u);
  EXPECT_EQ(Acquire(*s).value.result.md5, "partial");
}

TEST_F(SchedulerTest, ResultLinesKeepTheUsersUrlsAndDropThisSystemsSignatures) {
  struct Case {
    const char* srcType;
    const char* want;
  } cases[] = {{"http", "\"download_url\":\"http://src/k1?sig=1\""}, {"oss", "\"download_url\":\"http://src/k1\","}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.srcType);
    source::testing::TempDir work;
    conf.work_dirs = {work.path("")};
    conf.src.src_type = c.srcType;
    auto s = Started(1);
    model::TaskInfo t = Acquire(*s).value;
    ASSERT_EQ(t.result.download_url, "http://src/k1?sig=1");
    ASSERT_EQ(s->report(xlog::NewDummy(), {{"1", Finished(t)}}), nullptr);
    Persist(*s);
    std::string line;
    for (const auto& f : std::filesystem::directory_iterator(work.path(""))) {
      if (f.path().filename().string().starts_with("200-")) line = source::testing::ReadFile(f.path());
    }
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
  }
}

// What the listing finds and cannot hand out is finished at once as failed: a result line of
// its code, with the key as the hand-out makes it and the reason, and its number in the
// progress, beside the tasks that go out as usual.
TEST_F(SchedulerTest, AListingFailureIsAResultLineAndCountsInTheProgress) {
  conf.dst_prefix = "pre/";
  auto s = Started(1);
  ASSERT_TRUE(source->hooks.failed);
  model::TaskInfo listed;
  listed.result.index = 2;
  listed.result.key = "closed";
  listed.result.local_path = "/data/closed";
  listed.result.list_marker = "/data/closed";
  ASSERT_TRUE(source->hooks.failed(base::Context(), listed, 700, "open /data/closed: permission denied"));
  model::TaskInfo t = Acquire(*s).value;
  ASSERT_EQ(t.result.index, 1);
  ASSERT_EQ(s->report(xlog::NewDummy(), {{"1", Finished(t)}}), nullptr);
  Persist(*s);
  std::string line;
  for (const auto& f : std::filesystem::directory_iterator(dir.path(""))) {
    if (f.path().filename().string().starts_with("700-")) line = source::testing::ReadFile(f.path());
  }
  EXPECT_EQ(line, R"({"local_path":"/data/closed","key":"pre/closed","index":2,)"
                  R"("error":"open /data/closed: permission denied"})"
                  "\n");
  const model::CombineSortedProgress p = s->recorder().Snapshot();
  ASSERT_EQ(p.progresses.size(), 1u);
  EXPECT_EQ(p.progresses[0].from.result.index, 1);
  EXPECT_EQ(p.progresses[0].to.result.index, 2);

  // One that holds tens of MiB is written before the listing goes on (the persist loop is woken
  // for it), so a listing of such objects cannot fill memory.
  model::TaskInfo big;
  big.result.index = 3;
  big.result.key = std::string(40 << 20, 'k');
  ASSERT_TRUE(source->hooks.failed(base::Context(), std::move(big), 400, "the task cannot be handed out"));
  EXPECT_EQ(s->recorder().ProcessedCount(), 0u);
  EXPECT_EQ(s->recorder().Snapshot().latest_index, 3);
}

TEST_F(SchedulerTest, ClientThatGoesAwayLosesNoTask) {
  auto s = Make(2);
  s->Run();
  // A request that has already ended still takes a queued task; its client is gone, so no reply
  // goes out and the task goes straight to the timeout set.
  auto [gone, cancel] = base::WithCancel(base::Context());
  cancel();
  auto aborted = s->getTask(xlog::NewDummy(), gone, "ua");
  EXPECT_EQ(errors::HttpCodeOf(aborted.err), std::make_pair(499, std::string("request is abnormal end")));
  EXPECT_EQ(s->TimeoutCount(), 1u);
  EXPECT_EQ(Acquire(*s).value.result.index, 1);
  EXPECT_EQ(Acquire(*s).value.result.index, 2);

  // Gone during the existence check of an insert-only task: the task is recorded and goes to
  // the timeout set at once.
  conf.insert_only = true;
  auto s2 = Make(2);
  s2->Run();
  auto [reqCtx, cancelReq] = base::WithCancel(base::Context());
  platform.stat = [&, cancel = cancelReq](const base::Context& ctx, const std::string&) {
    cancel();
    return ctx.Err();
  };
  EXPECT_NE(s2->getTask(xlog::NewDummy(), reqCtx, "ua").err, nullptr);
  EXPECT_EQ(s2->TimeoutCount(), 1u);
  EXPECT_EQ(s2->getTask(xlog::NewDummy(), base::Context(), "ua").value.result.index, 1);
  EXPECT_EQ(s2->getTask(xlog::NewDummy(), base::Context(), "ua").value.result.index, 2);
}

// A writer that tells how its reply ended (written whole when `lost` is null).
class OutcomeWriter : public base::http::ResponseWriter {
 public:
  explicit OutcomeWriter(base::Error lost) : lost_(std::move(lost)) {}
  base::http::Header& header() override { return h_; }
  void WriteHeader(int status) override { status_ = status_ ? status_ : status; }
  base::IoResult Write(std::span<const char> data) override { return {data.size(), nullptr}; }
  base::Error Flush() override { return nullptr; }
  int status() const override { return status_; }
  void OnWritten(std::function<void(base::Error)> done) override { done(lost_); }

 private:
  base::Error lost_;
  base::http::Header h_;
  int status_ = 0;
};

// One "/acquire" through its environment, on a request whose client has already closed its
// connection, with a reply that ends as the writer says.
struct EnvAcquire {
  EnvAcquire(Scheduler& s, base::Error lost) : w(std::move(lost)) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    req.ctx = ctx;
    req.header.Set("User-Agent", "w/9");
    base::http::ResponseWriter* wp = &w;
    EXPECT_EQ(env.OpenEnv(&s, &wp, &req), nullptr);
    got = s.WsAcquire(&env);
  }
  OutcomeWriter w;
  base::http::Request req;
  AcquireEnv env;
  base::Result<model::TaskInfo> got;
};

TEST_F(SchedulerTest, DeliveryIsJudgedByTheWriteAndATaskGoesBackOnce) {
  // A task handed out (its client then closes): the reply written whole keeps it out; one that
  // could not be written sends it to the timeout set.
  for (bool written : {true, false}) {
    SCOPED_TRACE(written);
    auto s = Started(3);
    model::TaskInfo t = Acquire(*s).value;
    AcquireEnv env;
    OutcomeWriter w(written ? nullptr : base::NewError("write: broken pipe"));
    base::http::ResponseWriter* wp = &w;
    base::http::Request req;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    req.ctx = ctx;
    ASSERT_EQ(env.OpenEnv(s.get(), &wp, &req), nullptr);
    env.handedOut = t.result.index;
    cancel();  // the client reads, then hangs up
    env.CloseEnv();
    EXPECT_EQ(s->TimeoutCount(), written ? 0u : 1u);
    EXPECT_EQ(Acquire(*s).value.result.index, written ? 2 : 1);
  }

  // A hand-out aborted for a client that went away puts its task back once: after the next
  // worker took it, closing the aborted request's environment does not put it back again.
  auto s = Started(3);
  EnvAcquire gone(*s, base::NewError("write: connection reset by peer"));
  EXPECT_EQ(errors::HttpCodeOf(gone.got.err).first, 499);
  EXPECT_EQ(gone.env.handedOut, 0);
  EXPECT_EQ(Acquire(*s).value.result.index, 1);
  gone.env.CloseEnv();
  EXPECT_EQ(s->TimeoutCount(), 0u);
  EXPECT_EQ(Acquire(*s).value.result.index, 2);
}

TEST_F(SchedulerTest, WaitsForTheListingAndAnswers499WhenTheRequestEnds) {
  auto s = Make(0);
  source->keepOpen = true;
  s->Run();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Result<model::TaskInfo> got;
  std::thread waiter([&, reqCtx = ctx] { got = s->getTask(xlog::NewDummy(), reqCtx, "ua"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  waiter.join();
  ASSERT_NE(got.err, nullptr);
  EXPECT_EQ(errors::HttpCodeOf(got.err), std::make_pair(499, std::string("request is abnormal end")));

  // A waiting request gets the next listed task.
  std::thread waiter2([&] { got = Acquire(*s); });
  model::TaskInfo t;
  t.result.index = 1;
  t.result.key = "late";
  s->queue()->Push(t);
  waiter2.join();
  ASSERT_EQ(got.err, nullptr);
  EXPECT_EQ(got.value.result.key, "late");
  EXPECT_EQ(s->queue()->size(), 0u);
}

TEST_F(SchedulerTest, LoopsPersistAndDumpAndARestartResumes) {
  {
    auto s = Started(3);
    ASSERT_EQ(source->listedFrom, 0);
    auto t1 = Acquire(*s).value;
    auto t2 = Acquire(*s).value;
    Acquire(*s);
    s->syncTaskStatus(Finished(t1));
    s->syncTaskStatus(Finished(t2));
    // The persist loop (every 6 s) writes them; the dump loop (every 60 s) writes the progress.
    ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 3; }));
    clock.Advance(std::chrono::seconds(6));
    ASSERT_TRUE(Eventually([&] { return s->recorder().ProcessedCount() == 0; }));
    ASSERT_TRUE(Eventually([&] { return s->progress(xlog::NewDummy()).latest_index == 2; }));
    ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 3; }));
    clock.Advance(std::chrono::seconds(54));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.path("progresses-fake-eig")); }));
    ASSERT_TRUE(Eventually([&] {
      auto p = model::ReadProgressFile(dir.path("progresses-fake-eig"));
      return !p.err && p.value.latest_index == 2;
    }));
  }
  auto s = Started(3);
  EXPECT_EQ(source->listedFrom, 2);
  EXPECT_EQ(Acquire(*s).value.result.index, 3);
  EXPECT_EQ(s->progress(xlog::NewDummy()).done_percent, "66.67");
}

}  // namespace
}  // namespace vamu::scheduler
