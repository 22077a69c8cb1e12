// Test helper: runs the stand-in platform server (the `standin` program built with the project)
// as a child process, reads the line of listener URLs it prints when ready, offers the admin
// calls tests need (faults, request log, stored objects, deleted keys), kills and restarts it
// over the same storage on the same ports, and stops the process when destroyed. The child also
// ends by itself when the test process dies (its standard input is a pipe from the test).
//
//   auto sp = vamu::testing::StandinProcess::Start(vamu::testing::StandinConfig(dir));
//   ASSERT_EQ(sp.err, nullptr) << vamu::base::ErrText(sp.err);
//   StandinProcess& s = *sp.value;
//   s.ports().up[0];                     // "http://127.0.0.1:PORT"
//   s.AddFault(R"({"route":"part","count":2,"status":503})");
//   s.Object("b", "key");                // the stored bytes, or nullopt
//   s.Kill(); ... s.Restart();            // a crash, then the same program over the same storage
//
// One StandinProcess belongs to one test thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/url/url.h"

extern char** environ;

namespace vamu::testing {

struct StandinPorts {
  std::string admin, uc, rs, rsf, io, query;
  std::vector<std::string> up;  // up[0] is the main upload listener
};
inline auto JsonFields(const StandinPorts*) {
  using namespace base::json;
  return std::make_tuple(F("admin", &StandinPorts::admin), F("uc", &StandinPorts::uc), F("rs", &StandinPorts::rs),
                         F("rsf", &StandinPorts::rsf), F("io", &StandinPorts::io), F("query", &StandinPorts::query),
                         F("up", &StandinPorts::up));
}

// A configuration with one account ("ak"/"sk", uid 1) and one bucket ("bucket", region "z0",
// itbl 1234), objects stored under dir + "/store"; extra is spliced in as further members
// (for example R"("objects":[{"bucket":"bucket","key":"k","data":"v"}])").
inline std::string StandinConfig(const std::string& dir, const std::string& extra = "") {
  std::string c = R"({"storage_dir":)" + ("\"" + dir + "/store\"") +
                  R"(,"accounts":[{"access_key":"ak","secret_key":"sk","uid":1}],)"
                  R"("buckets":[{"name":"bucket","owner":"ak","region":"z0","itbl":1234}])";
  if (!extra.empty()) c += "," + extra;
  return c + "}";
}

class StandinProcess {
 public:
  // Writes the configuration to a temporary file, starts the program and waits up to 60 s for
  // its ports line. The storage directory named in the configuration is the caller's to remove.
  static base::Result<std::unique_ptr<StandinProcess>> Start(const std::string& configJson) {
    std::unique_ptr<StandinProcess> p(new StandinProcess());
    if (base::Error err = p->WriteConfig(configJson)) return err;
    p->config_ = configJson;
    if (base::Error err = p->Spawn()) return err;
    return p;
  }

  ~StandinProcess() {
    Stop(SIGTERM);
    if (!configPath_.empty()) ::unlink(configPath_.c_str());
  }

  // Kills the program at once (SIGKILL), as a crash would; its storage stays.
  void Kill() { Stop(SIGKILL); }

  // Kills the program if it runs and starts it again over the same storage directory on the
  // same ports (a port still held elsewhere is retried for a while by the program). The
  // configuration given to Start must not name ports itself.
  base::Error Restart() {
    Kill();
    const StandinPorts old = ports_;
    std::string ports;
    auto add = [&](const std::string& name, const std::string& url) {
      ports += (ports.empty() ? "\"" : ",\"") + name + "\":" + url.substr(url.rfind(':') + 1);
    };
    for (const auto& [name, url] : {std::pair<const char*, const std::string&>{"admin", old.admin},
                                    {"uc", old.uc}, {"rs", old.rs}, {"rsf", old.rsf}, {"io", old.io},
                                    {"query", old.query}})
      add(name, url);
    for (size_t i = 0; i < old.up.size(); ++i) add(i == 0 ? "up" : "up" + std::to_string(i), old.up[i]);
    const size_t end = config_.find_last_of('}');
    if (end == std::string::npos) return base::NewError("standin fixture: the configuration is not an object");
    if (base::Error err = WriteConfig(config_.substr(0, end) + ",\"ports\":{" + ports + "}}")) return err;
    client_.CloseIdleConnections();  // they went to the old process
    if (base::Error err = Spawn()) return err;
    if (base::json::Encode(ports_) != base::json::Encode(old))
      return base::NewError("standin fixture: the restarted program listens elsewhere");
    return nullptr;
  }

  const StandinPorts& ports() const { return ports_; }

