// Helpers of the end-to-end tests: the real vamuimport binary as separate processes (a scheduler
// and workers, or both roles in one process) beside the stand-in platform, all on 127.0.0.1, in
// a temporary directory that the test owns.
//
//   e2e::Job job;                                   // temp dir, stand-in with buckets "bucket"
//   job.StartScheduler({{"src_type", "\"http\""}, {"key_file", Q(path)}});
//   job.StartWorkers(2);
//   ASSERT_TRUE(job.WaitFinished(3)) << job.Logs();
//   job.standin().Object("bucket", "key");
//
// Configuration members are given as key -> JSON value text and override the defaults. Every
// process started is stopped when the Job is destroyed (and killed when the test process dies). One Job
// belongs to one test thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

namespace vamu::e2e {

using Members = std::map<std::string, std::string>;  // key -> JSON value text

// A JSON string literal of s.
inline std::string Q(const std::string& s) {
  base::json::Writer w;
  w.String(s);
  return w.str();
}

using testing::BackgroundProcess;

// Polls cond every 100 ms until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// GET or POST on url with optional headers: the status (0 when the call failed) and the body.
inline std::pair<int, std::string> Call(const std::string& method, const std::string& url,
                                        const std::map<std::string, std::string>& headers = {},
                                        const std::string& body = "") {
  base::http::Client client;
  auto req = base::http::NewRequest(method, url, body);
  if (req.err) return {0, req.err->text()};
  for (const auto& [k, v] : headers) req.value.header.Set(k, v);
  auto resp = client.Do(base::Context(), req.value);
  if (resp.err) return {0, resp.err->text()};
  return {resp.value->statusCode, base::ReadAll(*resp.value->body).value};
}

// The stand-in's configuration: account "ak"/"sk" owning "bucket" (the destination, region z0)
// and "src" (a source bucket of the same platform); extra members are spliced in.
inline std::string JobStandinConfig(const std::string& dir, const std::string& extra) {
  std::string c = R"({"storage_dir":)" + Q(dir + "/store") +
                  R"(,"accounts":[{"access_key":"ak","secret_key":"sk","uid":1}],)"
                  R"("buckets":[{"name":"bucket","owner":"ak","region":"z0","itbl":1234},)"
                  R"({"name":"src","owner":"ak","region":"z0","itbl":1235}])";
  if (!extra.empty()) c += "," + extra;
  return c + "}";
}

class Job {
 public:
  static constexpr const char* kToken = "e2e-shared-secret";

  // standinExtra: further members of the stand-in's configuration ("objects", "deleted").
  explicit Job(const std::string& standinExtra = "") {
    auto sp = testing::StandinProcess::Start(JobStandinConfig(dir_.path("standin"), standinExtra));
    if (sp.err) {
      ADD_FAILURE() << base::ErrText(sp.err);
      return;
    }
    standin_ = std::move(sp.value);
    dir_.Mkdir("work");
    schedPort_ = testing::FreeLoopbackPort();
  }

  source::testing::TempDir& dir() { return dir_; }
  testing::StandinProcess& standin() { return *standin_; }
  int schedulerPort() const { return schedPort_; }
  std::string schedulerAddr() const { return "http://127.0.0.1:" + std::to_string(schedPort_); }

  // The scheduler's members: the destination on the stand-in, the work directory, fast loops.
  Members SchedulerMembers() const {
    return {{"debug_level", "0"},
            {"dst_bucket", Q("bucket")},
            {"dst_access_key", Q("ak")},
            {"dst_secret_key", Q("sk")},
            {"uc_host", Q(standin_->ports().uc)},
            {"work_dirs", "[" + Q(dir_.path("work")) + "]"},
            {"bind_host", Q("127.0.0.1:" + std::to_string(schedPort_))},
            {"scheduler_token", Q(kToken)},
            {"persist_processed_intervals", "1"},
            {"dump_progress_intervals", "1"}};
  }
  // A worker's members: the scheduler, the shared secret, its own status port, 4 executors.
  Members WorkerMembers(int webPort) const {
    return {{"debug_level", "0"},
            {"scheduler_addr", Q(schedulerAddr())},
            {"scheduler_token", Q(kToken)},
            {"web_bind_host", Q("127.0.0.1:" + std::to_string(webPort))},
            {"worker_goroutine_num", "4"}};
  }

