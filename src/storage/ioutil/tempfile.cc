/*
 * Wraps a POSIX descriptor as a reader and writer, and creates new files under generated names.
 * TempFile draws a name with nextSuffix, opens it exclusively and hands the descriptor to an
 * OsFile, which owns it from then on. The generator state g_rand is shared by all callers and
 * guarded by g_randMu; reseed takes no lock itself, so the callers that store its result hold it.
 * After Close, fd_ is -1 and the file operations refuse to run.
 */
#include "storage/ioutil/tempfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/durable_file.h"

namespace vamu::ioutil {

namespace {

constexpr int kMaxTries = 10000;
constexpr int kClashesBeforeReseed = 10;

std::mutex g_randMu;
uint32_t g_rand = 0;  // 0: not seeded yet

const base::Error& errFileClosed() {
  static const base::Error e = base::NewError("file already closed");
  return e;
}

}  // namespace

OsFile::~OsFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::IoResult OsFile::Read(std::span<char> p) {
  if (fd_ < 0) return {0, errFileClosed()};
  // A read of length 0 would return 0 and be taken for the end of the file below.
  if (p.empty()) return {0, nullptr};
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, base::PathErr("read", name_, errno)};
    if (n == 0) return {0, base::ErrEOF()};
    return {static_cast<size_t>(n), nullptr};
  }
}

base::IoResult OsFile::ReadAt(std::span<char> p, int64_t off) {
  if (fd_ < 0) return {0, errFileClosed()};
  if (off < 0) return {0, base::PathErr("readat", name_, EINVAL)};
  size_t done = 0;
  while (done < p.size()) {
    // pread leaves the descriptor's position alone, so parallel calls disturb neither each other
    // nor Read. Asking for 10 bytes at offset 95 of a 100-byte file gets 5, then 0, and returns 5
    // with ErrEOF().
    ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, off + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::PathErr("read", name_, errno)};
    if (n == 0) return {done, base::ErrEOF()};
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

base::IoResult OsFile::Write(std::span<const char> p) {
  if (fd_ < 0) return {0, errFileClosed()};
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::PathErr("write", name_, errno)};
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

base::Result<int64_t> OsFile::Seek(int64_t offset, base::Whence whence) {
  if (fd_ < 0) return errFileClosed();
  int w = whence == base::Whence::kStart ? SEEK_SET : whence == base::Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, offset, w);
  if (pos < 0) return base::PathErr("seek", name_, errno);
  return static_cast<int64_t>(pos);
}

base::Error OsFile::Close() {
  if (fd_ < 0) return errFileClosed();
  int rc = ::close(fd_);
  // Cleared even when close fails, so that neither a second Close nor the destructor closes a
  // number the system may have given to another file.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return base::PathErr("close", name_, errno);
  return nullptr;
}

std::string TempDir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? std::string(d) : std::string("/tmp");
}

uint32_t reseed() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ns) + static_cast<uint64_t>(::getpid()));
}

std::string nextSuffix() {
  uint32_t r;
  {
    std::lock_guard g(g_randMu);
    r = g_rand;
    if (r == 0) r = reseed();
    r = r * 1664525u + 1013904223u;  // modulo 2^32 by unsigned wrap-around
    g_rand = r;
  }
  // Zero padding keeps the width at nine: a state of 4000000007 leaves 7 and gives "000000007".
  return fmt::format("{:09d}", r % 1000000000u);
}

base::Result<std::unique_ptr<OsFile>> TempFile(std::string_view dir, std::string_view prefix,
                                               std::string_view suffix) {
  std::string d = dir.empty() ? TempDir() : std::string(dir);
  base::Error err;
  int clashes = 0;
  for (int i = 0; i < kMaxTries; ++i) {
    std::string name = std::filesystem::path(base::JoinPath(d, fmt::format("{}{}{}", prefix, nextSuffix(), suffix)))
                           .lexically_normal()
                           .string();
    // O_EXCL makes the existence test and the creation one step, so two processes cannot both
    // create the same name.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<OsFile>(fd, std::move(name));
    int e = errno;
    err = base::PathErr("open", name, e);
    if (e != EEXIST) break;
    // The count is not reset, so the 11th clash and each later one reseed. The lock ends with this
    // block, before nextSuffix takes the same non-recursive mutex.
    if (++clashes > kClashesBeforeReseed) {
      std::lock_guard g(g_randMu);
      g_rand = reseed();
    }
  }
  return err;
}

}  // namespace vamu::ioutil
