#include "vamuimport/worker/local_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vamu::worker {

namespace {

// The absolute path with every link, "." and ".." resolved; the error of realpath(3).
base::Result<std::string> Resolve(const std::string& path, const char* op) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return base::PathErr(op, path, errno);
  std::string out(real);
  ::free(real);
  return out;
}

// Whether the resolved path lies below the resolved directory dir.
bool Below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Whether a stat call (its return value rc and its result st) found a regular file; otherwise
// the reason goes into out.
bool RegularFile(int rc, const struct stat& st, const std::string& path, LocalOpen& out) {
  if (rc != 0) {
    out.err = base::PathErr("stat", path, errno);
    out.statFailed = true;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err = base::NewError("open " + path + ": not a regular file");
    return false;
  }
  return true;
}

base::Error Outside(const std::string& path, const std::string& prefix) {
  return base::NewError("open " + path + ": not below the source directory " + prefix +
                        " (a local file is read only below src_prefix; for a key file naming files in "
                        "several places, set src_prefix to a directory that holds them all)");
}

}  // namespace

base::Result<std::string> DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return base::PathErr("readlink", link, errno);
  if (static_cast<size_t>(n) >= sizeof buf) return base::PathErr("readlink", link, ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

LocalOpen OpenLocalFile(const std::string& path, const model::Src& src) {
  return OpenLocalFile(path, src, &DescriptorPath);
}

LocalOpen OpenLocalFile(const std::string& path, const model::Src& src, DescriptorPathFn descriptorPath) {
  LocalOpen out;
  if (src.src_type != "local") {
    out.err = base::NewError("local_path " + path +
                             " refused: this worker reads local files only with src_type local (its src_type is \"" +
                             src.src_type + "\")");
    return out;
  }
  if (src.src_prefix.empty()) {
    out.err = base::NewError("local_path " + path + " refused: this worker has no src_prefix");
    return out;
  }
  auto [root, rootErr] = Resolve(src.src_prefix, "resolve source directory");
  if (rootErr) {
    out.err = rootErr;
    return out;
  }
  auto [real, realErr] = Resolve(path, "open");
  if (realErr) {
    out.err = realErr;
    return out;
  }
  if (!Below(real, root)) {
    out.err = Outside(path, src.src_prefix);
    return out;
  }
  // The type before the open: a FIFO or a device is never opened.
  struct stat st {};
  if (!RegularFile(::stat(real.c_str(), &st), st, path, out)) return out;
  // The resolved path holds no link, so a link met now was put there since.
  int fd;
  do {
    fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.err = errno == ELOOP ? base::NewError("open " + path + ": changed into a symbolic link while opened")
                             : base::PathErr("open", path, errno);
    return out;
  }
  auto file = std::make_unique<ioutil::OsFile>(fd, path);
  if (!RegularFile(::fstat(fd, &st), st, path, out)) return out;
  // Where the open file really is: a directory of the path swapped for a link after the check
  // shows here. A file whose place cannot be read is not read either.
  auto [at, atErr] = descriptorPath(fd);
  if (atErr) {
    out.err = base::NewError("open " + path + ": cannot check that the opened file lies below the source directory (" +
                             base::ErrText(atErr) + ")");
    return out;
  }
  if (!Below(at, root)) {
    out.err = Outside(path, src.src_prefix);
    return out;
  }
  out.size = st.st_size;
  out.file = std::move(file);
  return out;
}

}  // namespace vamu::worker
