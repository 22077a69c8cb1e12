// Helpers of the source tests: a temporary directory, file writing, draining a task queue,
// waiting for a listing thread, and a capture of the process log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "foundation/log/log.h"
#include "vamuimport/model/config.h"
#include "vamuimport/source/source.h"

namespace vamu::source::testing {

// A directory made for one test and removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vamu-source-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // The directory with a trailing "/".
  std::string root() const { return path_ + "/"; }
  std::string path(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file below the directory, making its parent directories.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  std::string Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }

 private:
  std::string path_;
};

// Makes a chain of directories below dir/rel whose full path grows past the system's limit, and
// returns the path below dir of its first entry, which no one can examine ("file name too long").
// The chain is removed with "rm -rf", which the directory's own clean-up cannot do.
inline std::string MakeTooDeepChain(const TempDir& dir, const std::string& rel) {
  int fd = ::open(dir.Mkdir(rel).c_str(), O_RDONLY | O_DIRECTORY);
  const std::string part(250, 'd');
  std::string deepest = rel;
  while (fd >= 0 && dir.path(deepest).size() < PATH_MAX) {
    if (::mkdirat(fd, part.c_str(), 0755) != 0) break;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    deepest += "/" + part;
  }
  if (fd < 0 || dir.path(deepest).size() < PATH_MAX) ADD_FAILURE() << "no chain past the path limit below " << rel;
  if (fd >= 0) ::close(fd);
  return deepest;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pops up to n tasks (all of them by default), stopping early when the queue is closed and empty.
inline std::vector<model::TaskInfo> PopN(TaskQueue& q, size_t n = SIZE_MAX) {
  std::vector<model::TaskInfo> out;
  model::TaskInfo t;
  while (out.size() < n && q.Pop(base::Context(), &t) == TaskQueue::PopStatus::kItem) out.push_back(t);
  return out;
}

// Waits (a few seconds at most) until cond holds; a listing thread runs on its own.
// Polls cond for up to 30 s of real time: generous, since a loaded machine can hold a thread
// (an fsync, a scheduling delay) for seconds; a passing test never waits that long.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

// Waits until a thread sleeps on the clock (a listing parked between passes or pages).
inline void WaitForSleeper(base::FakeClock& clock) {
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
}

// The settings of an S3 source of the bucket "bucket-one" at endpoint, path style.
inline model::Src S3Src(const std::string& endpoint, const std::string& ak = "AK", const std::string& sk = "SECRET-KEY") {
  model::Src src;
  src.src_type = "S3";
  src.src_bucket = "bucket-one";
  src.src_endpoint = endpoint;
  src.src_access_key = ak;
  src.src_secret_key = sk;
  src.src_s3_region = "us-east-1";
  src.s3_force_path_style = true;
  src.src_objects_count = 1;
  return src;
}

// 1029 keys, in byte order, that list over two pages of 1000 with the first page ending on a key
// of white space alone: every ten-character mix of blanks and tabs, a newline, a carriage return,
// a control character, and leading and trailing blanks. No key is a prefix of another, so s3rver
// (which lists its files, each key with a suffix, in name order) keeps byte order too.
inline std::vector<std::string> WhiteSpaceKeys() {
  std::vector<std::string> keys{"\n", "a\rb", "\x01" "ctl", "  lead", "trail  "};
  for (int bits = 0; bits < 1024; ++bits) {
    std::string k;
    for (int i = 9; i >= 0; --i) k += (bits >> i & 1) ? ' ' : '\t';
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// True when s is made of white space alone.
inline bool OnlyWhiteSpace(const std::string& s) {
  return !s.empty() && s.find_first_not_of(" \t\n\r") == std::string::npos;
}

// Sends the process log into a string while it lives.
class LogCapture : public base::Writer {
 public:
  LogCapture() { log::Std().SetOutput(this); }
  ~LogCapture() override {
    static log::FdWriter stderrWriter(2);
    log::Std().SetOutput(&stderrWriter);
  }
  base::IoResult Write(std::span<const char> data) override {
    std::lock_guard g(mu_);
    text_.append(data.data(), data.size());
    return {data.size(), nullptr};
  }
  std::string text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace vamu::source::testing
