// Internal to the client engine (transport.cc): the body of a reply the server compressed with
// gzip because the engine asked for it, read uncompressed. One reader at a time.
#pragma once

#include <memory>

#include "base/io.h"

namespace vamu::base::http::internal {

// Unpacks the gzip stream of inner (one member or several in a row). An empty body reads as
// empty; a stream cut short ends with ErrUnexpectedEOF; corrupt data is an error.
std::unique_ptr<ReadCloser> NewGzipBody(std::unique_ptr<ReadCloser> inner);

}  // namespace vamu::base::http::internal
