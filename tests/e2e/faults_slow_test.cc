// Whole imports from a same-platform bucket while the stand-in answers some listing and upload
// requests with 503 or resets the connection: the job completes, every object is stored byte for
// byte, and every task is accounted for in the result files with a success line.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/import_job.h"

namespace vamu {
namespace {

using testing::ImportJob;

TEST(ImportFaultsTest, ServiceErrorsAndResetsOnListingAndUploadAreRetried) {
  const int kObjects = 40;
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < kObjects; ++i) objects.emplace_back("src/o" + std::to_string(i), "bytes of " + std::to_string(i));
  ImportJob job;
  ASSERT_EQ(job.StartStandin(objects), nullptr);
  // Rules are taken in order; each spent one drops out, so faults and good replies interleave.
  ASSERT_TRUE(job.S().AddFault(R"([{"route":"list","count":2,"status":503},{"route":"list","count":1,"reset":true},
      {"listener":"up","count":4,"status":503},{"listener":"up","count":2,"reset":true},
      {"listener":"up","count":2,"status":503,"after":true},{"listener":"up","count":2,"reset":true,"after":true}])"));
  const std::string conf = job.Conf(
      "f/", R"(, "src_objects_count": 40)",
      std::string(R"("src_type": "tovix", "src_bucket": "srcbucket", "src_prefix": "src/", "src_access_key": ")") +
          ImportJob::kAccessKey + R"(", "src_secret_key": ")" + ImportJob::kSecretKey + R"(", "tovix_uc_host": ")" +
          job.S().ports().uc + R"(", "tovix_rsf_host": ")" + job.S().ports().rsf + "\"");
  auto p = job.Run(conf, "run.log");

  const std::map<std::string, int> successes = job.WaitForSuccesses(kObjects, *p, std::chrono::seconds(180));
  ASSERT_EQ(successes.size(), static_cast<size_t>(kObjects)) << p->Log();
  for (const auto& [key, data] : objects) EXPECT_EQ(job.S().Object("bucket", "f/" + key), data) << key;
  for (const auto& [key, n] : successes) EXPECT_EQ(n, 1) << key;
  // A try that failed on the way is retried, never written down as a final failure.
  for (const auto& [code, lines] : job.ResultLines()) EXPECT_EQ(code, 200) << lines.front();
  // The faults were met: the log of the stand-in shows each kind.
  const std::string log = job.S().Log();
  EXPECT_NE(log.find(R"("route":"list")"), std::string::npos);
  EXPECT_NE(log.find("reset"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("503"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
}  // namespace vamu
