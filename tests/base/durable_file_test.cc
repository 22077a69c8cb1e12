/*
 * Checks writing a file by way of a temporary, appending to a log-like file, and the small path
 * helpers. Each file test works in a fresh directory that TearDown removes, and reads results back
 * through a plain stream, independent of the code under test.
 */
#include "base/durable_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vamu::base {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/durable-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DurableFileTest, WriteReplacesWholeAndLeavesNoTemporary) {
  std::string path = JoinPath(dir_, "p");
  ASSERT_EQ(WriteFileDurably(path, path + ".tmp", "first, longer content"), nullptr);
  // The second text is shorter than the first, so bytes left over from an overwrite in place would
  // show up.
  ASSERT_EQ(WriteFileDurably(path, path + ".tmp", "second"), nullptr);
  EXPECT_EQ(Slurp(path), "second");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(DurableFileTest, FailureNamesThePathAndKeepsTheOldFile) {
  std::string path = JoinPath(dir_, "p");
  ASSERT_EQ(WriteFileDurably(path, path + ".tmp", "old"), nullptr);
  // The parent directory does not exist, so the failure comes at the temporary file, and the error
  // names that path.
  std::string missing = JoinPath(dir_, "no/such/dir/p");
  Error err = WriteFileDurably(missing, missing + ".tmp", "x");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->text().find("no/such/dir/p.tmp"), std::string::npos) << err->text();
  EXPECT_EQ(Slurp(path), "old");
}

TEST_F(DurableFileTest, AppendFileAppendsAndNeverTruncates) {
  std::string path = JoinPath(dir_, "r");
  {
    // The inner scope destroys f before the file is opened again, so the second Open meets a file
    // that already has content.
    auto [f, err] = AppendFile::Open(path);
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(f.Write("a\n"), nullptr);
    ASSERT_EQ(f.Write("b\n"), nullptr);
    ASSERT_EQ(f.Sync(), nullptr);
  }
  auto [g, err] = AppendFile::Open(path);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(g.Write("c\n"), nullptr);
  ASSERT_EQ(g.Close(), nullptr);
  EXPECT_EQ(Slurp(path), "a\nb\nc\n");
  // A write after Close reports an error.
  EXPECT_NE(g.Write("d"), nullptr);
}

TEST(PathTest, JoinAndDir) {
  // One slash joins the parts whether or not the first already ends in one, and an empty first
  // part adds none.
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(DirOf("/x/y/z"), "/x/y");
  // The root keeps its slash, and a bare name gives "." so that the result can always be opened as
  // a directory.
  EXPECT_EQ(DirOf("/z"), "/");
  EXPECT_EQ(DirOf("z"), ".");
}

}  // namespace
}  // namespace vamu::base
