// Small file helpers of the source listers: an owned file descriptor and a Writer on it.
// One object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace vamu::source {

// An open file descriptor, closed when the object goes (errors of that late close are lost; call
// Close to see them).
class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with O_CLOEXEC added; errors are "open <path>: <reason>".
  static base::Result<File> Open(const std::string& path, int flags, int mode = 0);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The size from fstat.
  base::Result<int64_t> Size() const;
  // fsync, then close; the first error is returned.
  base::Error SyncAndClose();
  base::Error Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Writes all bytes to a file descriptor it does not own.
class FileWriter : public base::Writer {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::IoResult Write(std::span<const char> data) override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace vamu::source
