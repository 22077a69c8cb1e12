/*
 * Appends lines to one file per code while bounding how many are open. Append names or finds the
 * file, evicts another if the limit is reached, and marks its file dirty. Sync flushes the dirty
 * ones, so lines count as stored only after it succeeds.
 */
#include "vamuimport/model/result_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/time.h"

namespace vamu::model {

ResultFiles::ResultFiles(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::RealClock();
  // With a limit of 0, Append would pick a file to evict from an empty list.
  if (opts_.maxOpen == 0) opts_.maxOpen = 1;
}

std::string ResultFiles::PathOf(int code) const {
  auto it = names_.find(code);
  return it == names_.end() ? std::string() : base::JoinPath(opts_.dir, it->second);
}

base::Error ResultFiles::Append(int code, std::string_view line, bool* opened) {
  *opened = true;
  auto it = std::find_if(open_.begin(), open_.end(), [code](const OpenFile& f) { return f.code == code; });
  OpenFile* f = it == open_.end() ? nullptr : &*it;
  if (!f) {
    auto name = names_.find(code);
    if (name == names_.end()) {
      // The name stays even if the open below fails, so a retry goes to the same file.
      name = names_.emplace(code, fmt::format("{}-{}-{}", code, opts_.eigenvalue(),
                                              base::Time::Now(*opts_.clock).UnixNano())).first;
    }
    // The least recently used file is closed before another is opened, so that a process short
    // of descriptors still has one for the new file (and one more for flushing the directory of
    // a file it creates).
    if (open_.size() >= opts_.maxOpen) {
      // With last uses 7, 3 and 9, the file last used at 3 is closed.
      auto lru = std::min_element(open_.begin(), open_.end(),
                                  [](const OpenFile& a, const OpenFile& b) { return a.lastUse < b.lastUse; });
      base::Error flushErr = lru->dirty ? lru->file.Sync() : nullptr;
      if (base::Error closeErr = lru->file.Close(); closeErr && !flushErr) flushErr = closeErr;
      open_.erase(lru);
      // *opened is still true here, which tells the caller this is not a failure to retry.
      if (flushErr) return flushErr;
    }
    auto [file, err] = base::AppendFile::Open(base::JoinPath(opts_.dir, name->second));
    if (err) {
      *opened = false;
      return err;
    }
    open_.push_back(OpenFile{code, std::move(file), 0, false});
    f = &open_.back();
  }
  f->lastUse = ++uses_;
  f->dirty = true;
  return f->file.Write(line);
}

base::Error ResultFiles::Sync() {
  for (OpenFile& f : open_) {
    if (!f.dirty) continue;
    if (base::Error err = f.file.Sync()) return err;
    f.dirty = false;
  }
  return nullptr;
}

}  // namespace vamu::model
