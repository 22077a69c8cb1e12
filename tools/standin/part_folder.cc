/*
 * Computes an object's MD5 from its parts without keeping their bytes: each part file is read into
 * a running digest in number order and then deleted. One thread at a time folds an upload, marked
 * by busy under mu_, while a call that finds it busy sets again and leaves. Assembled waits until
 * the folding is idle, compares the client's list with what was folded, and returns size and MD5.
 */
#include "part_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vamu::standin {

namespace {

constexpr size_t kChunk = 256 * 1024;

// Feeds a file into md5; an error text, empty on success.
std::string ReadInto(const std::string& path, Digest& md5, int64_t want) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::vector<char> buf(kChunk);
  int64_t got = 0;
  std::string err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = "read " + path + ": " + std::strerror(errno);
    if (n <= 0) break;
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    got += n;
  }
  ::close(fd);
  if (err.empty() && got != want) err = "part file " + path + " changed while it was folded";
  return err;
}

}  // namespace

void PartFolder::Fold(const std::string& id, Store& store) {
  std::shared_ptr<Upload> u;
  {
    std::lock_guard g(mu_);
    // The shared pointer keeps the Upload alive for a running Fold or Assembled even if Forget
    // erases its entry meanwhile.
    auto& slot = uploads_[id];
    if (!slot) slot = std::make_shared<Upload>();
    u = slot;
    if (u->busy) {
      u->again = true;
      return;
    }
    u->busy = true;
  }
  // Only this thread touches u's digest, sizes and etags until busy is cleared.
  for (;;) {
    auto parts = store.Parts(id);
    const PartMeta* p = nullptr;
    if (parts) {
      auto it = parts->find(u->next);
      if (it != parts->end()) p = &it->second;
    }
    if (!p || !u->error.empty()) {
      std::lock_guard g(mu_);
      // A part may be stored after the list was read but before busy is cleared, and its own Fold
      // call has already left. again makes this thread look once more, so that part is not left
      // unfolded.
      if (parts && !p && u->again && u->error.empty()) {
        u->again = false;
        continue;
      }
      u->busy = false;
      idle_.notify_all();
      return;
    }
    if (!u->md5Sum.empty()) {
      u->error = "part " + std::to_string(u->next) + " came after the object's MD5 was taken";
      continue;
    }
    // The file is deleted even if reading failed. The error is then permanent for this upload, as
    // its digest may hold part of the data.
    u->error = ReadInto(p->path, u->md5, p->size);
    ::unlink(p->path.c_str());
    if (!u->error.empty()) continue;
    u->etags.push_back(p->etag);
    u->size += p->size;
    ++u->next;
  }
}

base::Result<Staged> PartFolder::Assembled(const std::string& id, const std::vector<std::pair<int, std::string>>& parts) {
  auto fail = [](const std::string& why) {
    return base::NewError("the stand-in drops this bucket's bytes and cannot assemble the object: " + why);
  };
  std::unique_lock g(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return fail("no part has been stored");
  std::shared_ptr<Upload> u = it->second;
  idle_.wait(g, [&] { return !u->busy; });
  if (!u->error.empty()) return fail(u->error);
  if (parts.size() != u->etags.size()) return fail("the parts must be 1 to N, every one sent");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].first != static_cast<int>(i + 1)) return fail("the parts must be 1 to N, every one sent");
    // A part sent again is not folded a second time, so its new etag must equal the one already
    // folded.
    if (parts[i].second != u->etags[i]) return fail("part " + std::to_string(i + 1) + " was sent again with other bytes");
  }
  // The digest is finished once and the sum kept, so a repeated call gets the same MD5.
  if (u->md5Sum.empty()) u->md5Sum = u->md5.Final();
  Staged s;
  s.size = u->size;
  s.md5 = u->md5Sum;
  return s;
}

void PartFolder::Forget(const std::string& id) {
  std::lock_guard g(mu_);
  uploads_.erase(id);
}

}  // namespace vamu::standin
