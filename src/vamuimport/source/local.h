// The local source: the files below one directory of the scheduler's host, listed as tasks that
// carry the file's path (the worker reads the file itself). With a key file, the key file lists
// instead and the directory is only checked and named.
//
// Threads as for every Source; MakeTaskDownloadUrl does nothing, so hand-out threads never touch
// the source's state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vamuimport/model/config.h"
#include "vamuimport/source/listing_source.h"

namespace vamu::source {

class Local final : public ListingSource {
 public:
  explicit Local(const model::Src& src);
  ~Local() override;

  // src_prefix must be set, end in "/" and open; then fixes the directory word.
  void CheckSource() override;
  // src_type, "-" and the directory word, then "-file-" and the key file's MD5 with a key file.
  std::string GetEigenvalue() override;
  std::string GetSourceBucket() override { return ""; }
  void MakeTaskDownloadUrl(model::TaskInfo*) override {}

 protected:
  // One walk of the tree: each file after the marker in walk order becomes a task (in a rescan
  // pass only those modified since the pass's start). What the walk finds and cannot hand out
  // becomes a failed task at its place in walk order, and the walk goes on: a directory that
  // cannot be read or an entry that cannot be examined (SrcFetchFail, with the error), and a
  // file whose path is not valid UTF-8, which no key or task record can hold (InvalidArgs, the
  // path written escaped). The next rescan pass lists what lies below such a path whatever its
  // time, so a directory that has become readable is listed whole.
  bool ListPass(Rescan& rescan) override;
  void OnListSource(const ResumePoint& from) override;

 private:
  std::string eigenvalue_;
  // The paths that the last pass could not read or examine (listing thread only).
  std::vector<std::string> unreadPaths_;
};

std::unique_ptr<Local> NewLocal(const model::Src& src);

// The operating system the program is built for.
inline constexpr std::string_view currentOS = "linux";

// The directory word of a root directory: "root", its non-empty "/"-separated pieces and "dir",
// joined with "-" (/data/a/ gives root-data-a-dir). On Windows the piece after "root" loses a
// trailing ":" (a drive letter).
std::string parseSrcPrefix(std::string_view srcPrefix, std::string_view os = currentOS);

}  // namespace vamu::source
