// The program as a scheduler, run as a process against the stand-in platform: tasks handed out
// over HTTP from a key file, a local tree and a same-platform bucket; reports, the progress file
// and result files; a restart that resumes after the unbroken run; the existence check of
// insert-only jobs; a client that gives up while waiting; the shared secret and the admission of
// requests on their heads; a bind address in use.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_run.h"
#include "sanitizers.h"
#include "vamuimport/scheduler/scheduler_process_fixture.h"

namespace vamu::scheduler {
namespace {

using SchedulerProcessTest = SchedulerProcessFixture;

// A key file, insert-only with a prefix: the upload and resource hosts learnt from the bucket's
// regions, the existing key found by the stat call, the results written, and a restart that
// lists again after the unbroken run of finished tasks.
TEST_F(SchedulerProcessTest, KeyFileAcquireReportRestart) {
  std::string keys;
  for (int i = 1; i <= 4; ++i)
    keys += R"({"key": "k)" + std::to_string(i) + R"(", "download_url": "http://src.example/k)" + std::to_string(i) +
            "\"}\n";
  dir.Write("keys", keys);
  const std::string conf =
      Conf(R"("src_type": "http", "key_file": "keys", "insert_only": true, "dst_prefix": "in/")");
  auto run = Start(conf, "run1.log");
  ASSERT_NE(run, nullptr);

  std::string upHosts;
  for (const auto& u : S().ports().up) upHosts += (upHosts.empty() ? "" : ",") + u;
  std::vector<model::TaskInfo> tasks;
  for (int i = 1; i <= 4; ++i) {
    model::TaskInfo t = Acquire();
    SCOPED_TRACE(i);
    EXPECT_EQ(t.result.index, i);
    EXPECT_EQ(t.result.key, "in/k" + std::to_string(i));
    EXPECT_EQ(t.result.src_key, "k" + std::to_string(i));
    EXPECT_EQ(t.result.download_url, "http://src.example/k" + std::to_string(i));
    EXPECT_EQ(t.file_exists, i == 3);  // only "in/k3" is stored at the destination
    EXPECT_EQ(t.dst_up_hosts, upHosts);
    EXPECT_EQ(t.dst_bucket, "bucket");
    EXPECT_EQ(t.dst_bucket_region, "z0");
    EXPECT_EQ(t.dst_bucket_itbl, "ya");  // 1234 in base 36
    EXPECT_EQ(t.result.worker_ua, "test-worker/1");
    EXPECT_FALSE(t.result.req_id.empty());
    tasks.push_back(t);
  }
  ExpectAllDone();

  // Tasks 1, 2 and 4 finish (4 failed); 3 stays out.
  tasks[3].status = model::FailedStatus;
  tasks[3].status_code = 599;
  tasks[3].result.error = "boom";
  Report({tasks[0], tasks[1], tasks[3]});
  ASSERT_TRUE(Recorded(3)) << run->Log();
  ASSERT_TRUE(ProgressFileAt(2)) << run->Log();
  EXPECT_EQ(Progress().latest_index, 2);
  std::vector<std::string> ok = ResultLines(200);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_NE(ok[0].find(R"("key":"in/k1")"), std::string::npos) << ok[0];
  EXPECT_NE(ok[1].find(R"("key":"in/k2")"), std::string::npos) << ok[1];
  std::vector<std::string> failed = ResultLines(599);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("key":"in/k4")"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(R"("error":"boom")"), std::string::npos) << failed[0];
  EXPECT_EQ(failed[0].find("secret"), std::string::npos) << "no keys in result lines: " << failed[0];
  run->Stop();

  // The restart resumes after task 2: tasks 3 and 4 go out again, then the listing is done.
  run = Start(conf, "run2.log");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(Progress().latest_index, 2);
  model::TaskInfo t3 = Acquire();
  EXPECT_EQ(t3.result.index, 3);
  EXPECT_EQ(t3.result.key, "in/k3");
  EXPECT_TRUE(t3.file_exists);
  EXPECT_EQ(Acquire().result.index, 4);
  ExpectAllDone();
}

// A local tree listed through its key file, with configured upload and resource hosts, behind
// the shared secret.
TEST_F(SchedulerProcessTest, LocalTreeBehindToken) {
  dir.Write("tree/a.txt", "a");
  dir.Write("tree/sub/b.txt", "bb");
  dir.Write("keys", R"({"key": "a.txt", "size": 1})" "\n" R"({"key": "sub/b.txt", "size": 2})" "\n");
  auto run = Start(Conf(R"("src_type": "local", "src_prefix": ")" + dir.path("tree/") +
                        R"(", "key_file": "keys", "rs_host": ")" + S().ports().rs +
                        R"(", "region_up_host_map": {"z0": "127.0.0.1:9"}, "scheduler_token": "s3cret")"),
                   "run.log");
  ASSERT_NE(run, nullptr);

