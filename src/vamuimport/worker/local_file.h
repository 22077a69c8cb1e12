// The opening of a task's local file by the worker, and the rule that decides which files a
// worker may read: only a worker whose own src_type is "local" reads local files, and only a
// regular file whose resolved path (every symbolic link and ".." followed) lies below the
// resolved src_prefix. The rule is the same for files of a walked tree and files named by a key
// file. Whatever the scheduler sends, nothing else is opened: no FIFO blocks the worker, no
// device is opened, no link leads out of the source directory.
//
// Thread safety: OpenLocalFile keeps no state and may run on many executors at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "storage/ioutil/tempfile.h"
#include "vamuimport/model/config.h"

namespace vamu::worker {

// The opened file (null on failure), its size, and the reason a task's local_path was refused
// or could not be opened. statFailed tells a failure to read the opened file's state from the
// other failures.
struct LocalOpen {
  std::unique_ptr<ioutil::OsFile> file;
  int64_t size = 0;
  base::Error err;
  bool statFailed = false;
};

// Opens path for reading under the rule above, src being the worker's own source settings.
// The path is resolved first, its file checked to be a regular file below the source directory,
// the resolved path opened without following a link and without blocking, and the open file
// checked again (type by fstat, place by the kernel's name of the descriptor), so a path
// changed between the checks and the open is refused rather than followed; so is a file whose
// place the kernel does not tell (no /proc).
LocalOpen OpenLocalFile(const std::string& path, const model::Src& src);

// Where the kernel says the file of an open descriptor lies (read through /proc/self/fd), or
// the error of reading it.
base::Result<std::string> DescriptorPath(int fd);
using DescriptorPathFn = base::Result<std::string> (*)(int fd);

// OpenLocalFile with the place of the opened file read by descriptorPath (tests stand in one
// that fails or names another place). A file whose place cannot be read is refused.
LocalOpen OpenLocalFile(const std::string& path, const model::Src& src, DescriptorPathFn descriptorPath);

}  // namespace vamu::worker
