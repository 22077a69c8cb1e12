// The stand-in platform's objects: their records in memory and their bytes in files under the
// storage directory ("objects/<bucket>/<SHA-1 of the key in hex>"), multipart uploads in progress
// (parts in "uploads/<id>/<number>") and the keys the deleted-key query reports. New bytes are
// streamed into "tmp/" first and renamed into place when complete, so a reader never sees half
// an object. In a bucket that drops bytes (see config.h), a commit deletes the staged file and
// the record's path stays empty.
//
// Stored objects survive a restart over the same directory: each has its record beside its bytes
// ("<SHA-1 of the key in hex>.json"), renamed into place after the bytes, and Open reads those
// records back. Uploads and blocks in progress and the deleted keys live in memory only: after a
// restart an upload in flight is gone (its client starts anew) and the deleted keys are those of
// the configuration.
//
// Thread safety: every operation may be called from any thread; one mutex guards the records,
// and no file I/O of object bytes runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config.h"

namespace vamu::standin {

struct ObjectMeta {
  std::string key;
  int64_t fsize = 0;
  std::string hash;  // content hash, URL-safe Base64
  std::string md5;   // lower-case hex
  int64_t putTime = 0;  // units of 100 ns
  std::string mimeType;
  uint32_t type = 0;
  std::vector<int64_t> parts;  // part sizes of a multipart object
  std::map<std::string, std::string> xmeta;
  std::string path;  // file of the bytes
};

// The record kept beside an object's bytes (the key in URL-safe Base64, so that any bytes
// survive; no path).
inline auto JsonFields(const ObjectMeta*) {
  using namespace base::json;
  using M = ObjectMeta;
  return std::make_tuple(F("key", &M::key), F("fsize", &M::fsize), F("hash", &M::hash), F("md5", &M::md5),
                         F("putTime", &M::putTime), F("mimeType", &M::mimeType), F("type", &M::type),
                         F("parts", &M::parts), F("xmeta", &M::xmeta));
}

// A file of new bytes with the digests taken while it was written.
struct Staged {
  std::string path;
  int64_t size = 0;
  std::string md5;        // raw 16 bytes
  std::string innerSum;   // raw 20 bytes (content hash without its kind byte)
  std::string hash;       // raw 21 bytes
  uint32_t crc32 = 0;
};

struct PartMeta {
  int64_t size = 0;
  std::string etag;  // URL-safe Base64 content hash of the part
  std::string md5;   // raw
  std::string innerSum;
  std::string path;
};

class Store {
 public:
  // Creates the directories, empties those of work in progress, and loads the objects of the
  // configured buckets from their records (a damaged record or one without its bytes is logged
  // and skipped); an error when the storage directory cannot be made.
  base::Error Open(const Config& cfg);

  bool HasBucket(const std::string& bucket) const;
  std::optional<ObjectMeta> Get(const std::string& bucket, const std::string& key) const;
  bool Delete(const std::string& bucket, const std::string& key);
  // Objects after `after` (exclusive) whose key starts with prefix, at most limit of them, in
  // byte order of their keys; `more` tells whether further keys follow.
  std::vector<ObjectMeta> List(const std::string& bucket, const std::string& prefix, const std::string& after,
                               size_t limit, bool* more) const;

  // Streams a body into a new staging file. read(buf) fills buf and returns the count, 0 at the
  // end, or an error.
  template <class ReadFn>
  base::Result<Staged> Stage(ReadFn&& read);
  // Drops a staging file that will not be committed.
  void Discard(const Staged& s);
  // Moves staged bytes into place as bucket/key (or deletes them, in a bucket that drops bytes;
  // a staged record without a path has none to delete). With insertOnly, refuses (false) when
  // the key exists, and leaves the staged file alone.
  base::Result<bool> Commit(const std::string& bucket, ObjectMeta meta, const Staged& s, bool insertOnly);

  // Multipart uploads.
  static constexpr size_t kMaxUploads = 100000;
  // A new upload id, or empty when kMaxUploads uploads are open.
  std::string NewUpload(const std::string& bucket, const std::string& key);
  // The upload's bucket and key, when it exists.
  std::optional<std::pair<std::string, std::string>> UploadTarget(const std::string& id) const;
  // Records a part (replacing an earlier one of that number); false when the upload is gone.
  bool PutPart(const std::string& id, int number, const Staged& s, PartMeta meta);
  // The upload's parts, when it exists.
  std::optional<std::map<int, PartMeta>> Parts(const std::string& id) const;
  // Ends an upload and deletes its part files; false when it does not exist.
  bool EndUpload(const std::string& id);
  // Path of a new staging file.
  std::string TempPath();

  // Stages the concatenation of these files.
  base::Result<Staged> StageFiles(const std::vector<std::string>& paths);

  // Blocks of the block upload protocol: a block of a declared size (at most 4 MiB) filled by
  // appends at its current offset. Blocks are named by an opaque handle.
  struct Block {
    int64_t size = 0;
    int64_t offset = 0;
    std::string path;
    bool busy = false;  // an append is running
  };
  static constexpr size_t kMaxBlocks = 100000;
  // A new block holding the staged first chunk; empty when kMaxBlocks are open.
  std::string NewBlock(int64_t size, const Staged& first);
  // Marks a block busy for an append at offset; nullopt when it does not exist, is busy, or is
  // at another offset (*exists tells the first case apart).
  std::optional<Block> BeginAppend(const std::string& ctx, int64_t offset, bool* exists);
  // Ends an append: the block's new offset.
  void EndAppend(const std::string& ctx, int64_t offset);
  std::optional<Block> GetBlock(const std::string& ctx) const;
  void DropBlock(const std::string& ctx);

  // Deleted keys, by bucket.
  void SetDeleted(const std::string& bucket, const std::string& key, bool deleted);
  bool IsDeleted(const std::string& bucket, const std::string& key) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string ObjectPath(const std::string& bucket, const std::string& key) const;
  // Loads the records of one bucket's directory.
  void Reindex(const std::string& bucket);

  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, ObjectMeta>> objects_;
  struct Upload {
    std::string bucket, key;
    std::map<int, PartMeta> parts;
  };
  std::map<std::string, Upload> uploads_;
  std::set<std::pair<std::string, std::string>> deleted_;
  std::map<std::string, Block> blocks_;
  uint64_t seq_ = 0;
  std::set<std::string> dropBytes_;  // buckets that keep no bytes
};

// Writes a staging file from a reader callback while taking its digests.
base::Result<Staged> StageFile(const std::string& path, const std::function<base::Result<size_t>(char*, size_t)>& read);

template <class ReadFn>
base::Result<Staged> Store::Stage(ReadFn&& read) {
  return StageFile(TempPath(), std::function<base::Result<size_t>(char*, size_t)>(read));
}

}  // namespace vamu::standin
