// The part cache: CacheReaderAt turns a one-pass stream into a random-access reader for the
// upload client. It takes the stream one section at a time, in order, keeps each section
// CRC32-framed in pooled memory or in a temporary file, and serves reads at any offset of a
// section taken; sections are released one by one (ClosePart) or all at once (Close). The reader
// whose offset equals the stream position takes the next section; readers of later sections
// wait for it. fakeReaderAt is the view of a stream without a cache: reads at the stream position
// only.
//
// Any number of threads may call ReadAt, ClosePart and Close at once. A released section's memory
// or file goes as soon as the reads already in it have returned. Waits end when the cache is
// closed, when the context given at construction ends, or when the section they wait for can
// never come (the stream failed or ended before it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "storage/readstream/readstream.h"

namespace vamu::hashreaderat {

// The largest section kept in memory unless the caller says otherwise: 16 MiB.
constexpr int64_t DefaultFileInMemory = int64_t{16} << 20;
// Temporary files are named this, then nine digits.
inline constexpr const char* kCachePrefix = "cache-readerat-part-";

const base::Error& ErrPartDeleted();  // "this part has been deleted"
const base::Error& ErrReadAt();       // 400 "stream not support ReadAt"
const base::Error& ErrClosed();       // "closed"

class CacheReaderAt : public base::ReaderAt, public base::Closer {
 public:
  // Fixed sections of sectionSize bytes when it is above 0, else the sections listed in parts
  // (a programming error, raised as a panic, when both are missing). fileSize is the stream's
  // length, 0 or below when not known; fileInMemory the largest section kept in memory (0 or
  // below: DefaultFileInMemory); cacheDir the directory of temporary files (empty: the system's).
  CacheReaderAt(std::shared_ptr<base::Reader> r, std::string cacheDir, int64_t fileSize, int64_t sectionSize,
                int64_t fileInMemory, std::vector<int64_t> parts = {}, base::Context ctx = {});
  ~CacheReaderAt() override;

  // Reads inside one section. A read that runs past the end of a non-empty section reads nothing
  // and fails with ErrShortBuffer; a read at the start of an empty section gives end of stream.
  // A released section gives ErrPartDeleted. The first failure while taking a section (source,
  // temporary file, or a stream that ends before fileSize) fails every later read. An offset
  // beyond the sections of a part list, or in a section after the one where the stream ended,
  // gives end of stream.
  base::IoResult ReadAt(std::span<char> p, int64_t off) override;
  // Releases section idx (0-based); an index not yet taken does nothing.
  void ClosePart(int64_t idx);
  // Ends the cache and releases every section; waiting and later reads get ErrClosed. Harmless
  // twice, and safe while a section is being taken.
  base::Error Close() override;

 private:
  struct Section;
  struct Loc {
    int64_t idx, off, len;
  };
  std::optional<Loc> locate(int64_t off) const;
  // Takes the next section of len bytes from the stream into file (size: its plain bytes).
  base::Error cacheData(int64_t len, std::shared_ptr<uputil::File>& file, int64_t& size);
  void releaseLocked(Section& s, std::vector<std::shared_ptr<uputil::File>>& drop);

  int64_t fileInMemory_;
  uputil::ReadStreamConf cacheConf_;
  std::shared_ptr<base::Reader> r_;
  int64_t sectionSize_;
  std::vector<int64_t> parts_;
  std::vector<int64_t> partOffsets_;  // end offset of every part
  int64_t fileSize_;
  base::Context ctx_;

  std::mutex mu_;
  std::condition_variable cond_;
  int64_t off_ = 0;  // bytes taken from r_
  std::map<int64_t, std::shared_ptr<Section>> cache_;
  bool closed_ = false;
  base::Error err_;
  std::optional<int64_t> endIdx_;  // the section in which the stream ended
};

inline std::unique_ptr<CacheReaderAt> NewCacheReaderAt(std::shared_ptr<base::Reader> r, std::string cacheDir,
                                                       int64_t fileSize, int64_t sectionSize,
                                                       int64_t fileInMemory, base::Context ctx = {}) {
  return std::make_unique<CacheReaderAt>(std::move(r), std::move(cacheDir), fileSize, sectionSize, fileInMemory,
                                         std::vector<int64_t>{}, std::move(ctx));
}

// The index of the first part whose end offset is above off (ends sorted), or ends.size().
size_t binarySearch(const std::vector<int64_t>& ends, int64_t off);

// A random-access view of a stream without a cache: only a read at the stream position is
// served (filling p, or up to the first error); any other offset gets ErrReadAt. Reads are
// serialised.
class fakeReaderAt : public base::ReaderAt {
 public:
  explicit fakeReaderAt(std::shared_ptr<base::Reader> r) : r_(std::move(r)) {}
  base::IoResult ReadAt(std::span<char> p, int64_t off) override;

 private:
  std::shared_ptr<base::Reader> r_;
  int64_t off_ = 0;
  std::mutex l_;
};

inline std::unique_ptr<fakeReaderAt> NewFakeReaderAt(std::shared_ptr<base::Reader> r) {
  return std::make_unique<fakeReaderAt>(std::move(r));
}

}  // namespace vamu::hashreaderat
