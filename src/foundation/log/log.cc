/*
 * Builds one log line in a buffer kept by the logger and hands it to a writer, which for Std is a
 * file descriptor on standard error. Output drops lines below the level before it takes the lock;
 * the rest are counted, put together and written under that lock, so threads that share a logger
 * cannot mix their lines.
 */
#include "foundation/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace vamu::log {

namespace {
constexpr std::string_view kLevels[] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

// Digits come out lowest first and are added in reverse; zeros fill up to width, so 7 with width 2
// gives "07". v must not be negative.
void Pad(std::string& b, long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) b += tmp[--n];
}

}  // namespace

std::string_view ShortFileName(std::string_view file, int flag) {
  if (flag & Lshortfile) {
    if (flag & Lmodule) {
      auto p = file.rfind("/src/");
      // Keeps the path after the last "/src/": "/a/src/b/c.cc" becomes "b/c.cc".
      if (p != std::string_view::npos) return file.substr(p + 5);
    } else {
      auto p = file.rfind('/');
      if (p != std::string_view::npos) return file.substr(p + 1);
    }
  }
  return file;
}

std::string_view LevelWord(int lvl) {
  if (lvl < 0 || lvl > 5) return "[?]";
  return kLevels[lvl];
}

base::IoResult FdWriter::Write(std::span<const char> data) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the loop goes on from done.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::Errno(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

Logger::Logger(base::Writer* out, std::string prefix, int flag)
    : prefix_(std::move(prefix)), flag_(flag), out_(out) {}

void Logger::SetOutputLevel(int lvl) {
  std::lock_guard g(mu_);
  level_.store(lvl);
}

void Logger::SetOutput(base::Writer* out) {
  std::lock_guard g(mu_);
  out_ = out;
}

base::Error Logger::Output(std::string_view reqId, int lvl, const base::SourceLocation& loc,
                           std::string_view s) {
  // Lines that end or abort the process are written whatever the level, so the process never
  // ends without saying why.
  if (lvl < level_.load(std::memory_order_relaxed) && lvl < Lpanic) return nullptr;
  // lvl indexes levelStats_ and kLevels, both of six entries, so a level such as 9 is counted and
  // shown as an error.
  if (lvl < 0 || lvl > 5) lvl = Lerror;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // Before 1970 the remainder is negative; adding one second brings it back into 0 to 999999.
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);

  std::lock_guard g(mu_);
  levelStats_[lvl].fetch_add(1);
  std::string& b = buf_;
  b.clear();
  b += prefix_;
  if (flag_ & Ldate) {
    Pad(b, tm.tm_year + 1900, 4);
    b += '/';
    Pad(b, tm.tm_mon + 1, 2);
    b += '/';
    Pad(b, tm.tm_mday, 2);
    b += ' ';
  }
  if (flag_ & (Ltime | Lmicroseconds)) {
    Pad(b, tm.tm_hour, 2);
    b += ':';
    Pad(b, tm.tm_min, 2);
    b += ':';
    Pad(b, tm.tm_sec, 2);
    if (flag_ & Lmicroseconds) {
      b += '.';
      Pad(b, static_cast<long>(micros), 6);
    }
    b += ' ';
  }
  if (!reqId.empty()) {
    b += '[';
    b += reqId;
    b += ']';
  }
  if (flag_ & Llevel) b += kLevels[lvl];
  if (flag_ & (Lshortfile | Llongfile)) {
    const char* f = loc.file_name();
    std::string_view file = (f && *f) ? std::string_view(f) : std::string_view("???");
    b += ' ';
    b += ShortFileName(file, flag_);
    b += ':';
    b += std::to_string(loc.line());
    b += ": ";
  }
  b += s;
  if (s.empty() || s.back() != '\n') b += '\n';
  if (!out_) return nullptr;
  return out_->Write(std::span<const char>(b.data(), b.size())).err;
}

Logger& Std() {
  // Neither object is deleted, so logging still works while other statics are being destroyed.
  static FdWriter* err = new FdWriter(2);
  static Logger* std = new Logger(err, "", Ldefault);  // lives for the whole process
  return *std;
}

void Exit1() {
  // _exit runs no exit handlers and flushes no C streams, so buffered output would be lost without
  // this.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace vamu::log
