// Start-ups that cannot work end the process with a line that says why, instead of running on
// and doing nothing: a mode-0 process whose scheduler cannot listen, and a worker alone without a
// usable scheduler_addr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_fixture.h"

namespace vamu::e2e {
namespace {

TEST(Startup, ModeZeroEndsWhenItsSchedulerCannotListen) {
  Job job;
  // The scheduler's port is taken by another listener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(job.schedulerPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const std::string keyFile = job.dir().Write("keys", R"({"key": "k", "download_url": "http://src.example/k"})" "\n");

  BackgroundProcess& both = job.StartBoth({{"src_type", Q("http")}, {"key_file", Q(keyFile)}});
  EXPECT_EQ(both.Wait(), 1) << job.Logs();
  ::close(fd);
  EXPECT_NE(both.Log().find("scheduler failed to listen and serve on 127.0.0.1:" + std::to_string(job.schedulerPort())),
            std::string::npos)
      << both.Log();
  EXPECT_NE(both.Log().find("address already in use"), std::string::npos) << both.Log();
}

TEST(Startup, WorkerAloneNeedsAUsableSchedulerAddr) {
  for (const char* addr : {"", "127.0.0.1:9", "ftp://127.0.0.1:9"}) {
    SCOPED_TRACE(addr);
    Job job;
    BackgroundProcess& worker = job.StartWorker({{"scheduler_addr", Q(addr)}});
    EXPECT_EQ(worker.Wait(), 1) << job.Logs();
    EXPECT_NE(worker.Log().find("[FATAL]"), std::string::npos) << worker.Log();
    EXPECT_NE(worker.Log().find("invalid conf, scheduler_addr"), std::string::npos) << worker.Log();
    EXPECT_EQ(worker.Log().find("unsupported protocol scheme"), std::string::npos) << worker.Log();
  }
}

}  // namespace
}  // namespace vamu::e2e