  for (const char* path : {"/acquire", "/report", "/progress"}) {
    EXPECT_EQ(Call("POST", path, "{}").status, 401) << path;
    EXPECT_EQ(Call("POST", path, "{}", "wrong").status, 401) << path;
  }
  model::TaskInfo a = Acquire("s3cret");
  model::TaskInfo b = Acquire("s3cret");
  EXPECT_EQ(a.result.key, "a.txt");
  EXPECT_EQ(b.result.key, "sub/b.txt");
  EXPECT_EQ(b.result.size, 2);
  EXPECT_EQ(a.dst_up_hosts, "http://127.0.0.1:9");
  EXPECT_FALSE(a.file_exists);
  ExpectAllDone("s3cret");
  Report({a, b}, "s3cret");
  ASSERT_TRUE(Recorded(2, "s3cret")) << run->Log();
  ASSERT_TRUE(ProgressFileAt(2)) << run->Log();
  EXPECT_EQ(ResultLines(200).size(), 2u);
  EXPECT_EQ(Progress("s3cret").task_count, 2);
  EXPECT_EQ(run->Log().find("scheduler_token is not set"), std::string::npos);
  EXPECT_EQ(run->Log().find("s3cret"), std::string::npos) << "the token is never logged";
}

// The reply to request, sent on a connection of its own, read until the scheduler closes the
// connection, the reply holds until (when given), or 5 s pass; closed tells whether it closed.
std::string RawExchange(int port, const std::string& request, bool* closed, std::string_view until = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  *closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (until.empty() || got.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// With the token set, a request without it was routed first: an unknown path got 404, a HEAD
// kept its connection. And any page in a browser could post results to a scheduler it reaches.
TEST_F(SchedulerProcessTest, RequestsAreAdmittedOnTheirHeads) {
  std::string keys;
  for (const char* k : {"j1", "j2", "j3"})
    keys += R"({"key": ")" + std::string(k) + R"(", "download_url": "http://src.example/k"})" "\n";
  dir.Write("keys", keys);
  for (const std::string token : {"s3cret", ""}) {
    SCOPED_TRACE("token [" + token + "]");
    std::filesystem::remove_all(dir.path("work"));  // a run of its own
    dir.Mkdir("work");
    auto run = Start(Conf(R"("src_type": "http", "key_file": "keys", "scheduler_token": ")" + token + "\""), "run" + token + ".log");
    ASSERT_NE(run, nullptr);
    const std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    struct Case {
      const char* name;
      std::string head;  // without the end of the head
      int status;        // 0: served
    };
    // Of a body of 16 MiB, 1000 bytes come, and then nothing.
    const std::string large = "Content-Length: 16777216\r\n";
    std::vector<Case> cases = {
        {"an unknown path", "GET /x HTTP/1.1\r\nHost: x\r\n", 401},
        {"a HEAD", "HEAD /progress HTTP/1.1\r\nHost: x\r\n", 401},
        {"a large report", "POST /report HTTP/1.1\r\nHost: x\r\n" + large, 401},
        {"Origin", "POST /report HTTP/1.1\r\nHost: x\r\nOrigin: http://page.example\r\n" + auth + large, 403},
        {"Origin: null", "GET /progress HTTP/1.1\r\nHost: x\r\nOrigin: null\r\n" + auth, 403},
        {"cross-site", "POST /report HTTP/1.1\r\nHost: x\r\nSec-Fetch-Site: cross-site\r\n" + auth + large, 403},
        {"same-origin", "GET /acquire HTTP/1.1\r\nHost: x\r\nSec-Fetch-Site: same-origin\r\n" + auth, 403},
        {"Sec-Fetch-Site: none", "GET /progress HTTP/1.1\r\nHost: x\r\nSec-Fetch-Site: none\r\n" + auth, 0},
        {"a worker's call", "HEAD /acquire HTTP/1.1\r\nHost: x\r\n" + auth, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (token.empty() && c.status == 401) continue;
      bool closed = false;
      std::string reply = RawExchange(Port(), c.head + "\r\n" + (c.head.find(large) != std::string::npos ? std::string(1000, ' ') : ""),
                                      &closed, c.status == 0 ? "\r\n\r\n" : "");
      if (c.status == 0) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
        EXPECT_FALSE(closed);
        continue;
      }
      EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << reply;
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("X-Reqid: "), std::string::npos) << reply;
      EXPECT_TRUE(closed) << "closed at once, the body never read";
      if (c.head.starts_with("HEAD")) {
        EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
      } else {
        EXPECT_TRUE(reply.ends_with(c.status == 401 ? R"({"error":"unauthorized"})" : R"({"error":"forbidden"})")) << reply;
      }
    }
    // A report from a page is not applied; the same from a worker is.
    model::TaskInfo t = Acquire(token);
    t.status = model::SuccessStatus;
    t.status_code = 200;
    const std::string report = "{\"" + std::to_string(t.result.index) + "\":" + base::json::Encode(t) + "}";
    bool closed = false;
    std::string reply = RawExchange(Port(), "POST /report HTTP/1.1\r\nHost: x\r\nOrigin: http://page.example\r\n"
                                            "Content-Type: text/plain\r\n" + auth + "Content-Length: " +
                                            std::to_string(report.size()) + "\r\n\r\n" + report, &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 403 ", 0), 0u) << reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a persist pass
    int64_t finished = 0;
    for (const auto& range : Progress(token).progresses)
      for (const auto& [status, count] : range.statuses) finished += count;
    EXPECT_EQ(finished, 0);
    Report({t}, token);
    ASSERT_TRUE(Recorded(1, token)) << run->Log();
    if (!token.empty()) {
      EXPECT_NE(run->Log().find("without the scheduler token"), std::string::npos);
      EXPECT_EQ(run->Log().find(token), std::string::npos) << "the token is never logged";
    }
  }
}

// True when a reply to an "/acquire" sent on a raw connection arrives within wait; the
// connection is closed either way.
bool AcquireAndHangUp(int port, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool replied = true;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /acquire HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      pollfd p{fd, POLLIN, 0};
      replied = ::poll(&p, 1, static_cast<int>(wait.count())) != 0;
    }
  }
  ::close(fd);
  return replied;
}

