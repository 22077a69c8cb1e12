/*
 * Checks what NewWorker derives from a configuration, and that the worker it builds runs its
 * executors until told to stop. The construction tests read the result through resources() and
 * never call RunUntil; the last test calls it on a second thread and ends it by cancelling the
 * context. Options passes in a fake scheduler, a fake transfer and a test clock, so tasks and time
 * are under the test's control. A bad start-up shows in two ways: a PanicError for an unusable
 * cache directory, and an exit with code 1 for a region without hosts.
 */
#include "vamuimport/worker/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "foundation/log_capture.h"
#include "vamuimport/worker/fakes.h"

namespace vamu::worker {
namespace {

using namespace std::chrono_literals;
using testing::Task;

// The clock goes in by address, so a test declares it before the worker and it is destroyed after
// it.
Options Fakes(base::Clock& clock) {
  return Options{std::make_shared<testing::FakeScheduler>(),
                 [](const Resources&) { return std::make_shared<testing::FakeTransfer>(); }, &clock,
                 metrics::NewMetricsWithIPs({}, clock)};
}

TEST(NewWorker, AppliesDefaultsAndBuildsWhatTransfersShare) {
  testing::StepClock clock;
  model::Config c;
  // Stray blanks and the empty entries between commas must vanish, and a host without a scheme
  // gets one from use_https. An entry with its own scheme keeps it, as up2 below stays on http.
  c.io_host = " io1 , io2:9000,, ";
  c.region_up_host_map = {{"z0", " up1 , http://up2 "}};
  c.src.use_https = true;
  c.src.insecure_skip_verify = true;
  auto w = NewWorker(c, Fakes(clock));
  const Resources& r = w->resources();
  // None of the next four values is set in the configuration above, so these are the defaults.
  EXPECT_EQ(r.config.worker_goroutine_num, 20);
  EXPECT_EQ(r.config.max_fail_count, 10000);
  EXPECT_EQ(r.config.io_max_try_times, 3u);
  EXPECT_EQ(w->reportInterval(), 1200s);
  EXPECT_EQ(r.ioHosts, "https://io1,https://io2:9000");
  EXPECT_EQ(r.regionUpHostMap, (std::map<std::string, std::string>{{"z0", "https://up1,http://up2"}}));
  ASSERT_NE(r.rateioController, nullptr);
  // 1024 shifted left by 20 is 1073741824; the int64_t operand keeps the shift out of plain int.
  EXPECT_EQ(r.rateioController->GetRateLimit(), int64_t{1024} << 20);

  const auto& down = r.downloadTransport->config();
  EXPECT_TRUE(down.disableCompression);
  EXPECT_TRUE(down.tls && down.tls->insecureSkipVerify);
  EXPECT_EQ(down.dialer.timeout, 2s);
  EXPECT_EQ(down.dialer.keepAlive, 30s);
  EXPECT_EQ(down.responseHeaderTimeout, 50s);
  // The plain download client shares the transport checked above, so the dial and reply-header
  // limits hold for it too, while its own timeout stays at zero.
  EXPECT_EQ(r.getFileCli->transport, r.downloadTransport);
  EXPECT_EQ(r.getFileCli->timeout, 0ms);

  const auto& up = r.upTransport->config();
  EXPECT_FALSE(up.disableCompression);
  EXPECT_TRUE(up.tls && up.tls->insecureSkipVerify);
  EXPECT_EQ(up.maxIdleConns, 500);
  EXPECT_EQ(up.responseHeaderTimeout, 0ms);
  // No reply-header limit, but an upload whose peer goes silent still ends (the executor is
  // not held for ever).
  EXPECT_EQ(up.stallTimeout, std::chrono::milliseconds(model::DefaultExchangeStallTimeoutMs));
  EXPECT_EQ(up.dialer.timeout, 5s);

  // No configured regions, no io hosts, no deleted-key hosts.
  auto plain = NewWorker(model::Config{}, Fakes(clock));
  EXPECT_TRUE(plain->resources().regionUpHostMap.empty());
  EXPECT_EQ(plain->resources().ioHosts, "");
  EXPECT_EQ(plain->resources().getFileLbCli, nullptr);
  EXPECT_EQ(plain->resources().delQueryCli, nullptr);
}

TEST(NewWorker, LoadBalancedDownloadAndDeletedKeyClients) {
  testing::StepClock clock;
  model::Config c;
  c.io_host = "io1:9000, io2";
  c.del_query_hosts = {"http://dq1:7000", "http://dq2:7000"};
  c.host_retrys = 2;
  auto w = NewWorker(c, Fakes(clock));
  const Resources& r = w->resources();
  ASSERT_NE(r.getFileLbCli, nullptr);
  lb::Config io = r.getFileLbCli->cli.GetLBCfg();
  // use_https is unset here, so the bare hosts get http, in the order they were configured.
  EXPECT_EQ(io.Hosts, (std::vector<std::string>{"http://io1:9000", "http://io2"}));
  EXPECT_EQ(io.TryTimes, 3u);
  EXPECT_EQ(io.FailRetryIntervalS, -1);
  // Asserted first, so that the test stops here when no predicate is set instead of calling it
  // below. A 404 and a failed exchange (code 0 with an error) both ask for another try; a 200
  // without an error does not.
  ASSERT_TRUE(io.ShouldRetry);
  EXPECT_TRUE(io.ShouldRetry(404, nullptr));
  EXPECT_TRUE(io.ShouldRetry(0, base::NewError("reset")));
  EXPECT_FALSE(io.ShouldRetry(200, nullptr));

  ASSERT_NE(r.delQueryCli, nullptr);
  lb::Config dq = r.delQueryCli->cli.GetLBCfg();
  EXPECT_EQ(dq.Hosts, c.del_query_hosts);  // used as given
  // This count follows host_retrys, set to 2 above, while the download client's 3 equals the
  // io_max_try_times default.
  EXPECT_EQ(dq.TryTimes, 2u);
  EXPECT_EQ(dq.ClientTimeoutMS, 5000000);
}

TEST(NewWorker, MakesThePartCacheDirectory) {
  testing::StepClock clock;
  // The process id keeps test runs going on at the same time apart, and remove_all clears what an
  // earlier process with the same id may have left.
  auto root = std::filesystem::temp_directory_path() / ("vamu-worker-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  // The mask is fixed so that the 0755 check does not depend on the environment: 022 takes away
  // just the write bits of group and others. It is process-wide, hence the restore at the end.
  const mode_t old = ::umask(022);
  model::Config c;
  // Neither a nor b exists yet, so the parent has to be created as well.
  c.local_file_dir = (root / "a" / "b").string();
  NewWorker(c, Fakes(clock));
  struct stat st {};
  ASSERT_EQ(::stat(c.local_file_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  NewWorker(c, Fakes(clock));  // an existing directory is fine

  // Paths that exist and are not directories end the start-up as a failed creation does.
  std::ofstream((root / "file").string()) << "x";
  std::filesystem::create_symlink(root / "missing", root / "dangling");
  std::filesystem::create_symlink(root / "file", root / "to-file");
  // In order: a plain file, a path below a plain file, a link to nothing and a link to a file.
  for (const char* bad : {"file", "file/sub", "dangling", "to-file"}) {
    c.local_file_dir = (root / bad).string();
    try {
      NewWorker(c, Fakes(clock));
      // Reached only when NewWorker returned without throwing.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const log::PanicError& e) {
      EXPECT_NE(std::string(e.what()).find("create local_file_dir failed"), std::string::npos) << e.what();
    }
  }
  // A link to a directory is that directory.
  std::filesystem::create_directory_symlink(root / "a", root / "to-dir");
  c.local_file_dir = (root / "to-dir").string();
  NewWorker(c, Fakes(clock));
  ::umask(old);
  std::filesystem::remove_all(root);
}

TEST(NewWorkerDeathTest, ARegionWithoutHostsEndsTheProcess) {
  // The threadsafe style runs the binary anew for the child, so the exit is not tested in a fork
  // of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::StepClock clock;
        model::Config c;
        c.region_up_host_map["z9"] = " , ,";
        NewWorker(c, Fakes(clock));
      },
      ::testing::ExitedWithCode(1), "There is no valid host found in region_up_host_map for zone: z9");
}

TEST(Worker, RunsItsExecutorsUntilStopped) {
  base::FakeClock clock;
  model::Config c;
  c.worker_goroutine_num = 3;
  c.scheduler_addr = "http://127.0.0.1:1";
  auto sched = std::make_shared<testing::FakeScheduler>();
  // All six tasks are queued before the worker starts, so the executors find work on their first
  // request.
  for (int64_t i = 1; i <= 6; ++i) sched->Push(Task(i));
  auto transfer = std::make_shared<testing::FakeTransfer>();
  auto m = metrics::NewMetricsWithIPs({}, clock);
  auto w = NewWorker(c, Options{sched, [&](const Resources&) { return transfer; }, &clock, m});

  vamu::testing::LogCapture cap;
  log::SetOutputLevel(log::Ldebug);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // ctx is a structured binding, which C++17 lambdas cannot capture by reference; the init-capture
  // makes a copy.
  std::thread run([&, ctx = ctx] { w->RunUntil(ctx); });
  // Every task is reported, then the three executors and the heartbeat wait on the clock.
  for (int i = 0; i < 3000 && !(sched->Posts().size() == 6 && clock.Sleepers() == 4); ++i) {
    // 3000 rounds of 10 ms bound the wait to about 30 seconds of real time, as the fake clock does
    // not move by itself.
    std::this_thread::sleep_for(10ms);
  }
  // EXPECT rather than ASSERT: returning early would destroy a thread that was not joined, and
  // that terminates the program.
  EXPECT_EQ(sched->Posts().size(), 6u);
  metrics::WorkerDoc doc = m->Snapshot();
  EXPECT_FALSE(doc.base.start_time.IsZero());
  std::set<uint32_t> ids;
  uint64_t tasks = 0;
  for (const auto& e : doc.executors) {
    ids.insert(e.executor_id);
    tasks += e.tasks_count;
  }
  EXPECT_EQ(ids, (std::set<uint32_t>{0, 1, 2}));
  // How the tasks spread over the executors is up to timing, so just the sum is checked.
  EXPECT_EQ(tasks, 6u);
  cancel();
  run.join();
  // The captured text is read under the writer's own lock, and after the join, when the run has
  // logged its last line.
  std::lock_guard g(cap.w.mu);
  // The log counts executors from 1, while the metrics ids above start at 0.
  for (const char* id : {"[1]", "[2]", "[3]"}) EXPECT_NE(cap.w.s.find(id), std::string::npos) << id;
  EXPECT_NE(cap.w.s.find("worker : start ..."), std::string::npos);
}

}  // namespace
}  // namespace vamu::worker
