// Which local files an import reads, with the real program: an HTTP key file whose lines name
// files of the worker's host, a local key file and a local tree holding paths that lead out of
// src_prefix (links, "..", /proc) or to a FIFO, beside the files and links that import as usual,
// and a worker that is not a local source. Nothing from outside src_prefix may reach the bucket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/http/test_server.h"
#include "e2e_fixture.h"

namespace vamu::e2e {
namespace {

// The "error" of the result line of key.
std::string ErrorOf(const Job& job, const std::string& key) {
  for (const auto& [name, text] : job.WorkFiles()) {
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      auto line = base::json::Parse(text.substr(pos, end - pos));
      pos = end + 1;
      if (line.err) continue;
      const auto* k = line.value.Find("key");
      const auto* e = line.value.Find("error");
      if (k && k->s == key) return e ? e->s : "";
    }
  }
  return "";
}

std::string Line(const std::string& key, const std::string& localPath, int64_t size) {
  return "{\"key\":" + Q(key) + ",\"local_path\":" + Q(localPath) + ",\"size\":" + std::to_string(size) + "}\n";
}

// A file of the worker's host named in an HTTP key file is not read: the line is fetched from
// src_endpoint like any line without a download URL (here answered 404, so 700).
TEST(LocalFiles, HttpKeyFileLinesReadNoLocalFile) {
  base::http::testing::TestServer files;
  (void)files.mux->HandleFunc("/files/", [](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.url.path != "/files/ok") {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Length", "4");
    w.WriteString("fine");
  });
  Job job;
  const std::string secret = job.dir().Write("private/secret", "private bytes");
  const auto passwdSize = static_cast<int64_t>(std::filesystem::file_size("/etc/passwd"));
  const std::string keys = "{\"key\":\"ok\",\"download_url\":" + Q(files.base + "/files/ok") + "}\n" +
                           Line("passwd", "/etc/passwd", passwdSize) + Line("secret", secret, 13);
  job.StartScheduler({{"src_type", Q("http")},
                      {"key_file", Q(job.dir().Write("keys.jsonl", keys))},
                      {"src_endpoint", Q(files.base + "/files")}});
  job.StartWorkers(1);
  ASSERT_TRUE(job.WaitFinished(3)) << job.Logs();
  EXPECT_EQ(job.standin().Object("bucket", "ok"), "fine");
  EXPECT_EQ(job.standin().Object("bucket", "passwd"), std::nullopt);
  EXPECT_EQ(job.standin().Object("bucket", "secret"), std::nullopt);
  auto codes = CodesByKey(job);
  EXPECT_EQ(codes["ok"], 200);
  EXPECT_EQ(codes["passwd"], 700);
  EXPECT_EQ(codes["secret"], 700);
  EXPECT_EQ(ErrorOf(job, "secret"), "unexpect code 404");
}

// A local tree and a local key file: files and links inside src_prefix import; paths that lead
// out, /proc files and a FIFO end with 700, and the workers go on.
class LocalSourcePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = job_.dir().Write("src/a", "inside bytes");
    outside_ = job_.dir().Write("outside/secret", "outside bytes");
    ASSERT_EQ(::symlink(file_.c_str(), job_.dir().path("src/link-in").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), job_.dir().path("src/link-out").c_str()), 0);
    ASSERT_EQ(::symlink(job_.dir().path("outside").c_str(), job_.dir().path("src/up").c_str()), 0);
    ASSERT_EQ(::mkfifo(job_.dir().path("src/fifo").c_str(), 0600), 0);
  }
  Members Local() {
    return {{"src_type", Q("local")}, {"src_prefix", Q(job_.dir().path("src/"))}};
  }

  Job job_;
  std::string file_, outside_;
};

TEST_F(LocalSourcePaths, KeyFileWithSeparateWorkers) {
  const std::string src = job_.dir().path("src/");
  const std::string keys = Line("a", file_, 12) + Line("link-in", src + "link-in", 12) +
                           Line("dotdot", src + "../outside/secret", 13) + Line("absolute", outside_, 13) +
                           Line("updir", src + "up/secret", 13) + Line("link-out", src + "link-out", 13) +
                           Line("proc", "/proc/self/environ", 0) + Line("fifo", src + "fifo", 0);
  Members sched = Local();
  sched["key_file"] = Q(job_.dir().Write("keys.jsonl", keys));
  job_.StartScheduler(sched);
  job_.StartWorkers(2, Local());
  ASSERT_TRUE(job_.WaitFinished(8)) << job_.Logs();
  EXPECT_EQ(job_.standin().Object("bucket", "a"), "inside bytes");
  EXPECT_EQ(job_.standin().Object("bucket", "link-in"), "inside bytes");
  auto codes = CodesByKey(job_);
  EXPECT_EQ(codes["a"], 200);
  EXPECT_EQ(codes["link-in"], 200);
  for (const char* key : {"dotdot", "absolute", "updir", "link-out", "proc", "fifo"}) {
    EXPECT_EQ(codes[key], 700) << key << "\n" << job_.Logs();
    EXPECT_EQ(job_.standin().Object("bucket", key), std::nullopt) << key;
  }
  EXPECT_NE(ErrorOf(job_, "dotdot").find("not below the source directory " + src), std::string::npos)
      << ErrorOf(job_, "dotdot");
  EXPECT_NE(ErrorOf(job_, "fifo").find("not a regular file"), std::string::npos) << ErrorOf(job_, "fifo");
}

