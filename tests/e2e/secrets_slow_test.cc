// A whole import at the most talkative log level with every key and the scheduler's token set,
// from a same-platform bucket (signed download URLs) into the stand-in (upload tokens): no secret
// key, token, signature or signed-URL token shows in the log, the work directory's files, the
// status page or "/progress".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/import_job.h"

namespace vamu {
namespace {

using testing::HttpGet;
using testing::ImportJob;

// Where text holds a secret: the secret key, the scheduler's token, a signature or token (each
// starts with the access key and a colon), or a "token=" parameter with a value. Empty when none.
std::string SecretIn(const std::string& text) {
  for (const std::string& s : {std::string(ImportJob::kSecretKey), std::string(ImportJob::kToken),
                              std::string(ImportJob::kAccessKey) + ":", std::string("UpToken ")}) {
    size_t at = text.find(s);
    if (at != std::string::npos) return text.substr(at > 80 ? at - 80 : 0, 200);
  }
  for (size_t at = text.find("token="); at != std::string::npos; at = text.find("token=", at + 1)) {
    char next = at + 6 < text.size() ? text[at + 6] : '&';
    if (next != '&' && next != '"' && next != ' ' && next != '\n') return text.substr(at > 80 ? at - 80 : 0, 200);
  }
  return "";
}

TEST(SecretsTest, NoSecretReachesLogsFilesOrPages) {
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < 6; ++i) objects.emplace_back("src/o" + std::to_string(i), "data-" + std::to_string(i));
  ImportJob job;
  ASSERT_EQ(job.StartStandin(objects), nullptr);
  const std::string conf = job.Conf(
      "dst/",
      std::string(R"(, "debug_level": 0, "scheduler_token": ")") + ImportJob::kToken +
          R"(", "need_check_md5": true, "enable_cache": true)",
      std::string(R"("src_type": "tovix", "src_bucket": "srcbucket", "src_prefix": "src/", "src_access_key": ")") +
          ImportJob::kAccessKey + R"(", "src_secret_key": ")" + ImportJob::kSecretKey + R"(", "tovix_uc_host": ")" +
          job.S().ports().uc + R"(", "tovix_rsf_host": ")" + job.S().ports().rsf + R"(", "src_objects_count": 6)");
  auto p = job.Run(conf, "run.log");
  ASSERT_TRUE(job.WaitRecorded(6, *p, ImportJob::kToken)) << p->Log();
  for (const auto& [key, data] : objects) EXPECT_EQ(job.S().Object("bucket", "dst/" + key), data) << key;

  std::vector<std::pair<std::string, std::string>> seen;  // where -> text
  seen.emplace_back("/progress", HttpGet(job.SchedulerUrl("/progress"), ImportJob::kToken).body);
  seen.emplace_back("/progress without the token", HttpGet(job.SchedulerUrl("/progress")).body);
  testing::HttpReply status = HttpGet(job.WebUrl("/api/v1/workerInfo"));
  EXPECT_EQ(status.status, 200) << status.body;
  seen.emplace_back("/api/v1/workerInfo", status.body);
  EXPECT_EQ(job.ResultLines()[200].size(), 6u);
  for (const auto& [name, text] : job.WorkFiles()) seen.emplace_back("work file " + name, text);
  p->Stop();
  seen.emplace_back("log", p->Log());
  ASSERT_NE(p->Log().find("DEBUG"), std::string::npos) << "the log is at debug level:\n" << p->Log();
  for (const auto& [where, text] : seen) EXPECT_EQ(SecretIn(text), "") << where;
}

}  // namespace
}  // namespace vamu
