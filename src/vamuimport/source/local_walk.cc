#include "vamuimport/source/local_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vamu::source {

namespace {

// The names of a directory's entries, "." and ".." left out, in byte order. A read that fails
// part way reports its error with the names read before it.
base::Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::PathErr("open", dir, errno);
  std::vector<std::string> names;
  base::Error err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = base::PathErr("readdirent", dir, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return {std::move(names), err};
}

std::string joinName(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Whether a directory's subtree can hold a path after `after`: the directory itself does not lie
// before it, or `after` lies inside the directory.
bool mayHoldLater(const std::string& dir, std::string_view after) {
  if (after.empty() || CompareWalkOrder(dir, after) >= 0) return true;
  return after.size() > dir.size() && after.starts_with(dir) && after[dir.size()] == '/';
}

class Walker {
 public:
  Walker(const std::string& root, std::string_view after, const WalkHooks& hooks)
      : root_(root), after_(after), hooks_(hooks) {}

  // Visits path with its lstat information; false when the walk must stop.
  bool Visit(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return mayHoldLater(path, after_) ? WalkDir(path) : true;
    if (CompareWalkOrder(path, after_) <= 0) return true;
    // A link to a regular file is listed with the file's size and time, which the worker reads
    // through it (when the file lies below the source directory); any other link as itself.
    struct stat target {};
    const struct stat& info = S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)
                                  ? target
                                  : st;
    WalkEntry e{path, static_cast<int64_t>(info.st_size),
                base::Time::Unix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec)};
    return hooks_.visit(e);
  }

  bool WalkDir(const std::string& dir) {
    auto [names, err] = readDirNames(dir);
    for (const std::string& name : names) {
      std::string path = joinName(dir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (!Report(path, base::PathErr("lstat", path, errno))) return false;
        continue;
      }
      if (!Visit(path, st)) return false;
    }
    return !err || Report(dir, err);
  }

  // A path that cannot be read or examined, reported once: only where it lies after `after`
  // (a directory that a resumed walk goes into again is not reported again), but the root,
  // which every walk reads, always.
  bool Report(const std::string& path, const base::Error& err) {
    if (path != root_ && CompareWalkOrder(path, after_) <= 0) return true;
    return hooks_.onError(path, err);
  }

 private:
  const std::string& root_;
  std::string_view after_;
  const WalkHooks& hooks_;
};

}  // namespace

int CompareWalkOrder(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // A separator ends a component: the shorter component comes first.
    if (x == '/') return -1;
    if (y == '/') return 1;
    return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool WalkTree(const std::string& root, std::string_view after, const WalkHooks& hooks) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return hooks.onError(root, base::PathErr("lstat", root, errno));
  // The root is always read, whatever `after` says.
  Walker w(root, after, hooks);
  return S_ISDIR(st.st_mode) ? w.WalkDir(root) : w.Visit(root, st);
}

}  // namespace vamu::source
