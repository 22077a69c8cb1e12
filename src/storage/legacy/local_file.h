// A local file opened for reading, sequentially and at offsets, for the uploads of local files.
// One thread at a time for sequential reads; ReadAt may be called from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace vamu::vamucli {

class LocalFile : public base::ReadCloser, public base::ReaderAt {
 public:
  // The open file and its size, or the error of opening it or reading its status.
  static base::Result<std::shared_ptr<LocalFile>> Open(const std::string& path);
  ~LocalFile() override;
  base::IoResult Read(std::span<char> buf) override;
  base::IoResult ReadAt(std::span<char> buf, int64_t off) override;
  base::Error Close() override;
  // Moves the sequential read position back to the start.
  base::Error Rewind();
  int64_t size() const { return size_; }

 private:
  LocalFile(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_;
  std::string path_;
  int64_t size_;
};

}  // namespace vamu::vamucli