// A same-platform bucket whose listing is held back: a client that gives up while it waits
// takes no task with it; the next client gets the first task once the listing goes on.
TEST_F(SchedulerProcessTest, ClientGoneWhileWaitingLosesNoTask) {
  ASSERT_TRUE(S().AddFault(R"({"route":"list","count":1000000,"status":503})"));
  auto run = Start(Conf(R"("src_type": "tovix", "src_bucket": "bucket", "src_prefix": "src/",
      "src_access_key": "ak", "src_secret_key": "sk", "tovix_uc_host": ")" +
                        S().ports().uc + R"(", "tovix_rsf_host": ")" + S().ports().rsf +
                        R"(", "src_objects_count": 2)"),
                   "run.log");
  ASSERT_NE(run, nullptr);
  ASSERT_FALSE(AcquireAndHangUp(Port(), std::chrono::milliseconds(1000))) << "the listing is held back";
  ASSERT_TRUE(run->WaitForLog("request is abnormal end")) << run->Log();

  S().ClearFaults();
  model::TaskInfo first = Acquire();  // waits for the listing's next try
  EXPECT_EQ(first.result.index, 1);
  EXPECT_EQ(first.result.key, "src/a");
  EXPECT_NE(first.result.download_url.find("/src/a?e="), std::string::npos) << first.result.download_url;
  EXPECT_EQ(Acquire().result.key, "src/b");
  ExpectAllDone();
}

