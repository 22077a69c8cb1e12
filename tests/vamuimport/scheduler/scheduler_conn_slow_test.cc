// The scheduler process against crowds of connections, more than it may hold at once: clients
// without the token that arrive at once and pipeline requests they never read the replies of, or
// send bodies the scheduler refuses; kept connections that each call every 1.5 s; thousands of
// hand-outs waiting while a worker reports on a new connection; report bodies held one byte short
// of complete, or trickled; chunk lines and trailers without end. Clients with the token and
// workers are served through each, within 5 s on a new connection, and the scheduler's memory
// stays within its bound.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "client_crowd.h"
#include "sanitizers.h"
#include "vamuimport/scheduler/routes.h"
#include "vamuimport/scheduler/scheduler_process_fixture.h"

namespace vamu::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::ClientCrowd;
using testing::kSanitized;
using testing::kThreadSanitized;
using testing::SendSome;
using Steady = std::chrono::steady_clock;

constexpr size_t kCrowd = 4200;  // more than the 4,096 connections the scheduler holds

// Raises this process's open-file limit (which the scheduler it starts inherits) to at least n,
// the hard limit too where allowed; the limit in force after.
rlim_t RaiseOpenFilesTo(rlim_t n) {
  base::http::RaiseOpenFileLimit();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < n) {
    rlimit want{n, std::max(n, lim.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur;
}

// A raw connection to the scheduler at port; -1 when it failed.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval t{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What comes back on fd until the peer closes, the text holds want, or 20 s pass.
std::string ReadUntil(int fd, std::string_view want) {
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class SchedulerConnTest : public SchedulerProcessFixture {
 protected:
  // The crowds (this process) and the scheduler's connections (its own process) need this many
  // descriptors each, with room to spare.
  static constexpr rlim_t kOpenFiles = kCrowd + 4096 + 1024;

  static void SetUpTestSuite() {
    RaiseOpenFilesTo(kOpenFiles);
    SchedulerProcessFixture::SetUpTestSuite();
  }
  void SetUp() override {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GE(lim.rlim_cur, kOpenFiles) << "the crowds need " << kOpenFiles
                                         << " open files; raise the hard limit (ulimit -Hn) to run them";
    SchedulerProcessFixture::SetUp();
  }

  // Starts a scheduler of a small key file behind the token "s3cret" (logging from the info level
  // on, so the crowds' calls are not each a line).
  std::unique_ptr<testing::BackgroundProcess> StartWithToken() {
    dir.Write("keys", R"({"key": "k", "download_url": "http://src.example/k"})" "\n");
    return Start(Conf(R"("src_type": "http", "key_file": "keys", "scheduler_token": "s3cret", "debug_level": 1)"),
                 "run.log");
  }

  // How soon a call on a new connection must be answered: the floor of 2 s a newcomer may wait,
  // and the time to accept it and serve its call. Built with ThreadSanitizer, each of those
  // steps (a connection's thread and the calls ahead of it) takes several times as long, and
  // the crowd's clients that came before it are served first: there the bound is doubled.
  static constexpr double kFreshCallSeconds = kThreadSanitized ? 10.0 : 5.0;

  // The scheduler's open descriptors.
  static size_t OpenDescriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }

  // Waits until the scheduler holds n connections more than it had descriptors open before:
  // a client's connect ends once the kernel has queued it, which may be long before the
  // scheduler takes it in (seconds for thousands under ThreadSanitizer).
  static void AwaitTakenIn(pid_t pid, size_t before, size_t n) {
    for (auto until = Steady::now() + 300s; OpenDescriptors(pid) < before + n && Steady::now() < until;)
      std::this_thread::sleep_for(100ms);
    ASSERT_GE(OpenDescriptors(pid), before + n);
  }

  // A call with the token on a new connection, answered within kFreshCallSeconds.
  void ExpectFreshCallServed(const char* method, const char* path, const std::string& body) {
    base::http::Client().CloseIdleConnections();
    auto t0 = Steady::now();
    Reply r = Call(method, path, body, "s3cret", 20s);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), kFreshCallSeconds) << path;
  }

  // Calls with the token on new connections, one after another for d, are each answered in time.
  void ExpectFreshCallsServedFor(std::chrono::seconds d) {
    for (auto until = Steady::now() + d; Steady::now() < until;) {
      ExpectFreshCallServed("GET", "/progress", "");
      std::this_thread::sleep_for(200ms);
    }
  }

  // Waits until the crowd has made n connections, and a little more for the scheduler to take
  // them in; given the scheduler, until it has taken in all it may hold (it logs so at once).
  static void AwaitCrowd(const ClientCrowd& crowd, size_t n, testing::BackgroundProcess* run = nullptr) {
    for (auto until = Steady::now() + 60s; crowd.connected() < n && Steady::now() < until;)
      std::this_thread::sleep_for(50ms);
    ASSERT_GE(crowd.connected(), n);
    if (run) {
      ASSERT_TRUE(run->WaitForLog("connections open, the most allowed", 300s));
    }
    std::this_thread::sleep_for(3s);
  }

  // A client with the token calls while the crowd presses, as a worker does: on new connections,
  // and on a connection kept between calls (on which a worker's report would be lost if it were
  // closed for room). Each call is answered within a few seconds.
  void ExpectTokenHolderServed() {
    for (int i = 0; i < 3; ++i) ExpectFreshCallServed("GET", "/progress", "");
    ExpectFreshCallServed("POST", "/report", "{}");
    // Reports on one connection, a second apart.
    int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(SendAll(fd, "POST /report HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
                              "Content-Length: 2\r\n\r\n{}"));
      std::string reply = ReadUntil(fd, "\r\n\r\n{}");
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
      if (reply.find("\r\n\r\n{}") == std::string::npos) break;
      std::this_thread::sleep_for(1s);
    }
    ::close(fd);
  }
};

