// Which local files a worker opens: a table of paths inside and around a source directory
// (links in and out of it, "..", /proc, a FIFO, a directory) and workers that are not local
// sources at all.

#include "vamuimport/worker/local_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vamuimport/source/source_test_util.h"

namespace vamu::worker {
namespace {

using source::testing::TempDir;

model::Src LocalSrc(const std::string& prefix) {
  model::Src s;
  s.src_type = "local";
  s.src_prefix = prefix;
  return s;
}

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Write("src/sub/f", "twelve bytes");
    outside_ = dir_.Write("outside/secret", "secret");
    ASSERT_EQ(::symlink(file_.c_str(), dir_.path("src/link-in").c_str()), 0);
    ASSERT_EQ(::symlink("sub/f", dir_.path("src/link-relative").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), dir_.path("src/link-out").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.path("outside").c_str(), dir_.path("src/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.path("src/missing").c_str(), dir_.path("src/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir_.path("src/fifo").c_str(), 0600), 0);
    // The source directory named through a link of its own.
    ASSERT_EQ(::symlink(dir_.path("src").c_str(), dir_.path("src-link").c_str()), 0);
  }

  TempDir dir_;
  std::string file_, outside_;
};

TEST_F(LocalFileTest, OpensOnlyRegularFilesBelowTheSourceDirectory) {
  const std::string root = dir_.path("src/");
  struct Case {
    std::string name, path, prefix;
    std::string err;  // the start of the error text; empty: opened, 12 bytes
  };
  const std::string outsideText = ": not below the source directory " + root;
  const std::vector<Case> cases = {
      {"file", root + "sub/f", root, ""},
      {"dot-dot staying inside", root + "sub/../sub/f", root, ""},
      {"link to a file inside", root + "link-in", root, ""},
      {"relative link inside", root + "link-relative", root, ""},
      {"source directory given through a link", dir_.path("src-link/sub/f"), dir_.path("src-link/"), ""},
      {"link to a file outside", root + "link-out", root, "open " + root + "link-out" + outsideText},
      {"dot-dot leading out", root + "../outside/secret", root, "open " + root + "../outside/secret" + outsideText},
      {"absolute path outside", outside_, root, "open " + outside_ + outsideText},
      {"system file", "/etc/passwd", root, "open /etc/passwd" + outsideText},
      {"linked directory leading out", root + "sub/up/secret", root, "open " + root + "sub/up/secret" + outsideText},
      {"proc file", "/proc/self/environ", root, "open /proc/self/environ" + outsideText},
      {"proc link to a file inside", "/proc/self/root" + file_, root, ""},
      {"fifo", root + "fifo", root, "open " + root + "fifo: not a regular file"},
      {"directory", root + "sub", root, "open " + root + "sub: not a regular file"},
      {"missing", root + "none", root, "open " + root + "none: "},
      {"dangling link", root + "dangling", root, "open " + root + "dangling: "},
      {"missing source directory", file_, dir_.path("gone/"), "resolve source directory " + dir_.path("gone/")},
  };
  for (const Case& c : cases) {
    LocalOpen got = OpenLocalFile(c.path, LocalSrc(c.prefix));
    if (c.err.empty()) {
      ASSERT_EQ(got.err, nullptr) << c.name << ": " << base::ErrText(got.err);
      ASSERT_NE(got.file, nullptr) << c.name;
      EXPECT_EQ(got.size, 12) << c.name;
    } else {
      ASSERT_NE(got.err, nullptr) << c.name;
      EXPECT_EQ(got.file, nullptr) << c.name;
      EXPECT_TRUE(base::ErrText(got.err).starts_with(c.err)) << c.name << ": " << base::ErrText(got.err);
    }
  }
  // The refusal tells a user of a key file what to change.
  LocalOpen out = OpenLocalFile(outside_, LocalSrc(root));
  EXPECT_NE(base::ErrText(out.err).find("set src_prefix to a directory that holds them all"), std::string::npos);
}

// A file whose resolved path merely starts with the source directory's name is outside it.
TEST_F(LocalFileTest, PrefixIsAWholeDirectory) {
  dir_.Write("src2/f", "twelve bytes");
  LocalOpen got = OpenLocalFile(dir_.path("src2/f"), LocalSrc(dir_.path("src")));
  EXPECT_TRUE(base::ErrText(got.err).find("not below the source directory") != std::string::npos)
      << base::ErrText(got.err);
}

// The opened file's place, as the kernel names its descriptor, decides last: a file whose place
// cannot be read is refused, like one that has moved out of the source directory since its check.
TEST_F(LocalFileTest, TheOpenedFilesPlaceMustBeReadAndBelowTheSourceDirectory) {
  const std::string root = dir_.path("src/");
  LocalOpen got = OpenLocalFile(file_, LocalSrc(root), [](int) -> base::Result<std::string> {
    return base::PathErr("readlink", "/proc/self/fd/9", ENOENT);
  });
  EXPECT_EQ(got.file, nullptr);
  EXPECT_FALSE(got.statFailed);
  EXPECT_EQ(base::ErrText(got.err), "open " + file_ +
                                        ": cannot check that the opened file lies below the source directory "
                                        "(readlink /proc/self/fd/9: no such file or directory)");
  got = OpenLocalFile(file_, LocalSrc(root), [](int) -> base::Result<std::string> { return std::string("/elsewhere/f"); });
  EXPECT_EQ(got.file, nullptr);
  EXPECT_NE(base::ErrText(got.err).find(": not below the source directory"), std::string::npos) << base::ErrText(got.err);
  // The kernel's own answer: the file where it was checked.
  got = OpenLocalFile(file_, LocalSrc(root), &DescriptorPath);
  ASSERT_EQ(got.err, nullptr) << base::ErrText(got.err);
  EXPECT_NE(got.file, nullptr);
  EXPECT_EQ(got.size, 12);
}

// Only a worker that is itself a local source reads local files, whatever the scheduler sends.
TEST_F(LocalFileTest, WorkersOfOtherSourcesReadNoLocalFile) {
  for (const std::string type : {"", "http", "S3", "oss", "tovix"}) {
    model::Src s = LocalSrc(dir_.path("src/"));
    s.src_type = type;
    LocalOpen got = OpenLocalFile(file_, s);
    EXPECT_EQ(got.file, nullptr) << type;
    EXPECT_EQ(base::ErrText(got.err), "local_path " + file_ +
                                          " refused: this worker reads local files only with src_type local (its "
                                          "src_type is \"" + type + "\")");
  }
  LocalOpen got = OpenLocalFile(file_, LocalSrc(""));
  EXPECT_EQ(base::ErrText(got.err), "local_path " + file_ + " refused: this worker has no src_prefix");
}

}  // namespace
}  // namespace vamu::worker
