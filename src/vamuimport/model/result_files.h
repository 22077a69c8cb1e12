// The result files of a scheduler's run: one per status code, in one directory, named by the
// code in decimal, "-", the source's eigenvalue, "-", and the time the code was first met in
// nanoseconds since the Unix epoch. Lines are appended.
//
// Only a few files are open at once: before another is opened, the least recently used one is
// flushed to disk and closed, and it is opened again for appending when its code comes back. So
// any number of codes costs a bounded number of descriptors, and a file keeps its name for the
// whole run.
//
// Threads: one user at a time (the persist pass).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/durable_file.h"
#include "base/error.h"

namespace vamu::model {

// The most result files open at once.
inline constexpr size_t MaxOpenResultFiles = 16;

class ResultFiles {
 public:
  struct Options {
    std::string dir;
    std::function<std::string()> eigenvalue;  // asked when a code's file is first named
    base::Clock* clock = &base::RealClock();
    size_t maxOpen = MaxOpenResultFiles;
  };

  explicit ResultFiles(Options opts);
  ResultFiles(const ResultFiles&) = delete;
  ResultFiles& operator=(const ResultFiles&) = delete;

  // Appends line to the file of code, opening it when it is not open. When the file cannot be
  // opened, nothing is written and *opened is false: the line may be tried again later. Any
  // other error is a failed write, or a failed flush of the file closed to make room.
  base::Error Append(int code, std::string_view line, bool* opened);
  // Flushes to disk every open file written since its last flush (closed files were flushed
  // when they were closed).
  base::Error Sync();

  size_t OpenCount() const { return open_.size(); }
  // The path of code's file, once the code has been met.
  std::string PathOf(int code) const;

 private:
  struct OpenFile {
    int code;
    base::AppendFile file;
    uint64_t lastUse;
    bool dirty;
  };

  Options opts_;
  std::map<int, std::string> names_;  // code -> file name, fixed when first met
  std::vector<OpenFile> open_;        // at most opts_.maxOpen
  uint64_t uses_ = 0;
};

}  // namespace vamu::model