// Reports a worker would never send, against a scheduler with few descriptors: hundreds of
// status codes, too many entries, floods of empty entries, a huge error text, statuses and keys
// out of their rules. Each is refused or bounded; the scheduler lives and stays small.
TEST_F(SchedulerProcessTest, HostileReportsAreRefusedOrBounded) {
  constexpr int kTasks = 1000;
  std::string keys;
  for (int i = 1; i <= kTasks; ++i)
    keys += R"({"key": "k)" + std::to_string(i) + R"(", "download_url": "http://src.example/k)" + std::to_string(i) +
            "\"}\n";
  dir.Write("keys", keys);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low{128, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto run = Start(Conf(R"("src_type": "http", "key_file": "keys")"), "run.log");  // inherits the limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_NE(run, nullptr);
  const std::string pid = std::to_string(run->pid());
  std::vector<model::TaskInfo> tasks;
  for (int i = 1; i <= kTasks; ++i) tasks.push_back(Acquire());
  ASSERT_EQ(tasks.back().result.index, kTasks);

  auto entry = [&](const model::TaskInfo& t, const std::string& key = "") {
    return "\"" + (key.empty() ? std::to_string(t.result.index) : key) + "\":" + base::json::Encode(t);
  };
  auto finished = [](model::TaskInfo t, int status, int code) {
    t.status = status;
    t.status_code = code;
    return t;
  };
  // Refused whole: each body below also carries task 2 finished, which must stay handed out.
  const std::string two = entry(finished(tasks[1], model::SuccessStatus, 200));
  std::string tooMany = "{" + two;
  for (int i = 3; i <= 1002; ++i) tooMany += ",\"" + std::to_string(i) + "\":{}";
  for (const std::string& body : {tooMany + "}", "{" + two + "," + entry(finished(tasks[2], 7, 200)) + "}",
                                  "{" + two + "," + entry(finished(tasks[2], -3, 200)) + "}",
                                  "{" + two + "," + entry(finished(tasks[2], model::FailedStatus, 1100)) + "}",
                                  "{" + two + "," + entry(finished(tasks[2], model::FailedStatus, 599), "4") + "}"}) {
    Reply r = Call("POST", "/report", body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // Floods of empty entries, three at once, just below the body limit.
  std::string flood = "{";
  for (int i = 1; flood.size() < (16 << 20) - 32; ++i) flood += "\"" + std::to_string(i) + "\":{},";
  flood += "\"0\":{}}";
  std::vector<std::thread> floods;
  std::atomic<int> refused{0};
  for (int i = 0; i < 3; ++i) floods.emplace_back([&] { refused += Call("POST", "/report", flood).status == 400; });
  for (auto& t : floods) t.join();
  EXPECT_EQ(refused.load(), 3);

  // Task 1 fails with a 15 MiB error text, kept cut; tasks 2 to 901 finish with 900 distinct
  // codes, more than the scheduler may open files.
  model::TaskInfo one = finished(tasks[0], model::FailedStatus, 599);
  one.result.error = std::string(15 << 20, 'e');
  Reply r = Call("POST", "/report", "{" + entry(one) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  for (int first = 2; first <= 901; first += 100) {
    std::string body = "{";
    for (int i = first; i < first + 100; ++i) {
      body += (i == first ? "" : ",") + entry(finished(tasks[i - 1], model::FailedStatus, 98 + i));
    }
    r = Call("POST", "/report", body + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_TRUE(Recorded(901)) << run->Log().substr(0, 4000);
  ASSERT_TRUE(ProgressFileAt(901)) << run->Log().substr(0, 4000);
  EXPECT_TRUE(run->Running());
  EXPECT_EQ(WorkFiles("").size(), 900u + 1);  // the result files and the progress file
  EXPECT_EQ(run->Log().find("too many open files"), std::string::npos);
  Reply progress = Call("GET", "/progress");
  EXPECT_EQ(progress.status, 200);
  EXPECT_LT(progress.body.size(), 16u << 10);
  // Without the bounds one flood alone took more than a gigabyte. (ThreadSanitizer's shadow
  // memory multiplies the figure: there it says nothing of what the scheduler holds.)
  if (vamu::testing::kThreadSanitized) return;
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      EXPECT_LT(std::stol(line.substr(6)), 512 << 10) << line;  // 120 MB seen
    }
  }
}

TEST_F(SchedulerProcessTest, BindHostInUseEndsTheProcess) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  dir.Write("keys", R"({"key": "k", "download_url": "http://src.example/k"})" "\n");
  dir.Write("sched.conf", Conf(R"("src_type": "http", "key_file": "keys", "bind_host": ")" + bind + "\"}"));

  testing::ProcessRun r = testing::RunIn(dir.path(""), "-f sched.conf", true);
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("scheduler failed to listen and serve on " + bind), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vamu::scheduler