  // Starts vamuimport with members over base, under the name (its files are name.conf and
  // name.log in the directory), with env ("NAME=value") added to its environment.
  BackgroundProcess& Start(const std::string& name, Members base, const Members& members,
                           const std::vector<std::string>& env = {}) {
    for (const auto& [k, v] : members) base[k] = v;
    std::string text = "# " + name + ", written by the test\n{";
    bool first = true;
    for (const auto& [k, v] : base) {
      text += (first ? "\n  " : ",\n  ") + Q(k) + ": " + v;
      first = false;
    }
    std::string conf = dir_.Write(name + ".conf", text + "\n}\n");
    procs_.push_back({name, BackgroundProcess::Start(dir_.path(""), {"-f", conf}, name + ".log", env), false});
    return *procs_.back().proc;
  }
  BackgroundProcess& StartScheduler(const Members& members, const std::vector<std::string>& env = {}) {
    Members m = SchedulerMembers();
    m["mode"] = "1";
    m["is_scheduler"] = "true";
    return Start("scheduler", m, members, env);
  }
  // Starts one worker ("worker<i>", its status port the last of webPorts()).
  BackgroundProcess& StartWorker(const Members& members = {}) {
    int port = testing::FreeLoopbackPort();
    webPorts_.push_back(port);
    Members m = WorkerMembers(port);
    m["mode"] = "1";
    m["is_scheduler"] = "false";
    return Start("worker" + std::to_string(webPorts_.size()), m, members);
  }
  // Starts n workers; their status ports are webPorts()[i].
  void StartWorkers(int n, const Members& members = {}) {
    for (int i = 0; i < n; ++i) StartWorker(members);
  }
  // Both roles in one process (mode 0).
  BackgroundProcess& StartBoth(const Members& members) {
    int port = testing::FreeLoopbackPort();
    webPorts_.push_back(port);
    Members m = SchedulerMembers();
    for (const auto& [k, v] : WorkerMembers(port)) m[k] = v;
    m["mode"] = "0";
    return Start("both", m, members);
  }
  // StartBoth, started anew on another scheduler port when the one chosen was taken meanwhile (by
  // a process of a job that runs beside this one): once it returns, the scheduler listens, or the
  // process failed for another reason.
  BackgroundProcess& StartBothListening(const Members& members) {
    for (int attempt = 1;; ++attempt) {
      BackgroundProcess& both = StartBoth(members);
      if (attempt == 3 || both.WaitForLog("vamuimport scheduler is running at") ||
          both.Log().find("address already in use") == std::string::npos)
        return both;
      procs_.back().stopped = true;
      schedPort_ = testing::FreeLoopbackPort();
    }
  }
  const std::vector<int>& webPorts() const { return webPorts_; }

  // "/progress" of the scheduler (with the shared secret): status and body.
  std::pair<int, std::string> Progress() const {
    return Call("GET", schedulerAddr() + "/progress", {{"Authorization", std::string("Bearer ") + kToken}});
  }
  // The scheduler's latest_index (tasks finished without a gap from task 1), -1 when unknown.
  int64_t LatestIndex() const {
    auto [code, body] = Progress();
    if (code != 200) return -1;
    model::CombineSortedProgress p;
    if (base::json::DecodeLenient(body, p)) return -1;
    return p.latest_index;
  }
  // Waits until tasks 1..n are finished, every process still running; false (see Logs) if not.
  bool WaitFinished(int64_t n, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return WaitUntil(
        [&] {
          for (auto& p : procs_)
            if (!p.stopped && !p.proc->Running()) return true;  // ended early: fail at once
          return LatestIndex() >= n;
        },
        limit) &&
           LatestIndex() >= n;
  }

  // Waits until the scheduler answers "/progress"; false when a process ended or time is up.
  bool WaitServing(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return WaitUntil(
               [&] {
                 for (auto& p : procs_)
                   if (!p.stopped && !p.proc->Running()) return true;
                 return Progress().first == 200;
               },
               limit) &&
           Progress().first == 200;
  }

  // Files of the work directory: name -> content.
  std::map<std::string, std::string> WorkFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path("work")))
      out[e.path().filename().string()] = source::testing::ReadFile(e.path().string());
    return out;
  }

  // Every process's log, for failure messages.
  std::string Logs() const {
    std::string s;
    for (const auto& p : procs_) {
      std::string log = p.proc->Log();
      if (log.size() > 6000) log = "...\n" + log.substr(log.size() - 6000);
      s += "---- " + p.name + " ----\n" + log;
    }
    return s;
  }
  // Kills a process started by this Job (SIGKILL: no clean-up of any kind) and waits for its
  // end; it counts as stopped from then on.
  void Kill(BackgroundProcess& proc) {
    for (auto& p : procs_) {
      if (p.proc.get() != &proc) continue;
      p.stopped = true;
      if (proc.Running()) ::kill(proc.pid(), SIGKILL);
      proc.Wait();
    }
  }
  // Stops every process started so far (their logs stay).
  void StopAll() {
    for (auto& p : procs_) p.proc->Stop(), p.stopped = true;
  }

 private:
  source::testing::TempDir dir_;
  std::unique_ptr<testing::StandinProcess> standin_;
  int schedPort_ = 0;
  std::vector<int> webPorts_;
  struct Started {
    std::string name;
    std::unique_ptr<BackgroundProcess> proc;
    bool stopped;
  };
  std::vector<Started> procs_;
};

// The status code of each key's result line (by the result file it is in).
inline std::map<std::string, int> CodesByKey(const Job& job) {
  std::map<std::string, int> out;
  for (const auto& [name, text] : job.WorkFiles()) {
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const int code = std::stoi(name.substr(0, name.find('-')));
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      auto line = base::json::Parse(text.substr(pos, end - pos));
      if (!line.err)
        if (const auto* key = line.value.Find("key")) out[key->s] = code;
      pos = end + 1;
    }
  }
  return out;
}

}  // namespace vamu::e2e
