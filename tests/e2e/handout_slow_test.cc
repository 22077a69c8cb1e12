// The scheduler's hand-out as one-shot clients meet it: each reads its reply on a kept-alive
// connection and closes the connection at once. Every client keeps the task it was given; none
// is handed to another caller.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http/test_server.h"
#include "e2e/e2e_fixture.h"

namespace vamu::e2e {
namespace {

using base::http::testing::RawConn;

TEST(Handout, ClientsThatReadThenCloseGetDifferentTasks) {
  constexpr int kKeys = 60;
  constexpr int kClients = 40;
  Job job;
  std::string keys;
  for (int i = 1; i <= kKeys; ++i) {
    keys += R"({"key": "k)" + std::to_string(i) + R"(", "download_url": "http://src.example/k)" + std::to_string(i) +
            "\"}\n";
  }
  const std::string keyFile = job.dir().Write("keys", keys);
  job.StartScheduler({{"src_type", Q("http")}, {"key_file", Q(keyFile)}});
  ASSERT_TRUE(job.WaitServing()) << job.Logs();

  // All at once, each on a connection of its own that it closes as soon as its reply is read.
  std::vector<std::string> replies(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        RawConn c(job.schedulerPort());
        c.Send(std::string("GET /acquire HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: one-shot/1\r\n"
                           "Authorization: Bearer ") +
               Job::kToken + "\r\n\r\n");
        replies[i] = c.ReadReply(30000);
      });
    }
  }
  std::set<int64_t> indexes;
  for (const std::string& reply : replies) {
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply << job.Logs();
    model::TaskInfo t;
    ASSERT_EQ(base::json::DecodeLenient(reply.substr(reply.find("\r\n\r\n") + 4), t), nullptr) << reply;
    EXPECT_TRUE(indexes.insert(t.result.index).second) << "task " << t.result.index << " handed out twice";
  }
  EXPECT_EQ(indexes.size(), static_cast<size_t>(kClients));

  // The next caller gets the next task of the key file, not one of those already out.
  auto [code, body] = Call("GET", job.schedulerAddr() + "/acquire", {{"Authorization", std::string("Bearer ") + Job::kToken}});
  ASSERT_EQ(code, 200) << body;
  model::TaskInfo next;
  ASSERT_EQ(base::json::DecodeLenient(body, next), nullptr) << body;
  EXPECT_EQ(next.result.index, kClients + 1);
  EXPECT_EQ(job.Logs().find("did not reach the worker"), std::string::npos) << job.Logs();
}

}  // namespace
}  // namespace vamu::e2e