TEST_F(LocalSourcePaths, WalkedTreeInOneProcess) {
  Members both = Local();
  both["src_objects_count"] = "6";
  job_.StartBoth(both);
  // a, fifo, link-in, link-out, up: five entries of the walk.
  ASSERT_TRUE(job_.WaitFinished(5)) << job_.Logs();
  EXPECT_EQ(job_.standin().Object("bucket", "a"), "inside bytes");
  EXPECT_EQ(job_.standin().Object("bucket", "link-in"), "inside bytes");
  auto codes = CodesByKey(job_);
  for (const char* key : {"fifo", "link-out", "up"}) {
    EXPECT_EQ(codes[key], 700) << key << "\n" << job_.Logs();
    EXPECT_EQ(job_.standin().Object("bucket", key), std::nullopt) << key;
  }
}

// A walked tree holding what the walk cannot take: a directory it cannot read (shut to an
// ordinary user; a test run as root reads it), an entry no one can examine (its full path is
// longer than the system allows) and two names that are not UTF-8, which would read alike. Each
// ends as a failure line naming its path, with the reason; every other file is imported.
TEST(LocalFiles, WhatTheWalkCannotTakeEndsAsFailureLines) {
  Job job;
  const std::string src = job.dir().path("src/");
  job.dir().Write("src/a.txt", "alpha");
  job.dir().Write("src/closed/in.txt", "inside");
  job.dir().Write("src/y4\xff\xfe", "one");
  job.dir().Write("src/y4\xfe\xff", "two");
  job.dir().Write("src/z.txt", "zed");
  const std::string deepest = source::testing::MakeTooDeepChain(job.dir(), "src/deep").substr(4);  // below src
  ASSERT_EQ(::chmod((src + "closed").c_str(), 0), 0);
  const bool root = ::geteuid() == 0;

  job.StartBoth({{"src_type", Q("local")}, {"src_prefix", Q(src)}, {"src_objects_count", "6"}});
  ASSERT_TRUE(job.WaitFinished(6)) << job.Logs();
  EXPECT_EQ(job.standin().Object("bucket", "a.txt"), "alpha");
  EXPECT_EQ(job.standin().Object("bucket", "z.txt"), "zed");
  auto codes = CodesByKey(job);
  if (root) {
    EXPECT_EQ(job.standin().Object("bucket", "closed/in.txt"), "inside");
  } else {
    EXPECT_EQ(codes["closed"], 700) << job.Logs();
    EXPECT_EQ(ErrorOf(job, "closed"), "open " + src + "closed: permission denied");
  }
  EXPECT_EQ(codes[deepest], 700) << job.Logs();
  // The error names the path, cut as a report's error text is cut.
  const std::string deepError = ErrorOf(job, deepest);
  EXPECT_TRUE(deepError.starts_with("lstat " + src + "deep/ddd")) << deepError;
  EXPECT_LE(deepError.size(), 4096u);
  for (const char* key : {"y4\\xff\\xfe", "y4\\xfe\\xff"}) {
    EXPECT_EQ(codes[key], 400) << key << "\n" << job.Logs();
    EXPECT_EQ(ErrorOf(job, key), "file name is not valid UTF-8") << key;
  }
  ASSERT_EQ(::chmod((src + "closed").c_str(), 0755), 0);
  ASSERT_EQ(std::system(("rm -rf " + src + "deep").c_str()), 0);
}

// A worker that is not a local source refuses every local file, naming the reason.
TEST_F(LocalSourcePaths, WorkerOfAnotherSourceReadsNoLocalFile) {
  Members sched = Local();
  sched["key_file"] = Q(job_.dir().Write("keys.jsonl", Line("a", file_, 12)));
  job_.StartScheduler(sched);
  job_.StartWorkers(1);
  ASSERT_TRUE(job_.WaitFinished(1)) << job_.Logs();
  EXPECT_EQ(CodesByKey(job_)["a"], 700);
  EXPECT_EQ(job_.standin().Object("bucket", "a"), std::nullopt);
  EXPECT_NE(ErrorOf(job_, "a").find("reads local files only with src_type local"), std::string::npos)
      << ErrorOf(job_, "a");
}

}  // namespace
}  // namespace vamu::e2e
