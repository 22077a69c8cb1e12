// Helpers of the tests that talk to the third-party peers of tests/peers (installed from the
// npm registry by scripts/setup --tests): whether they are installed, running a peer script to
// its end, and a peer server that lives as long as the test (it ends when its standard input
// closes). PipedProcess runs the peers that are not node scripts (python3) the same way.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace vamu::peers {

inline std::string PeersDir() { return std::string(VAMU_SOURCE_DIR) + "/tests/peers"; }

// True when the npm peers are installed (scripts/setup --tests runs npm ci).
inline bool PeersInstalled() { return std::filesystem::is_directory(PeersDir() + "/node_modules"); }

#define VAMU_SKIP_WITHOUT_PEERS()                                                                 \
  do {                                                                                            \
    if (!::vamu::peers::PeersInstalled())                                                         \
      GTEST_SKIP() << "tests/peers/node_modules is absent: run scripts/setup --tests to install the peers"; \
  } while (0)

// A program (found on PATH) with its standard input and output piped, its standard error the
// test's own.
class PipedProcess {
 public:
  // argv[0] names the program; env is set over the test's environment.
  explicit PipedProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PipedProcess() {
    CloseInput();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      // A server ends when its input closes; one that does not is stopped after a while.
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        ::usleep(10000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next line of output without its line feed; empty after the timeout or at the end.
  std::string ReadLine(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) {
        std::string rest = std::move(buf_);
        buf_.clear();
        return rest;
      }
      buf_.append(chunk, n);
    }
  }
  // Closes the input and waits for the end: the exit status (-1 for a signal).
  int Wait() {
    CloseInput();
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
};

// A node process running a script of tests/peers.
class NodeProcess : public PipedProcess {
 public:
  NodeProcess(const std::string& script, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {})
      : PipedProcess(Argv(script, args), env) {}

 private:
  static std::vector<std::string> Argv(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node", "--no-warnings", PeersDir() + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// Runs a peer script to its end; its output lines, and a test failure when it fails.
inline std::vector<std::string> RunPeer(const std::string& script, const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {}) {
  NodeProcess p(script, args, env);
  p.CloseInput();
  std::vector<std::string> lines;
  for (std::string line = p.ReadLine(); !line.empty(); line = p.ReadLine()) lines.push_back(line);
  EXPECT_EQ(p.Wait(), 0) << script << " failed";
  return lines;
}

// s3rver on 127.0.0.1, seeded as s3_server.js describes; credentials S3RVER / S3RVER.
class S3rver {
 public:
  explicit S3rver(const std::string& seed) : proc_("s3_server.js", {seed}) {
    std::string line = proc_.ReadLine();
    auto pos = line.find("\"port\":");
    if (pos == std::string::npos) {
      ADD_FAILURE() << "s3rver did not start: " << line;
      return;
    }
    endpoint_ = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(pos + 7)));
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  NodeProcess proc_;
  std::string endpoint_;
};

}  // namespace vamu::peers
