/*
 * Keeps objects, multipart uploads and blocks as files under one directory, with tables in memory,
 * guarded by mu_, as the index to them. New bytes are first staged into a file of their own while
 * their digests are computed, then renamed into place by Commit, PutPart or NewBlock, so a
 * half-written file does not show up under a final name. An object also gets a JSON record beside
 * its bytes, from which Open rebuilds the table after a restart; uploads and blocks do not outlive
 * the process. Buckets that drop bytes keep their objects' metadata in memory alone.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

#include "base/base64.h"
#include "digests.h"

namespace vamu::standin {

using base::Error;
using base::NewError;
using base::Result;

namespace {

constexpr size_t kChunk = 256 * 1024;
// Records beside the bytes: their name's suffix and the largest one read back (above what the
// metadata of a 4 MiB completion body can grow to when escaped).
constexpr std::string_view kRecordSuffix = ".json";
constexpr int64_t kMaxRecordBytes = int64_t{32} << 20;

// Reads errno, so it has to run before a close or unlink that could overwrite the value.
Error SysErr(std::string_view what, const std::string& path) {
  return NewError(std::string(what) + " " + path + ": " + std::strerror(errno));
}

std::string RandomHex(size_t bytes) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string s;
  for (size_t i = 0; i < bytes; ++i) s += static_cast<char>(rng() & 0xff);
  return base::Hex(s);
}

// Writes an object's record to path (a new file).
Error WriteRecord(const std::string& path, ObjectMeta meta) {
  // The key is stored as Base64 because it may hold bytes that JSON text cannot carry; ReadRecord
  // decodes it.
  meta.key = base::UrlsafeBase64(meta.key);
  const std::string text = base::json::Encode(meta);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysErr("create", path);
  // A short write counts as a failure, so that Commit does not rename half a record into place.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok) {
    Error err = SysErr("write", path);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    Error err = SysErr("close", path);
    ::unlink(path.c_str());
    return err;
  }
  return nullptr;
}

// Reads back the record at path (named after the SHA-1 of its key) and checks it against the
// bytes beside it. The directory may hold anything: no link is followed, nothing but a regular
// file is opened, and only kMaxRecordBytes are read.
Result<ObjectMeta> ReadRecord(const std::string& path, std::string_view nameHex) {
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO; the fstat below then
  // turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return SysErr("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecordBytes) {
    ::close(fd);
    return NewError("not a regular file of at most " + std::to_string(kMaxRecordBytes) + " bytes");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (ssize_t n = 1; got < text.size() && n > 0; got += n > 0 ? static_cast<size_t>(n) : 0)
    n = ::read(fd, text.data() + got, text.size() - got);
  ::close(fd);
  if (got != text.size()) return NewError("short read");
  ObjectMeta meta;
  if (Error err = base::json::DecodeStrict(text, meta)) return err;
  auto key = base::Base64Decode(meta.key, base::B64::kUrl);
  if (!key || key->empty()) return NewError("bad key");
  meta.key = std::move(*key);
  Digest sum(Digest::kSha1);
  sum.Update(meta.key);
  // Commit derives the file name from the key, so a record under another name would list an object
  // whose files a later Commit of that key would not replace.
  if (base::Hex(sum.Final()) != nameHex) return NewError("the key does not match the file name");
  meta.path = path.substr(0, path.size() - kRecordSuffix.size());
  if (::lstat(meta.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NewError("no bytes beside it");
  if (meta.fsize != st.st_size) return NewError("its size differs from that of the bytes");
  return meta;
}

}  // namespace

Error Store::Open(const Config& cfg) {
  dir_ = cfg.storage_dir;
  std::error_code ec;
  // Work in progress of an earlier run is gone with it.
  for (const char* sub : {"uploads", "blocks", "tmp"})
    std::filesystem::remove_all(std::filesystem::path(dir_) / sub, ec);
  for (const char* sub : {"objects", "uploads", "blocks", "tmp"}) {
    std::filesystem::create_directories(std::filesystem::path(dir_) / sub, ec);
    if (ec) return NewError("standin: cannot make " + dir_ + "/" + sub + ": " + ec.message());
  }
  for (const auto& b : cfg.buckets) {
    // Creates the bucket's empty table. Having an entry here is what makes a bucket exist for
    // HasBucket, Commit and List.
    objects_[b.name];
    std::filesystem::create_directories(std::filesystem::path(dir_) / "objects" / b.name, ec);
    if (ec) return NewError("standin: cannot make the directory of bucket " + b.name + ": " + ec.message());
    if (DropsBytes(cfg, b.name)) dropBytes_.insert(b.name);
    Reindex(b.name);
  }
  for (const auto& d : cfg.deleted) deleted_.insert({d.bucket, d.key});
  return nullptr;
}

void Store::Reindex(const std::string& bucket) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(dir_) / "objects" / bucket, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kRecordSuffix)) continue;
    const std::string path = it->path().string();
    auto meta = ReadRecord(path, std::string_view(name).substr(0, name.size() - kRecordSuffix.size()));
    if (meta.err) {
      std::fprintf(stderr, "standin: skipped the object record %s: %s\n", path.c_str(), meta.err->text().c_str());
      continue;
    }
    // Locked for the insertion alone, so the disk reads of ReadRecord happen outside the mutex.
    std::lock_guard g(mu_);
    objects_[bucket][meta.value.key] = std::move(meta.value);
  }
  if (ec)
    std::fprintf(stderr, "standin: cannot read the objects of bucket %s: %s\n", bucket.c_str(),
                 ec.message().c_str());
}

// Hashing turns a key of any length, slashes included, into a file name of 40 hex digits. Reindex
// relies on the same rule to check records.
std::string Store::ObjectPath(const std::string& bucket, const std::string& key) const {
  Digest s(Digest::kSha1);
  s.Update(key);
  return dir_ + "/objects/" + bucket + "/" + base::Hex(s.Final());
}

// Takes mu_ for the counter, so it must not be called with the lock held. The counter keeps names
// apart within a process.
std::string Store::TempPath() {
  std::lock_guard g(mu_);
  return dir_ + "/tmp/" + std::to_string(++seq_) + "-" + RandomHex(6);
}

bool Store::HasBucket(const std::string& bucket) const {
  std::lock_guard g(mu_);
  return objects_.count(bucket) > 0;
}

std::optional<ObjectMeta> Store::Get(const std::string& bucket, const std::string& key) const {
  std::lock_guard g(mu_);
  auto b = objects_.find(bucket);
  if (b == objects_.end()) return std::nullopt;
  auto o = b->second.find(key);
  if (o == b->second.end()) return std::nullopt;
  return o->second;
}

bool Store::Delete(const std::string& bucket, const std::string& key) {
  std::string path;
  {
    std::lock_guard g(mu_);
    auto b = objects_.find(bucket);
    if (b == objects_.end()) return false;
    auto o = b->second.find(key);
    if (o == b->second.end()) return false;
    path = o->second.path;
    b->second.erase(o);
    // The record goes before the bytes: if the process dies in between, the bytes left over have
    // no record and Reindex passes them by.
    if (!path.empty()) ::unlink((path + std::string(kRecordSuffix)).c_str());
  }
  if (!path.empty()) ::unlink(path.c_str());
  return true;
}

// Lists in key order, starting behind after, which is itself left out. With keys a/1, a/2, a/3 and
// b, prefix "a/", after "a/1" and limit 1, the result is a/2, and more is true because a/3 also
// matches.
std::vector<ObjectMeta> Store::List(const std::string& bucket, const std::string& prefix, const std::string& after,
                                    size_t limit, bool* more) const {
  std::vector<ObjectMeta> out;
  *more = false;
  std::lock_guard g(mu_);
  auto b = objects_.find(bucket);
  if (b == objects_.end()) return out;
  auto it = after.empty() ? b->second.lower_bound(prefix) : b->second.upper_bound(after);
  // A marker that sorts before the prefix would start the walk at keys outside it, and the loop
  // would stop at the first of them.
  if (!after.empty() && after < prefix) it = b->second.lower_bound(prefix);
  for (; it != b->second.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (out.size() == limit) {
      *more = true;
      break;
    }
    out.push_back(it->second);
  }
  return out;
}

// Writes what read delivers to a new file and computes the digests in the same pass, so the bytes
// need not be read again. read returns 0 at the end. On success the file is the caller's to commit
// or discard; on failure it is removed here.
Result<Staged> StageFile(const std::string& path, const std::function<base::Result<size_t>(char*, size_t)>& read) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysErr("create", path);
  Staged s;
  s.path = path;
  Digest md5(Digest::kMd5);
  ContentHash ch;
  uLong crc = crc32(0, nullptr, 0);
  std::vector<char> buf(kChunk);
  Error failed;
  for (;;) {
    auto [n, err] = read(buf.data(), buf.size());
    if (err) {
      failed = err;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    md5.Update(chunk);
    ch.Update(chunk);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
    s.size += static_cast<int64_t>(n);
    while (!chunk.empty()) {
      ssize_t w = ::write(fd, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = SysErr("write", path);
        break;
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    // The break above leaves just the write loop; this one ends the reading.
    if (failed) break;
  }
  if (::close(fd) != 0 && !failed) failed = SysErr("close", path);
  if (failed) {
    ::unlink(path.c_str());
    return failed;
  }
  s.md5 = md5.Final();
  s.hash = ch.Sum();
  s.innerSum = ch.InnerSum();
  s.crc32 = static_cast<uint32_t>(crc);
  return s;
}

void Store::Discard(const Staged& s) { ::unlink(s.path.c_str()); }

// Returns false when insertOnly is set and the key exists. On false or an error the staged file is
// not removed here and stays the caller's to discard. On success it has become the object's file
// or, in a bucket that drops bytes, is deleted.
Result<bool> Store::Commit(const std::string& bucket, ObjectMeta meta, const Staged& s, bool insertOnly) {
  const bool drop = dropBytes_.count(bucket) > 0;  // the set is fixed after Open
  // Counted in units of 100 ns since the Unix epoch, so one second is 10,000,000.
  meta.putTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count() / 100;
  std::string recordTmp;
  if (!drop) {
    // The record is written before the lock is taken, which keeps this I/O out of it. The checks
    // under the lock may still refuse the commit, and the record is then removed.
    recordTmp = TempPath();
    if (Error err = WriteRecord(recordTmp, meta)) return err;
  }
  std::unique_lock g(mu_);
  auto b = objects_.find(bucket);
  if (!recordTmp.empty() && (b == objects_.end() || (insertOnly && b->second.count(meta.key))))
    ::unlink(recordTmp.c_str());
  if (b == objects_.end()) return NewError("no such bucket");
  if (insertOnly && b->second.count(meta.key)) return false;
  if (drop) {
    meta.path.clear();
  } else {
    meta.path = ObjectPath(bucket, meta.key);
    const std::string record = meta.path + std::string(kRecordSuffix);
    // rename is atomic and quick: held under the lock so two commits of one key keep the record
    // and the file in step. The old record goes first and the new one follows the bytes, so a
    // process killed in between leaves no record, never a record over other bytes.
    ::unlink(record.c_str());
    if (::rename(s.path.c_str(), meta.path.c_str()) != 0) {
      Error err = SysErr("rename", meta.path);
      ::unlink(recordTmp.c_str());
      return err;
    }
    if (::rename(recordTmp.c_str(), record.c_str()) != 0) {
      // Not an error for the caller: the new bytes are in place and the table serves them until
      // the process ends.
      std::fprintf(stderr, "standin: %s: the object will be gone after a restart\n",
                   SysErr("rename", record)->text().c_str());
      ::unlink(recordTmp.c_str());
    }
  }
  b->second[meta.key] = std::move(meta);
  g.unlock();
  if (drop && !s.path.empty()) ::unlink(s.path.c_str());
  return true;
}

// Returns an empty string when kMaxUploads uploads are open. The directory is made outside the
// lock but before the id is handed out, so it is not missed by the first part.
std::string Store::NewUpload(const std::string& bucket, const std::string& key) {
  std::string id = RandomHex(16);
  {
    std::lock_guard g(mu_);
    if (uploads_.size() >= kMaxUploads) return "";
    uploads_[id] = Upload{bucket, key, {}};
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir_) / "uploads" / id, ec);
  return id;
}

std::optional<std::pair<std::string, std::string>> Store::UploadTarget(const std::string& id) const {
  std::lock_guard g(mu_);
  auto u = uploads_.find(id);
  if (u == uploads_.end()) return std::nullopt;
  return std::make_pair(u->second.bucket, u->second.key);
}

// Rename and table entry happen under one lock, so file and metadata stay in step. A part sent
// again under the same number replaces both.
bool Store::PutPart(const std::string& id, int number, const Staged& s, PartMeta meta) {
  std::lock_guard g(mu_);
  auto u = uploads_.find(id);
  if (u == uploads_.end()) return false;
  meta.path = dir_ + "/uploads/" + id + "/" + std::to_string(number);
  if (::rename(s.path.c_str(), meta.path.c_str()) != 0) return false;
  u->second.parts[number] = std::move(meta);
  return true;
}

std::optional<std::map<int, PartMeta>> Store::Parts(const std::string& id) const {
  std::lock_guard g(mu_);
  auto u = uploads_.find(id);
  if (u == uploads_.end()) return std::nullopt;
  return u->second.parts;
}

bool Store::EndUpload(const std::string& id) {
  {
    std::lock_guard g(mu_);
    // The erase decides between concurrent calls: one gets true, the others false. Once it is done
    // PutPart refuses the id, so no part is moved in while the directory is being removed.
    if (!uploads_.erase(id)) return false;
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(dir_) / "uploads" / id, ec);
  return true;
}

// Stages the files as one stream, in order; fd and index carry the position from call to call.
// Files of 3 and 5 bytes give reads of 3, 5 and then 0. An empty file is passed over, as returning
// its 0 would end the whole stream.
Result<Staged> Store::StageFiles(const std::vector<std::string>& paths) {
  size_t index = 0;
  int fd = -1;
  auto staged = Stage([&](char* buf, size_t cap) -> Result<size_t> {
    for (;;) {
      if (fd < 0) {
        if (index == paths.size()) return size_t{0};
        fd = ::open(paths[index].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return SysErr("open", paths[index]);
      }
      ssize_t n = ::read(fd, buf, cap);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysErr("read", paths[index]);
      if (n > 0) return static_cast<size_t>(n);
      ::close(fd);
      fd = -1;
      ++index;
    }
  });
  // Still open when a read failed or the staging stopped early on a write error.
  if (fd >= 0) ::close(fd);
  return staged;
}

std::string Store::NewBlock(int64_t size, const Staged& first) {
  std::string ctx = RandomHex(16);
  std::string path = dir_ + "/blocks/" + ctx;
  std::lock_guard g(mu_);
  // The limit is tested first, so a full table leaves the staged file where it was. The block
  // starts with first.size as its offset, out of size bytes in total.
  if (blocks_.size() >= kMaxBlocks || ::rename(first.path.c_str(), path.c_str()) != 0) return "";
  blocks_[ctx] = Block{size, first.size, path, false};
  return ctx;
}

// Claims a block for one writer. On nullopt, exists tells an unknown ctx (false) from a block that
// is busy or at another offset (true): at offset 100, a call with 100 gets the block and one with
// 50 does not. A successful claim lasts until EndAppend.
std::optional<Store::Block> Store::BeginAppend(const std::string& ctx, int64_t offset, bool* exists) {
  std::lock_guard g(mu_);
  auto b = blocks_.find(ctx);
  *exists = b != blocks_.end();
  if (!*exists || b->second.busy || b->second.offset != offset) return std::nullopt;
  b->second.busy = true;
  return b->second;
}

// Passing the old offset releases the block without advancing it. A block dropped in the meantime
// is ignored.
void Store::EndAppend(const std::string& ctx, int64_t offset) {
  std::lock_guard g(mu_);
  auto b = blocks_.find(ctx);
  if (b == blocks_.end()) return;
  b->second.busy = false;
  b->second.offset = offset;
}

std::optional<Store::Block> Store::GetBlock(const std::string& ctx) const {
  std::lock_guard g(mu_);
  auto b = blocks_.find(ctx);
  if (b == blocks_.end()) return std::nullopt;
  return b->second;
}

void Store::DropBlock(const std::string& ctx) {
  std::string path;
  {
    std::lock_guard g(mu_);
    auto b = blocks_.find(ctx);
    if (b == blocks_.end()) return;
    path = b->second.path;
    blocks_.erase(b);
  }
  ::unlink(path.c_str());
}

// These marks are separate from the objects: Delete and Commit leave them alone. They are kept in
// memory, so a restart goes back to those of the configuration.
void Store::SetDeleted(const std::string& bucket, const std::string& key, bool deleted) {
  std::lock_guard g(mu_);
  if (deleted) {
    deleted_.insert({bucket, key});
  } else {
    deleted_.erase({bucket, key});
  }
}

bool Store::IsDeleted(const std::string& bucket, const std::string& key) const {
  std::lock_guard g(mu_);
  return deleted_.count({bucket, key}) > 0;
}

}  // namespace vamu::standin
