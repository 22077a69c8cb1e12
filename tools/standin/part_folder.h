// The multipart uploads of buckets that drop bytes: each stored part, once every part before it
// is in, is read once more into the upload's running MD5 and size and its file deleted, so an
// upload keeps at most the parts that arrived ahead of a gap. The completion takes the object's
// size and MD5 from here in place of joining part files.
//
// Thread safety: any thread may call any operation; one mutex guards the table, no file I/O runs
// under it, and one thread at a time folds the parts of an upload (a call that finds another
// folding leaves the new part to it).
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "digests.h"
#include "store.h"

namespace vamu::standin {

class PartFolder {
 public:
  // After a part of upload id was stored: folds every part that now continues the folded run.
  void Fold(const std::string& id, Store& store);
  // The digests of the object made of parts (number and etag, in order): an error unless they
  // are parts 1 to n, every one folded with that etag and none folded after them. The record
  // has no path. The MD5 is final once taken: a part folded afterwards fails the next call.
  // Waits for a fold under way first.
  base::Result<Staged> Assembled(const std::string& id, const std::vector<std::pair<int, std::string>>& parts);
  // Drops the record of an ended upload.
  void Forget(const std::string& id);

 private:
  struct Upload {
    Digest md5{Digest::kMd5};
    std::string md5Sum;               // once taken
    int next = 1;                     // number of the next part to fold
    std::vector<std::string> etags;   // of the folded parts, in order
    int64_t size = 0;                 // of the folded parts
    bool busy = false;                // a thread is folding
    bool again = false;               // a part came while it was
    std::string error;                // why the MD5 is unknown
  };

  std::mutex mu_;
  std::condition_variable idle_;  // an upload's fold ended
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
};

}  // namespace vamu::standin
