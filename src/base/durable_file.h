// Files that must survive a crash or a power loss. WriteFileDurably replaces a file so that
// readers see either the old content or the new, whole: the content goes to a temporary name,
// is flushed to disk, renamed over the path, and the directory is flushed. AppendFile appends to a
// file and flushes on request. Errors are PathErrors naming the operation and the path.
// The functions are safe from any thread; an AppendFile object is for one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace vamu::base {

// Flushes a directory, so that the names created, renamed or removed in it are on disk.
Error SyncDir(const std::string& dir);

// Writes content to tmpPath (created or truncated with mode), flushes it, renames it to path and
// flushes path's directory.
Error WriteFileDurably(const std::string& path, const std::string& tmpPath, std::string_view content,
                       mode_t mode = 0644);

// The directory part of a path ("." when it has none).
std::string DirOf(const std::string& path);
// dir and name joined with one "/".
std::string JoinPath(std::string_view dir, std::string_view name);

// A file opened for appending.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens path for reading and appending, created with mode when missing, never truncated. A
  // file that it creates has its directory entry flushed too.
  static Result<AppendFile> Open(const std::string& path, mode_t mode = 0644);

  // Writes all of data at the end of the file.
  Error Write(std::string_view data);
  // Flushes what was written to disk.
  Error Sync();
  Error Close();
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace vamu::base
