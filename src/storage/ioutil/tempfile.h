// Temporary files: TempFile creates a new file exclusively (mode 0600) under a random 9-digit
// name, and OsFile is an open file that can be read in sequence, read at offsets, written and
// positioned. The name generator is shared by the process and safe from any thread; an OsFile's
// ReadAt may be called from any number of threads at once, its other operations from one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "foundation/crc32util/crc32util.h"

namespace vamu::ioutil {

class OsFile : public crc32util::File, public base::Writer {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  base::IoResult Read(std::span<char> p) override;
  // Fewer bytes than asked come with ErrEOF().
  base::IoResult ReadAt(std::span<char> p, int64_t off) override;
  // All of p or an error.
  base::IoResult Write(std::span<const char> p) override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  // Closes the descriptor; later calls report "file already closed".
  base::Error Close() override;
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

// The system temporary directory: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// Creates dir/prefix + 9 digits + suffix exclusively, for reading and writing, mode 0600 (an
// empty dir means TempDir()). A name that exists is tried again with the next suffix, up to
// 10,000 names; after 10 clashes in one call the generator is seeded anew. Any other failure is
// returned at once as "open <path>: <reason>".
base::Result<std::unique_ptr<OsFile>> TempFile(std::string_view dir, std::string_view prefix,
                                               std::string_view suffix);

// The next 9-digit suffix of the process-wide generator.
std::string nextSuffix();
// A seed from the time in nanoseconds and the process id.
uint32_t reseed();

}  // namespace vamu::ioutil
