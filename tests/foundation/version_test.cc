// Runs the built program in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process_run.h"

namespace {

namespace fs = std::filesystem;

using vamu::testing::ProcessRun;

ProcessRun RunIn(const fs::path& dir, const std::string& args) { return vamu::testing::RunIn(dir.string(), args); }

// A file that cannot be opened yields an empty string, so a missing file fails the comparisons
// with expected text.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class VersionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("vamu-version-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(VersionTest, VersionCommand) {
  for (const char* arg : {"version", "-version", "--version"}) {
    ProcessRun r = RunIn(dir_, arg);
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "version: vamuimport version v2.2.0-084775a\n") << arg;
  }
  // The version command must only print and leave no file behind.
  EXPECT_FALSE(fs::exists(dir_ / ".version"));
}

TEST_F(VersionTest, OtherArgumentsWriteVersionFile) {
  // Matching depends on case and position: "--Version" and a "version" after other arguments both
  // count as ordinary runs.
  for (const char* args : {"", "--Version", "-f x.conf version"}) {
    // Without this, a file from the previous round could satisfy the checks.
    fs::remove(dir_ / ".version");
    ProcessRun r = RunIn(dir_, args);
    EXPECT_EQ(r.out.find("version:"), std::string::npos) << args;
    EXPECT_EQ(Slurp(dir_ / ".version"), "vamuimport version v2.2.0-084775a") << args;
    // The owner may read and write, and nobody else has access (0600).
    EXPECT_EQ(fs::status(dir_ / ".version").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(VersionTest, PlantedLinkIsNotFollowed) {
  std::ofstream(dir_ / "victim") << "keep me";
  // A plain write to .version would go through this link and replace the victim's text.
  fs::create_symlink(dir_ / "victim", dir_ / ".version");
  RunIn(dir_, "");
  EXPECT_EQ(Slurp(dir_ / "victim"), "keep me");
}

}  // namespace
