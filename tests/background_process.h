// Runs the built program in the background in a directory, its standard output and error going
// to a log file there, for tests of a role that serves until it is stopped (the scheduler). The
// child is killed when the test process dies, and stopped when the object is destroyed.
//
//   auto p = vamu::testing::BackgroundProcess::Start(dir, {"-f", "sched.conf"}, "sched.log");
//   ASSERT_TRUE(p->WaitForLog("is running at"));
//   p->Stop();
//   BackgroundProcess::Start(dir, args, "w.log", {"TZ=UTC"});  // with more environment
//
// One BackgroundProcess belongs to one test thread. FreeLoopbackPort gives a port that was free
// a moment ago; a test that binds it in a child retries when it was taken in between.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vamu::testing {

inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class BackgroundProcess {
 public:
  // Starts VAMU_BINARY_DIR/vamuimport with args in dir; output goes to dir/logName (appended).
  // env holds "NAME=value" entries set in the child's environment over the test's own.
  static std::unique_ptr<BackgroundProcess> Start(const std::string& dir, const std::vector<std::string>& args,
                                                  const std::string& logName,
                                                  const std::vector<std::string>& env = {}) {
    std::unique_ptr<BackgroundProcess> p(new BackgroundProcess());
    p->logPath_ = dir + "/" + logName;
    std::string bin = VAMU_BINARY_DIR "/vamuimport";
    std::vector<std::string> words{bin};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child's environment, built before the fork: the test's, less the names env sets.
    std::vector<std::string> vars(env);
    for (char** e = environ; *e; ++e) {
      std::string_view var(*e);
      bool overridden = false;
      for (const auto& v : env) overridden |= var.substr(0, var.find('=') + 1) == v.substr(0, v.find('=') + 1);
      if (!overridden) vars.emplace_back(var);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      int out = ::open(p->logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    p->pid_ = pid;
    return p;
  }

  ~BackgroundProcess() { Stop(); }

  // The log so far.
  std::string Log() const {
    std::ifstream f(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // True once the log holds text; false when the process ends first or the time runs out.
  bool WaitForLog(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Log().find(text) != std::string::npos) return true;
      if (!Running() || std::chrono::steady_clock::now() > until) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The process id while running, -1 after.
  pid_t pid() const { return pid_; }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return pid_ > 0;
  }

  // The exit status once ended (-1 for a signal), waiting up to timeout; -2 when still running.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Running() ? -2 : status_;
  }

  // SIGTERM, then SIGKILL after 10 s.
  void Stop() {
    if (!Running()) return;
    ::kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(10)) != -2) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = -1;
  }

 private:
  BackgroundProcess() = default;
  pid_t pid_ = -1;
  int status_ = -2;
  std::string logPath_;
};

}  // namespace vamu::testing
