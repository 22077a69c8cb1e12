// Stream buffering: ReadStream takes one section of a one-pass stream and keeps it in a pooled
// memory buffer, or in a temporary file when it is larger than the caller's threshold, plain or
// CRC32-framed, and hands it back as a File that can be read at any offset and that releases its
// buffer or deletes its file when closed.
//
// ReadStream keeps no state between calls and may be called from any number of threads at once.
// A File belongs to its caller; its ReadAt may be called from any number of threads at once,
// while Read and Seek share one position (one thread at a time). Close is called once all reads
// have returned; a memory File must not be read after Close (its buffer may serve another stream).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "foundation/crc32util/crc32util.h"

namespace vamu::uputil {

// Close, Read, ReadAt, Seek.
using File = crc32util::File;

// A buffered section: the File and the number of plain bytes it holds.
struct Stream {
  std::unique_ptr<File> file;
  int64_t fsize = 0;
};

struct ReadStreamConf {
  std::string TempDir;  // "tempdir": directory of the temporary files; empty: the system's
  std::string Prefix;   // "prefix": start of each temporary file name
  std::string Suffix;   // "suffix": end of each temporary file name

  // Buffers r to its end. contentLength is the declared length (0 or below: not declared);
  // maxMemory the most plain bytes kept in memory (0 is a programming error, raised as a panic);
  // encodeCrc keeps the data framed. A declared length above maxMemory goes straight to a
  // temporary file. A stream that turns out longer than its buffer (sized for the declared
  // length, or for maxMemory when none is declared) or than maxMemory goes to a temporary file,
  // whole. A stream shorter than declared gives a File of the bytes that came.
  // On an error no File is left (no buffer held, no file on disk) and fsize is the count copied.
  base::Result<Stream> ReadStream(base::Reader& r, int64_t contentLength, int64_t maxMemory,
                                  bool encodeCrc) const;

  // Copies r into a new temporary file, rewound to its start.
  base::Result<Stream> newTempFile(base::Reader& r, bool encodeCrc) const;
};

}  // namespace vamu::uputil
