// Internal to the server engine: how much memory a connection's read buffer holds.
//
// A connection holds no read buffer until bytes arrive: a request's head is read into a buffer
// that grows with it (Beast reads 512 bytes at a time into an empty buffer), so a client that
// connects and sends nothing, or trickles its headers, costs little. A body is read in large
// pieces (Beast reads as much as the buffer's spare room, and 512-byte reads are slow), so the
// buffer grows to kBodyReadBuffer once body bytes are there. Between requests the buffer is given
// back unless it holds the start of a pipelined request.
//
// One connection thread uses a buffer at a time.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>

namespace vamu::base::http::internal {

inline constexpr size_t kBodyReadBuffer = 64 * 1024;

// Before a body's bytes are read (call once they are there).
inline void ReserveForBody(boost::beast::flat_buffer& buf) { buf.reserve(kBodyReadBuffer); }

// When a request is done and the connection waits for the next one.
inline void ReleaseIfEmpty(boost::beast::flat_buffer& buf) {
  if (buf.size() == 0) buf.shrink_to_fit();
}

}  // namespace vamu::base::http::internal
