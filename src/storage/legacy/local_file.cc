/*
 * Gives the uploads a read-only file whose size is taken once, at opening. Open hands out a
 * shared_ptr whose object owns the descriptor. Read and Rewind work on the descriptor's own
 * position, while ReadAt gives pread an offset and leaves that position alone. After Close, fd_ is
 * -1 and reads fail with EBADF.
 */
#include "storage/legacy/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vamu::vamucli {

base::Result<std::shared_ptr<LocalFile>> LocalFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the reason is kept first.
    const int e = errno;
    ::close(fd);
    return base::PathErr("stat", path, e);
  }
  return std::shared_ptr<LocalFile>(new LocalFile(fd, path, st.st_size));
}

// Covers callers that return early without closing; after an explicit Close this does nothing.
LocalFile::~LocalFile() { Close(); }

base::IoResult LocalFile::Read(std::span<char> buf) {
  if (fd_ < 0) return {0, base::PathErr("read", path_, EBADF)};
  if (buf.empty()) return {0, nullptr};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, base::PathErr("read", path_, errno)};
    if (n == 0) return {0, base::ErrEOF()};
    return {static_cast<size_t>(n), nullptr};
  }
}

base::IoResult LocalFile::ReadAt(std::span<char> buf, int64_t off) {
  if (fd_ < 0) return {0, base::PathErr("read", path_, EBADF)};
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::PathErr("read", path_, errno)};
    // The bytes gathered before the end are still reported in done, so a short count comes with
    // ErrEOF().
    if (n == 0) return {done, base::ErrEOF()};
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

base::Error LocalFile::Close() {
  if (fd_ < 0) return nullptr;
  const int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? nullptr : base::PathErr("close", path_, errno);
}

base::Error LocalFile::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return base::PathErr("seek", path_, errno);
  return nullptr;
}

}  // namespace vamu::vamucli
