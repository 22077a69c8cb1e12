// Test helper of the whole-import tests: a stand-in platform with one account of long,
// recognisable keys, a local tree of files to import, the configuration of a mode-0 run (both
// roles in one process) on free loopback ports, and readers of what a run leaves behind (the
// scheduler's "/progress", result files, the progress file, every file of the work directory).
//
// One ImportJob belongs to one test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "standin_fixture.h"
#include "vamuimport/model/progress.h"
#include "vamuimport/source/source_test_util.h"

namespace vamu::testing {

struct HttpReply {
  int status = 0;
  std::string body;
};

inline HttpReply HttpGet(const std::string& url, const std::string& token = "") {
  auto req = base::http::NewRequest("GET", url);
  if (req.err) return {0, req.err->text()};
  if (!token.empty()) req.value.header.Set("Authorization", "Bearer " + token);
  base::http::Client client;
  client.timeout = std::chrono::seconds(60);
  auto resp = client.Do(base::Context(), req.value);
  if (resp.err) return {0, resp.err->text()};
  return {resp.value->statusCode, base::ReadAll(*resp.value->body).value};
}

class ImportJob {
 public:
  static constexpr const char* kAccessKey = "AKe2eAccessKey";
  static constexpr const char* kSecretKey = "SKe2e-Very-Secret-Key-0123456789";
  static constexpr const char* kToken = "SCHEDe2e-shared-token-9876543210";

  // Starts the stand-in with the account, the destination bucket "bucket" and the source bucket
  // "srcbucket" (holding the given objects).
  base::Error StartStandin(const std::vector<std::pair<std::string, std::string>>& srcObjects = {}) {
    std::string objects;
    for (const auto& [k, v] : srcObjects)
      objects += std::string(objects.empty() ? "" : ",") + R"({"bucket":"srcbucket","key":")" + k +
                 R"(","data":")" + v + "\"}";
    const std::string conf = R"({"storage_dir":")" + dir.path("store") + R"(","accounts":[{"access_key":")" +
                             kAccessKey + R"(","secret_key":")" + kSecretKey + R"(","uid":1}],)" +
                             R"("buckets":[{"name":"bucket","owner":")" + kAccessKey +
                             R"(","region":"z0","itbl":1234},{"name":"srcbucket","owner":")" + kAccessKey +
                             R"(","region":"z0","itbl":1235}],"objects":[)" + objects + "]}";
    auto sp = StandinProcess::Start(conf);
    if (sp.err) return sp.err;
    standin_ = std::move(sp.value);
    return nullptr;
  }
  StandinProcess& S() { return *standin_; }

  // Writes files under tree/ (name i -> bytes that differ per file and per offset).
  std::vector<std::pair<std::string, std::string>> WriteTree(int count, size_t size) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < count; ++i) {
      std::string data(size + static_cast<size_t>(i % 7), '\0');
      for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>(j * 31 + static_cast<size_t>(i) * 7 + j / 253);
      std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
      dir.Write("tree/" + name, data);
      files.emplace_back(name, data);
    }
    return files;
  }

  // The mode-0 configuration into "bucket" under prefix, with more members spliced in (each
  // starting with a comma); the source is tree/ unless source names one. Picks fresh ports.
  std::string Conf(const std::string& prefix, const std::string& more = "", std::string source = "") {
    if (source.empty()) source = R"("src_type": "local", "src_prefix": ")" + dir.path("tree/") + "\"";
    schedPort_ = FreeLoopbackPort();
    webPort_ = FreeLoopbackPort();
    const std::string sched = "127.0.0.1:" + std::to_string(schedPort_);
    dir.Mkdir("work");
    return std::string(R"({"mode": 0, "dst_bucket": "bucket", "dst_access_key": ")") + kAccessKey +
           R"(", "dst_secret_key": ")" + kSecretKey + R"(", "dst_prefix": ")" + prefix +
           R"(", "work_dirs": ["work"], "uc_host": ")" + S().ports().uc + R"(", "rs_host": ")" + S().ports().rs +
           "\", " + source + R"(, "bind_host": ")" + sched +
           R"(", "scheduler_addr": "http://)" + sched + R"(", "web_bind_host": "127.0.0.1:)" +
           std::to_string(webPort_) + R"(", "worker_goroutine_num": 4, "persist_processed_intervals": 1,
           "dump_progress_intervals": 1, "local_file_dir": ")" + dir.path("cache") + "\"" + more + "}";
  }

  // Starts the program with conf in the job directory; true once the scheduler serves.
  std::unique_ptr<BackgroundProcess> Run(const std::string& conf, const std::string& logName) {
    dir.Write(logName + ".conf", conf);
    auto p = BackgroundProcess::Start(dir.path(""), {"-f", logName + ".conf"}, logName);
    if (!p->WaitForLog("vamuimport scheduler is running at", std::chrono::seconds(90)))
      ADD_FAILURE() << "the scheduler did not start:\n" << p->Log();
    return p;
  }

  std::string SchedulerUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(schedPort_) + path; }
  std::string WebUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(webPort_) + path; }

  // Waits until the scheduler has recorded n finished tasks (their result lines are on disk then).
  bool WaitRecorded(int64_t n, BackgroundProcess& p, const std::string& token = "",
                    std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until && p.Running()) {
      HttpReply r = HttpGet(SchedulerUrl("/progress"), token);
      model::CombineSortedProgress prog;
      if (r.status == 200 && base::json::DecodeLenient(r.body, prog) == nullptr) {
        int64_t sum = 0;
        for (const auto& range : prog.progresses)
          for (const auto& [status, count] : range.statuses) sum += count;
        if (sum >= n) return sum == n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The work directory's files (name -> content), without temporaries.
  std::map<std::string, std::string> WorkFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path("work"))) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) continue;
      out[name] = source::testing::ReadFile(e.path().string());
    }
    return out;
  }

  // The lines of the result files, by status code ("200-..." -> 200).
  std::map<int, std::vector<std::string>> ResultLines() const {
    std::map<int, std::vector<std::string>> out;
    for (const auto& [name, text] : WorkFiles()) {
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      int code = std::stoi(name.substr(0, name.find('-')));
      for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) out[code].push_back(text.substr(pos, end - pos));
        pos = end + 1;
      }
    }
    return out;
  }

  // The "key" member of a result line.
  static std::string KeyOf(const std::string& line) {
    const std::string tag = R"("key":")";
    size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    at += tag.size();
    return line.substr(at, line.find('"', at) - at);
  }

  // Success lines per key in the 200 result files, polled until `want` keys have one, the
  // process has ended, or the time is up.
  std::map<std::string, int> WaitForSuccesses(size_t want, BackgroundProcess& p, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::map<std::string, int> successes;
    for (;;) {
      successes.clear();
      const auto results = ResultLines();
      if (auto it = results.find(200); it != results.end())
        for (const auto& line : it->second) ++successes[KeyOf(line)];
      if (successes.size() >= want || std::chrono::steady_clock::now() > until || !p.Running()) return successes;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  source::testing::TempDir dir;

 private:
  std::unique_ptr<StandinProcess> standin_;
  int schedPort_ = 0, webPort_ = 0;
};

}  // namespace vamu::testing
