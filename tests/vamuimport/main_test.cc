// Runs the built program as a scheduler in a temporary directory: the command line, the
// configuration and the fatal lines of the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "preload_list.h"
#include "process_run.h"
#include "vamuimport/source/source_test_util.h"

namespace {

using vamu::testing::ProcessRun;

TEST(Main, StartLinesAndFatalEnds) {
  vamu::source::testing::TempDir dir;
  dir.Mkdir("work");
  dir.Write("worker.conf", R"({"mode": 1, "is_scheduler": false, "scheduler_addr": "http://127.0.0.1:9",
      "region_up_host_map": {"z9": " , "}})");
  dir.Write("both.conf", R"({"mode": 0, "is_scheduler": true})");
  dir.Write("bad.conf", R"({"mode": 1, "mode": 2})");
  dir.Write("nocreds.conf", R"({"mode": 1, "is_scheduler": true, "src_type": "http"})");
  dir.Write("sched.conf", "# a scheduler over a key file\n" + std::string(R"({"mode": 1, "is_scheduler": true,
      "dst_bucket": "b", "dst_access_key": "ak", "dst_secret_key": "sk", "work_dirs": ["work"],
      "src_type": "http", "key_file": "keys", "bind_host": "127.0.0.1:0", "uc_host": "http://127.0.0.1:1"})"));
  dir.Write("keys", R"({"key": "a", "download_url": "http://h/a"})" "\n");
  // Hosts without a scheme: refused when the configuration is loaded, before anything listens.
  dir.Write("uchost.conf", R"({"mode": 1, "is_scheduler": true, "dst_bucket": "b", "dst_access_key": "ak",
      "dst_secret_key": "sk", "work_dirs": ["work"], "src_type": "http", "key_file": "keys",
      "bind_host": "127.0.0.1:0", "uc_host": "127.0.0.1:19401"})");
  dir.Write("delquery.conf", R"({"mode": 1, "is_scheduler": false, "scheduler_addr": "http://127.0.0.1:9",
      "web_bind_host": "127.0.0.1:0", "del_query_hosts": ["127.0.0.1:19402"]})");
  struct Case {
    std::string args;
    int status;
    std::string want;
  } cases[] = {
      {"", 1, "Use the config file of  vamuimport.conf"},
      {"-f missing.conf", 1, "config.Load failed: open missing.conf: no such file or directory"},
      {"-f bad.conf", 1, "config.Load failed: Duplicate mode"},
      {"-f worker.conf", 1, "There is no valid host found in region_up_host_map for zone: z9"},
      {"-f=both.conf", 1, "NewScheduler failed: invalid conf, check bucket, access_key, secret_key, work_dirs"},
      {"--f nocreds.conf", 1, "NewScheduler failed: invalid conf, check bucket, access_key, secret_key, work_dirs"},
      {"-f sched.conf", 1, "get dst bucket info err :Post \"http://127.0.0.1:1/bucket/b\""},
      {"-f uchost.conf", 1,
       "invalid conf, uc_host: invalid host \"127.0.0.1:19401\": first path segment in URL cannot contain colon"},
      {"-f delquery.conf", 1,
       "invalid conf, del_query_hosts: invalid host \"127.0.0.1:19402\": first path segment in URL cannot contain "
       "colon"},
      {"-x", 2, "flag provided but not defined: -x"},
      {"-f", 2, "flag needs an argument: -f"},
  };
  for (const auto& c : cases) {
    ProcessRun r = vamu::testing::RunIn(dir.path(""), c.args, true);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.args << "\n" << r.out;
    // The diagnostics listener is up on loopback before the configuration is read.
    if (c.status == 1) {
      EXPECT_NE(r.out.find("diagnostics listener on 127.0.0.1:"), std::string::npos) << r.out;
    }
    if (c.want.find("invalid conf") != std::string::npos) {
      EXPECT_NE(r.out.find("[FATAL]"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("scheduler is running"), std::string::npos) << r.out;
    }
  }
}

TEST(Main, VersionCommandAnswersBeforeAnythingElse) {
  vamu::source::testing::TempDir dir;
  for (const char* word : {"version", "-version", "--version"}) {
    ProcessRun r = vamu::testing::RunIn(dir.path(""), std::string(word) + " -f missing.conf", true);
    EXPECT_EQ(r.status, 0) << word << "\n" << r.out;
    // Standard output and error together: the version line alone.
    EXPECT_TRUE(r.out.starts_with("version: ")) << word << "\n" << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << word << "\n" << r.out;
  }
}

// A bad flag ends the process at once with status 2, also when the end of a process is slow:
// the user-agent timer (it wakes after a second) and the diagnostics listener are still running
// then, so nothing they use may be torn down (under a sanitizer, a use after free is a report
// and another status).
TEST(Main, BadFlagEndsWithoutTearingDownWhatThreadsUse) {
  vamu::source::testing::TempDir dir;
  const std::string env = "LD_PRELOAD='" + vamu::testing::PreloadList(VAMU_SLOW_EXIT_LIBRARY) + "'";
  ProcessRun r = vamu::testing::RunIn(dir.path(""), "-x", true, env);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("flag provided but not defined: -x"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

}  // namespace
