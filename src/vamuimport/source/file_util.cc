/*
 * Wraps POSIX descriptors and turns failed calls into errors that carry the path. In a File, -1
 * means it owns nothing, which is how Close and a move leave it. A FileWriter only borrows its
 * descriptor, so the owning File must stay open while it writes.
 */
#include "vamuimport/source/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vamu::source {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

base::Result<File> File::Open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathErr("open", path, errno);
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

base::Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::PathErr("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

base::Error File::SyncAndClose() {
  base::Error err;
  if (fd_ >= 0 && ::fsync(fd_) != 0) err = base::PathErr("sync", path_, errno);
  base::Error closeErr = Close();
  return err ? err : closeErr;
}

base::Error File::Close() {
  if (fd_ < 0) return nullptr;
  // Cleared before the close, so a later Close or the destructor cannot close a number the system
  // has since given to another file.
  int fd = std::exchange(fd_, -1);
  // close(2) must not be retried after EINTR on Linux: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return base::PathErr("close", path_, errno);
  return nullptr;
}

// A short write goes on from done: if 4096 of 10000 bytes are taken, the next call offers the
// other 5904.
base::IoResult FileWriter::Write(std::span<const char> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::PathErr("write", path_, errno)};
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

}  // namespace vamu::source
