// Sources, a scratch directory and polling shared by the stream-machinery tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vamu::streamtest {

// A fresh directory, removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vamu-stream-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// A sequential source over a string, handing out at most `piece` bytes a read, failing with
// `fail` after `failAt` bytes when set, and (optionally) blocking before its first byte until
// Release is called.
class StringSource : public base::Reader {
 public:
  explicit StringSource(std::string data, size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
  base::IoResult Read(std::span<char> p) override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !held_; });
    }
    if (fail_ && pos_ >= failAt_) return {0, fail_};
    size_t end = data_.size();
    if (fail_) end = std::min(end, failAt_);
    size_t n = std::min({p.size(), piece_, end - pos_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    reads_++;
    if (n == 0) return {0, base::ErrEOF()};
    return {n, nullptr};
  }
  void FailAt(size_t at, base::Error e) {
    failAt_ = at;
    fail_ = std::move(e);
  }
  void Hold() { held_ = true; }
  void Release() {
    std::lock_guard g(mu_);
    held_ = false;
    cv_.notify_all();
  }
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  int reads_ = 0;
  size_t failAt_ = 0;
  base::Error fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Random access to a string; safe from any thread.
class StringAt : public base::ReaderAt {
 public:
  explicit StringAt(const std::string& data) : data_(data) {}
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    if (off >= static_cast<int64_t>(data_.size())) return {0, p.empty() ? nullptr : base::ErrEOF()};
    size_t n = std::min(p.size(), data_.size() - static_cast<size_t>(off));
    std::memcpy(p.data(), data_.data() + off, n);
    return {n, n < p.size() ? base::ErrEOF() : nullptr};
  }

 private:
  const std::string& data_;
};

// Polls cond until it holds or a generous limit passes; the result says which.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::span<char> Span(std::string& s) { return {s.data(), s.size()}; }

}  // namespace vamu::streamtest
