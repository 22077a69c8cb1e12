/*
 * Writes and flushes files with raw POSIX calls. WriteFileDurably goes through WriteAll, Fsync,
 * close and rename in that order and ends with SyncDir on the parent that DirOf finds; a failure
 * returns before the rename, so path keeps its old content. AppendFile owns one descriptor, with
 * fd_ at -1 when it has none, and uses the same WriteAll and Fsync.
 */
#include "base/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vamu::base {

namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", path, errno);
    }
    // write may take fewer bytes than asked: of 10 bytes with 4 taken, the next call gets the last
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

Error Fsync(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return PathErr("sync", path, errno);
  }
  return nullptr;
}

}  // namespace

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0, where substr would give an empty name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", dir, errno);
  Error err = Fsync(fd, dir);
  ::close(fd);
  return err;
}

Error WriteFileDurably(const std::string& path, const std::string& tmpPath, std::string_view content, mode_t mode) {
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathErr("open", tmpPath, errno);
  Error err = WriteAll(fd, content, tmpPath);
  if (!err) err = Fsync(fd, tmpPath);
  // The descriptor is closed after a failed write or flush too, and the earlier error wins over
  // one from close.
  if (::close(fd) != 0 && !err) err = PathErr("close", tmpPath, errno);
  if (err) return err;
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return PathErr("rename", tmpPath, errno);
  return SyncDir(DirOf(path));
}

AppendFile::~AppendFile() { Close(); }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // Ownership moves with the number; otherwise both objects would close the same descriptor.
    o.fd_ = -1;
  }
  return *this;
}

Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  // Opening without O_CREAT first tells whether the file was missing, and so whether the directory
  // needs a flush.
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    created = fd >= 0;
  }
  if (fd < 0) return Error(PathErr("open", path, errno));
  AppendFile f;
  f.fd_ = fd;
  f.path_ = path;
  if (created) {
    if (Error err = SyncDir(DirOf(path))) return err;
  }
  return f;
}

Error AppendFile::Write(std::string_view data) {
  if (fd_ < 0) return PathErr("write", path_, EBADF);
  return WriteAll(fd_, data, path_);
}

Error AppendFile::Sync() {
  if (fd_ < 0) return PathErr("sync", path_, EBADF);
  return Fsync(fd_, path_);
}

Error AppendFile::Close() {
  if (fd_ < 0) return nullptr;
  int fd = fd_;
  // Cleared before the close, so that a second Close or the destructor cannot close a number that
  // may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return PathErr("close", path_, errno);
  return nullptr;
}

}  // namespace vamu::base