// Without a write limit and with such connections counted as serving, every slot stayed taken.
// When they all came at once, none had waited on its client long enough to be closed, and a
// client with the token waited in the listen queue for 3 to 20 s.
TEST_F(SchedulerConnTest, RepliesNobodyReadsLeaveTokenHoldersServed) {
  auto run = StartWithToken();
  ASSERT_NE(run, nullptr);
  // Each connection's writes stop after a few hundred replies, with more requests behind them.
  std::string pipelined;
  for (int i = 0; i < 1000; ++i) pipelined += "GET /progress HTTP/1.1\r\nHost: x\r\n\r\n";
  ClientCrowd crowd(Port(), kCrowd, pipelined, true);
  // How soon the surge is taken in measures the machine (a thread started for each connection,
  // tens of milliseconds each under a sanitizer on a loaded machine, and the hundreds of requests
  // each pipelines): the calls start once the scheduler holds all it may. Refused on its first
  // request, a connection is closed at once, so where the scheduler keeps pace with the surge
  // (under ThreadSanitizer, say) it may never be full: then the calls start after a while.
  AwaitCrowd(crowd, kCrowd);
  (void)run->WaitForLog("connections open, the most allowed", 30s);
  ExpectFreshCallsServedFor(10s);
  ExpectTokenHolderServed();
  EXPECT_GT(crowd.closed(), 0u);
  EXPECT_TRUE(run->Running());
}

// Each kept connection's wait on its client counted from the end of its last request, so with
// a call every 1.5 s none was ever closed for room, and newcomers waited for ever. The callers hold
// the token here: whatever they send, a newcomer's wait at the cap is bounded.
TEST_F(SchedulerConnTest, KeptConnectionsThatCallOftenLeaveNewcomersServed) {
  auto run = StartWithToken();
  ASSERT_NE(run, nullptr);
  // The figure here is how soon a newcomer gets in while 4,200 kept connections call, 2,800 calls
  // a second. Built with ThreadSanitizer, the scheduler's 4,100 threads take every processor for
  // the crowd's calls and for the connections closed and opened anew for its clients that wait
  // (some 20 taken in a second, with 300 waiting before a newcomer): the figure would be that
  // build's pace. The rule's paths run under that build in the other crowd tests and, with a
  // small crowd, in the server's own tests.
  if (kThreadSanitized) GTEST_SKIP() << "measures the pace of a build without ThreadSanitizer";
  ClientCrowd crowd(Port(), kCrowd, "GET /progress HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n",
                    1500ms);
  AwaitCrowd(crowd, kCrowd, run.get());
  size_t received = crowd.received();
  ExpectTokenHolderServed();
  ExpectFreshCallsServedFor(5s);
  EXPECT_GT(crowd.received(), received) << "the crowd was served meanwhile";
  EXPECT_GT(crowd.closed(), 0u);
  EXPECT_TRUE(run->Running());
}