  // An admin call; returns the status and body.
  std::pair<int, std::string> AdminCall(const std::string& method, const std::string& pathAndQuery,
                                        const std::string& body = "") {
    auto req = base::http::NewRequest(method, ports_.admin + pathAndQuery, body);
    if (req.err) return {0, req.err->text()};
    auto resp = client_.Do(base::Context(), req.value);
    if (resp.err) return {0, resp.err->text()};
    auto data = base::ReadAll(*resp.value->body);
    return {resp.value->statusCode, data.value};
  }
  // Adds a fault rule (or a JSON list of them); see tools/standin/faults.h. True on success.
  bool AddFault(const std::string& ruleJson) { return AdminCall("POST", "/faults", ruleJson).first == 200; }
  void ClearFaults() { AdminCall("DELETE", "/faults"); }
  // The request log as JSON (a list of {seq, listener, route, method, target, status, fault}).
  std::string Log(uint64_t since = 0) { return AdminCall("GET", "/log?since=" + std::to_string(since)).second; }
  // The stored bytes of an object, or nullopt.
  std::optional<std::string> Object(const std::string& bucket, const std::string& key) {
    auto [code, body] = AdminCall("GET", "/object?" + Query(bucket, key));
    if (code != 200) return std::nullopt;
    return body;
  }
  bool PutObject(const std::string& bucket, const std::string& key, const std::string& data) {
    return AdminCall("PUT", "/object?" + Query(bucket, key), data).first == 200;
  }
  bool SetDeleted(const std::string& bucket, const std::string& key, bool deleted) {
    return AdminCall(deleted ? "POST" : "DELETE", "/deleted?" + Query(bucket, key)).first == 200;
  }

 private:
  StandinProcess() = default;

  // Writes the configuration file (a new temporary file the first time).
  base::Error WriteConfig(const std::string& json) {
    if (configPath_.empty()) {
      char tmpl[] = "/tmp/standin-config-XXXXXX";
      int cfd = ::mkstemp(tmpl);
      if (cfd < 0) return base::NewError("standin fixture: cannot make a config file");
      ::close(cfd);
      configPath_ = tmpl;
    }
    std::ofstream out(configPath_, std::ios::binary | std::ios::trunc);
    out << json;
    out.close();
    if (!out) return base::NewError("standin fixture: cannot write the config file");
    return nullptr;
  }

  // Starts the program and waits up to 60 s for its ports line.
  base::Error Spawn() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return base::NewError("standin fixture: pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return base::NewError("standin fixture: pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = std::string(VAMU_BINARY_DIR) + "/standin";
    std::string flag = "--exit-with-stdin";
    char* argv[] = {bin.data(), flag.data(), configPath_.data(), nullptr};
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return base::NewError("standin fixture: cannot start " + bin);
    }
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd pfd{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
        return base::NewError("standin fixture: no ports line within 60 s");
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return base::NewError("standin fixture: the program ended before it was ready (bad config?)");
      line.append(buf, static_cast<size_t>(n));
    }
    if (base::Error err = base::json::DecodeLenient(line.substr(0, line.find('\n')), ports_))
      return base::Wrap(err, "standin fixture: ports line");
    return nullptr;
  }

  // Ends the program with sig (SIGTERM: SIGKILL after 10 s) and closes the pipes.
  void Stop(int sig) {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }
  static std::string Query(const std::string& bucket, const std::string& key) {
    base::url::Values v;
    v.Set("bucket", bucket);
    v.Set("key", key);
    return v.Encode();
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string config_;  // as given to Start
  std::string configPath_;
  StandinPorts ports_;
  base::http::Client client_;
};

// A stand-in shared by the tests of one suite, storing in a temporary directory of its own:
//
//   static void SetUpTestSuite() { ASSERT_EQ(standin.Start(extra), nullptr); }
//   static void TearDownTestSuite() { standin.Stop(); }
class SuiteStandin {
 public:
  // Starts the stand-in with StandinConfig(a new directory, extra).
  base::Error Start(const std::string& extra = "") {
    char tmpl[] = "/tmp/standin-suite-XXXXXX";
    if (!::mkdtemp(tmpl)) return base::NewError("standin fixture: mkdtemp failed");
    dir_ = tmpl;
    auto sp = StandinProcess::Start(StandinConfig(dir_, extra));
    if (sp.err) return sp.err;
    process_ = std::move(sp.value);
    return nullptr;
  }
  // Stops the stand-in and removes its directory.
  void Stop() {
    process_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  bool running() const { return process_ != nullptr; }
  StandinProcess& operator*() const { return *process_; }

 private:
  std::string dir_;
  std::unique_ptr<StandinProcess> process_;
};

}  // namespace vamu::testing
