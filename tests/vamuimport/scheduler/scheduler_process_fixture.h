// The fixture of the tests that run the program as a scheduler process against the stand-in
// platform: the stand-in for the suite, a configuration written to a temporary directory, the
// scheduler started on a free loopback port, and calls of its routes with their replies decoded.
//
// One fixture belongs to one test thread; Call may be used from several.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "base/http/client.h"
#include "base/json.h"
#include "standin_fixture.h"
#include "vamuimport/model/progress.h"
#include "vamuimport/model/progress_recorder.h"
#include "vamuimport/model/task.h"
#include "vamuimport/source/source_test_util.h"

namespace vamu::scheduler {

struct Reply {
  int status = 0;
  std::string body;
};

class SchedulerProcessFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Error err = standin_.Start(
        R"("objects":[{"bucket":"bucket","key":"in/k3","data":"3"},)"
        R"({"bucket":"bucket","key":"src/a","data":"a"},{"bucket":"bucket","key":"src/b","data":"bb"}])");
    ASSERT_EQ(err, nullptr) << base::ErrText(err);
  }
  static void TearDownTestSuite() { standin_.Stop(); }
  void SetUp() override {
    ASSERT_TRUE(standin_.running());
    S().ClearFaults();
    dir.Mkdir("work");
  }
  void TearDown() override {
    if (standin_.running()) S().ClearFaults();
  }
  static testing::StandinProcess& S() { return *standin_; }

  // The configuration: the destination at the stand-in, fast persist and dump passes, and the
  // given members.
  std::string Conf(const std::string& members) const {
    return R"({"mode": 1, "is_scheduler": true, "dst_bucket": "bucket", "dst_access_key": "ak",
        "dst_secret_key": "sk", "work_dirs": ["work"], "uc_host": ")" +
           S().ports().uc + R"(", "persist_processed_intervals": 1, "dump_progress_intervals": 1, )" + members;
  }

  // Starts the scheduler with conf (without its closing brace) on a free loopback port; the log
  // goes to logName. Tries another port when the chosen one was taken in the meantime.
  std::unique_ptr<testing::BackgroundProcess> Start(const std::string& conf, const std::string& logName) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      int port = testing::FreeLoopbackPort();
      base_ = "http://127.0.0.1:" + std::to_string(port);
      dir.Write("sched.conf", conf + R"(, "bind_host": "127.0.0.1:)" + std::to_string(port) + "\"}");
      auto p =
          testing::BackgroundProcess::Start(dir.path(""), {"-f", "sched.conf"}, logName + std::to_string(attempt));
      if (p->WaitForLog("vamuimport scheduler is running at")) return p;
      if (p->Log().find("address already in use") == std::string::npos) {
        ADD_FAILURE() << "the scheduler did not start:\n" << p->Log();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  // The port of the scheduler last started.
  int Port() const { return std::stoi(base_.substr(base_.rfind(':') + 1)); }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", std::chrono::seconds timeout = std::chrono::seconds(90)) {
    auto req = base::http::NewRequest(method, base_ + path, body);
    if (req.err) return {0, req.err->text()};
    req.value.header.Set("User-Agent", "test-worker/1");
    if (!token.empty()) req.value.header.Set("Authorization", "Bearer " + token);
    base::http::Client client;
    client.timeout = timeout;
    auto resp = client.Do(base::Context(), req.value);
    if (resp.err) return {0, resp.err->text()};
    auto data = base::ReadAll(*resp.value->body);
    return {resp.value->statusCode, data.value};
  }

  model::TaskInfo Acquire(const std::string& token = "") {
    Reply r = Call("GET", "/acquire", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    model::TaskInfo t;
    EXPECT_EQ(base::json::DecodeLenient(r.body, t), nullptr) << r.body;
    return t;
  }
  void ExpectAllDone(const std::string& token = "") {
    Reply r = Call("POST", "/acquire", "", token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"all tasks have been assign"})");
  }
  // Reports the tasks finished: status 2 with code 200, or status 1 with code 599.
  void Report(const std::vector<model::TaskInfo>& tasks, const std::string& token = "") {
    std::string body = "{";
    for (model::TaskInfo t : tasks) {
      if (t.status == 0) {
        t.status = model::SuccessStatus;
        t.status_code = 200;
      }
      if (body.size() > 1) body += ",";
      body += "\"" + std::to_string(t.result.index) + "\":" + base::json::Encode(t);
    }
    Reply r = Call("POST", "/report", body + "}", token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
  }
  model::CombineSortedProgress Progress(const std::string& token = "") {
    Reply r = Call("GET", "/progress", "", token);
    model::CombineSortedProgress p;
    EXPECT_EQ(base::json::DecodeLenient(r.body, p), nullptr) << r.body;
    return p;
  }

  // Waits until the scheduler has written n finished tasks (their result lines are on disk then).
  bool Recorded(int64_t n, const std::string& token = "") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int64_t sum = 0;
      for (const auto& range : Progress(token).progresses)
        for (const auto& [status, count] : range.statuses) sum += count;
      if (sum == n) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The files of the work directory whose names start with prefix.
  std::vector<std::string> WorkFiles(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path("work"))) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && !name.ends_with(".tmp")) out.push_back(e.path().string());
    }
    return out;
  }
  // Waits until the progress file records latestIndex.
  bool ProgressFileAt(int64_t latestIndex) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto files = WorkFiles("progresses-");
      if (files.size() == 1) {
        auto p = model::ReadProgressFile(files[0]);
        if (!p.err && p.value.latest_index == latestIndex) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The lines of the one result file of a status code.
  std::vector<std::string> ResultLines(int code) const {
    auto files = WorkFiles(std::to_string(code) + "-");
    EXPECT_EQ(files.size(), 1u) << code;
    std::vector<std::string> lines;
    if (files.empty()) return lines;
    std::string text = source::testing::ReadFile(files[0]);
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  source::testing::TempDir dir;
  std::string base_;
  static inline testing::SuiteStandin standin_;
};

}  // namespace vamu::scheduler