// Refused bodies were drained for up to 5 s each, the connection counted as serving meanwhile.
TEST_F(SchedulerConnTest, RefusedBodiesLeaveTokenHoldersServed) {
  auto run = StartWithToken();
  ASSERT_NE(run, nullptr);
  // Of a body of 200,000 bytes, the first 20,000 come, and then nothing.
  const std::string head = "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  ClientCrowd crowd(Port(), kCrowd, head + std::string(20000, ' '));
  AwaitCrowd(crowd, kCrowd);
  ExpectTokenHolderServed();
  EXPECT_TRUE(run->Running());
}

// Each request without the token that declared a large body took its declared length of the
// room for bodies until its 401 was written: a worker's report met 503 now and then.
TEST_F(SchedulerConnTest, RequestsWithoutTheTokenTakeNoRoomForBodies) {
  auto run = StartWithToken();
  ASSERT_NE(run, nullptr);
  const std::string head = "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(MaxReportBodyBytes) + "\r\n\r\n";
  // Bursts of heads arrive at once, while workers report on connections they keep.
  std::atomic<bool> stop{false};
  std::atomic<int> reports{0}, refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      int fd = Connect(Port());
      while (!stop && fd >= 0) {
        if (!SendAll(fd, "POST /report HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n"
                         "Content-Length: 2\r\n\r\n{}")) break;
        std::string reply = ReadUntil(fd, "\r\n\r\n{}");
        ++reports;
        if (reply.rfind("HTTP/1.1 200 ", 0) != 0) {
          ++refused;
          ::close(fd);
          fd = Connect(Port());
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (int burst = 0; burst < 5; ++burst) {
    ClientCrowd crowd(Port(), 3000, head + std::string(1000, ' '));
    std::this_thread::sleep_for(2s);
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(reports.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "of " << reports.load() << " reports";
  EXPECT_TRUE(run->Running());
}

// The newest connection was closed for room when every other one was serving a hand-out.
TEST_F(SchedulerConnTest, AWorkersReportOnANewConnectionAtTheCapIsAnswered) {
  ASSERT_TRUE(S().AddFault(R"({"route":"list","count":1000000,"status":503})"));  // hand-outs wait
  auto run = Start(Conf(R"("src_type": "tovix", "src_bucket": "bucket", "src_prefix": "src/",
      "src_access_key": "ak", "src_secret_key": "sk", "tovix_uc_host": ")" +
                        S().ports().uc + R"(", "tovix_rsf_host": ")" + S().ports().rsf + R"(", "src_objects_count": 2)"),
                   "run.log");
  ASSERT_NE(run, nullptr);
  const std::string acquire = "GET /acquire HTTP/1.1\r\nHost: x\r\n\r\n";
  const size_t before = OpenDescriptors(run->pid());
  ClientCrowd waiting(Port(), 4095, acquire);
  AwaitCrowd(waiting, 4095);
  AwaitTakenIn(run->pid(), before, 4095);

  // A worker connects, and its report follows a moment later; meanwhile more clients come.
  int worker = Connect(Port());
  ASSERT_GE(worker, 0);
  std::this_thread::sleep_for(100ms);
  ClientCrowd more(Port(), 20, acquire);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(SendAll(worker, "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  std::string reply = ReadUntil(worker, "\r\n\r\n{}");
  ::close(worker);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{}"), std::string::npos) << reply;
  EXPECT_EQ(waiting.closed(), 0u) << "no waiting hand-out is cut";
  EXPECT_TRUE(run->Running());
}

// The scheduler's peak resident memory, in bytes (0 when unknown).
int64_t PeakMemory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Each held body cost about twice its size, and nothing bounded how many were held.
TEST_F(SchedulerConnTest, HeldReportBodiesStayWithinTheBound) {
  dir.Write("keys", R"({"key": "k", "download_url": "http://src.example/k"})" "\n");
  auto run = Start(Conf(R"("src_type": "http", "key_file": "keys")"), "run.log");
  ASSERT_NE(run, nullptr);
  constexpr int kBodies = 64;
  constexpr size_t kSize = MaxReportBodyBytes;
  const std::string body = "{" + std::string(kSize - 2, ' ') + "}";  // an empty report
  const std::string head = "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";

  // Every body is sent but its last byte; the scheduler reads them while it has room, and a read
  // that waits too long for room is refused.
  std::vector<int> fds(kBodies, -1);
  std::vector<char> sent(kBodies, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kBodies; ++i) {
    senders.emplace_back([&, i] {
      fds[i] = Connect(Port());
      sent[i] = fds[i] >= 0 && SendAll(fds[i], head) && SendAll(fds[i], std::string_view(body).substr(0, kSize - 1));
    });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(1s);  // for the last reads to land
  // A sanitizer's runtime multiplies resident memory (ThreadSanitizer's shadow alone made 1,786 MB
  // of it here), so the figure means something only without one; the count of bodies answered
  // and refused below holds everywhere.
  if (!kSanitized) {
    // The bound counts the bytes read; each costs about twice that while it is read.
    const int64_t peak = PeakMemory(run->pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, static_cast<int64_t>(2 * MaxHeldReportBytes + (256 << 20))) << "seen 1,975 MB without the bound";
  }

  // The bodies held end with their last byte and are answered; the others were refused.
  int answered = 0, refused = 0;
  for (int i = 0; i < kBodies; ++i) {
    if (fds[i] < 0) continue;
    std::string reply = sent[i] && SendAll(fds[i], "}") ? ReadUntil(fds[i], "\r\n\r\n{}") : "";
    ::close(fds[i]);
    if (reply.rfind("HTTP/1.1 200 ", 0) == 0) ++answered;
    if (reply.empty() || reply.rfind("HTTP/1.1 503 ", 0) == 0) ++refused;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, static_cast<int>(MaxHeldReportBytes / kSize));
  EXPECT_EQ(answered + refused, kBodies);
  EXPECT_EQ(Call("POST", "/report", body).status, 200) << "the room comes back";
  EXPECT_TRUE(run->Running());
}

// Each body of unknown length was counted at the largest a body may be: sixteen clients that
// trickled theirs made every report get 503.
TEST_F(SchedulerConnTest, TrickledBodiesLeaveReportsServed) {
  dir.Write("keys", R"({"key": "k", "download_url": "http://src.example/k"})" "\n");
  auto run = Start(Conf(R"("src_type": "http", "key_file": "keys")"), "run.log");
  ASSERT_NE(run, nullptr);
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n"));
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) SendAll(fd, "   ");  // 3 bytes a second
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 5; ++i) {
    auto t0 = Steady::now();
    Reply r = Call("POST", "/report", "{}", "", 20s);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 2.0);
  }
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(run->Running());
}

// A chunk's size line and the trailer section were kept whole: six calls with 300 MiB chunk
// extensions took the scheduler to 3 GB, and 100 MiB of trailers were answered 200.
TEST_F(SchedulerConnTest, ChunkLinesAndTrailersAreBounded) {
  dir.Write("keys", R"({"key": "k", "download_url": "http://src.example/k"})" "\n");
  auto run = Start(Conf(R"("src_type": "http", "key_file": "keys")"), "run.log");
  ASSERT_NE(run, nullptr);
  const std::string head = "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailers;
  while (trailers.size() < (1 << 20)) trailers += "X-T" + std::to_string(trailers.size()) + ": " + std::string(1000, 't') + "\r\n";
  const std::string extension = "2;" + std::string(64 << 20, 'e');  // its line never ends (before a time-out)
  struct Case {
    const char* name;
    std::string request;
    int calls;
  };
  for (const Case& c : {
           Case{"chunk extensions", head + extension, 6},
           Case{"trailers", head + "2\r\n{}\r\n0\r\n" + trailers + "\r\n", 1},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::thread> calls;
    std::vector<std::string> replies(c.calls);
    for (int i = 0; i < c.calls; ++i) {
      calls.emplace_back([&, i] {
        int fd = Connect(Port());
        if (fd < 0) return;
        std::thread reader([&] { replies[i] = ReadUntil(fd, "\x01never"); });
        SendSome(fd, c.request);
        reader.join();
        ::close(fd);
      });
    }
    for (auto& t : calls) t.join();
    for (int i = 0; i < c.calls; ++i) {
      EXPECT_EQ(replies[i].rfind("HTTP/1.1 400 ", 0), 0u) << replies[i].substr(0, 300);
      EXPECT_NE(replies[i].find("Connection: close\r\n"), std::string::npos) << replies[i].substr(0, 300);
    }
  }
  if (!kSanitized) {
    EXPECT_LT(PeakMemory(run->pid()), 128 << 20);
  }
  // Short extensions and small trailers still pass.
  int fd = Connect(Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, head + "1;a=b\r\n{\r\n1\r\n}\r\n0;c\r\nX-T: 1\r\n\r\n"));
  std::string reply = ReadUntil(fd, "\r\n\r\n{}");
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_TRUE(run->Running());
}

}  // namespace
}  // namespace vamu::scheduler
