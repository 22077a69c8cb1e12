// The hashing reader: a random-access reader over another one that feeds the bytes its readers
// read for the first time, in stream order, to the object's MD5 and to the content hash of each
// upload part. Reads behind the hash frontier pass straight through (a part may be read again);
// a read ahead of the frontier waits until the gap is filled. When the last byte has been hashed
// it checks the expected MD5 and calls the completion callback; it does so again on every later
// read handled at the frontier, so the callback must accept repeated calls.
//
// Any number of threads may call ReadAt at once: reads behind the frontier run in parallel, reads
// that hash run one at a time while holding the reader's lock, across the read from the source
// (so the lock of whatever lies below is taken after this one). The MD5 is computed on the
// reading thread and, for larger reads, the part hashes on a second thread beside it. PartEtag
// and Md5Sum may be called from any thread. Waits end at Close or when the context given at
// construction ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vamu::hashreaderat {

class HashReaderAt : public base::ReaderAt, public base::Closer {
 public:
  // Closes the reader (waiting readers get "closed") and the source when it can be closed.
  base::Error Close() override = 0;
  // The object's 16-byte MD5 once the last byte has been hashed, else empty.
  virtual std::string Md5Sum() = 0;
  // The content hash of part i in URL-safe Base64, empty until the part has been hashed (or
  // when there is no such part).
  virtual std::string PartEtag(int64_t i) = 0;
  base::IoResult ReadAt(std::span<char> p, int64_t off) override = 0;
};

// Called with the object's MD5 once every byte has been hashed (and again on later reads at the
// end); an error fails that read with no bytes.
using Md5Callback = std::function<base::Error(const std::string& md5)>;

const base::Error& ErrInvalidMd5();      // "invalid md5"
const base::Error& ErrMd5CheckFailed();  // "md5 check failed": every read after a failed check

// A hashing reader over src for an object of size bytes uploaded in parts of partSize bytes.
// md5Str is empty or the expected MD5 (32 hexadecimal characters or standard Base64); one that
// does not parse gives ErrInvalidMd5. A part size of 0 or below, or a negative size, is refused
// (status 400).
base::Result<std::unique_ptr<HashReaderAt>> NewMd5ReaderAt(std::shared_ptr<base::ReaderAt> src, int64_t size,
                                                           int64_t partSize, std::string_view md5Str,
                                                           Md5Callback callback = nullptr,
                                                           base::Context ctx = {});

}  // namespace vamu::hashreaderat
