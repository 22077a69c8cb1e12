// The example configurations of examples/ load as the program loads them (comments, no unknown
// or repeated key, exact types), and the sample key file decodes line by line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "foundation/config/config.h"
#include "vamuimport/model/config.h"
#include "vamuimport/source/key_file.h"

namespace vamu {
namespace {

const std::string kDir = std::string(VAMU_SOURCE_DIR) + "/examples";

TEST(Examples, EveryConfigurationLoadsAndNamesItsRoles) {
  struct Case {
    const char* file;
    const char* srcType;  // empty for a worker
    uint32_t mode;
    bool isScheduler;
  } cases[] = {
      {"local.conf", "local", 0, false},     {"http-keyfile.conf", "http", 0, false},
      {"s3.conf", "S3", 0, false},           {"oss.conf", "oss", 0, false},
      {"same-platform.conf", "tovix", 0, false}, {"scheduler.conf", "S3", 1, true},
      {"worker-1.conf", "", 1, false},       {"worker-2.conf", "", 1, false},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    model::Config conf;
    base::Error err = config::LoadExWithoutDecrypt(conf, kDir + "/" + c.file);
    ASSERT_EQ(err, nullptr) << c.file << ": " << base::ErrText(err);
    EXPECT_EQ(conf.src.src_type, c.srcType) << c.file;
    EXPECT_EQ(conf.mode, c.mode) << c.file;
    EXPECT_EQ(conf.is_scheduler, c.isScheduler) << c.file;
    if (*c.srcType) {
      EXPECT_FALSE(conf.dst_bucket.empty() || conf.work_dirs.empty()) << c.file;
      EXPECT_TRUE(model::IsSupportedSrcType(conf.src.src_type)) << c.file;
    } else {
      EXPECT_FALSE(conf.scheduler_addr.empty()) << c.file;
    }
    ++seen;
  }
  // A new example gets a row above.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(kDir)) files += e.path().extension() == ".conf";
  EXPECT_EQ(files, seen);
}

TEST(Examples, SampleKeyFileDecodes) {
  std::ifstream in(kDir + "/keys.jsonl");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    auto t = source::parseOneLine(line + "\n");
    ASSERT_EQ(t.err, nullptr) << line;
    EXPECT_FALSE(t.value.result.key.empty()) << line;
    ++n;
  }
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace vamu
