// The walk of a local directory tree: the root first, then each directory's entries in byte
// order of their names, a subdirectory's entries right where its name comes. Entries are
// examined without following symbolic links, so a link to a directory is an entry of its own and
// is not descended; a link to a regular file is reported with that file's size and time. Paths
// are the root as written joined with the names below it by "/".
//
// Pure functions over the file system; a walk keeps its state on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vamu::source {

// Orders two paths as the walk visits them: component by component, each component byte by
// byte, a path before the paths below it. So "a", "a/x", "a-b", though "a-b" < "a/x" byte by
// byte. Returns <0, 0 or >0.
int CompareWalkOrder(std::string_view a, std::string_view b);

// An entry of the walk that is not a directory (a symbolic link by its own path).
struct WalkEntry {
  std::string path;
  int64_t size = 0;
  base::Time mtime;
};

struct WalkHooks {
  // Called for each entry after `after` in walk order; false stops the walk.
  std::function<bool(const WalkEntry&)> visit;
  // Called, at its place in walk order, for a path after `after` that cannot be read (a
  // directory) or examined (any entry), with the error; false stops the walk, else it goes on
  // with the next entry. A directory read part way is walked for the names read, then reported.
  std::function<bool(const std::string& path, const base::Error&)> onError;
};

// Walks the tree below root. Directories whose whole subtree lies before `after` are not read.
// Returns false when visit stopped the walk.
bool WalkTree(const std::string& root, std::string_view after, const WalkHooks& hooks);

}  // namespace vamu::source
