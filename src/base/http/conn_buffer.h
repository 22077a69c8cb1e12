// Internal to the server engine: how much memory a connection's read buffer holds.
//
// A connection holds no read buffer until bytes arrive: a request's head is read into a buffer
// that grows with it (Beast reads 512 bytes at a time into an empty buffer), so a client that
// connects and sends nothing, or trickles its headers, costs little. A body is read in large
// pieces (Beast reads as much as the buffer's spare room, and 512-byte reads are slow), so the
// buffer grows to kBodyReadBuffer once body bytes are there. Between requests the buffer is given
// back unless it holds the start of a pipelined request.
//
// The buffer has a maximum, so that nothing a client sends grows it without bound: while a head
// is read, the head limit and one read more; while a body is read, the head limit (at least
// kBodyReadBuffer), which bounds a chunk's size line with its extensions and the trailer section
// (Beast keeps each whole in the buffer until it ends). A request that needs more is malformed.
//
// One connection thread uses a buffer at a time.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>
#include <cstddef>

namespace vamu::base::http::internal {

inline constexpr size_t kBodyReadBuffer = 64 * 1024;
// The longest chunk extension taken (the extensions of one chunk together, as sent).
inline constexpr size_t kMaxChunkExtension = 4 * 1024;

// Sets the buffer's maximum, never below what it holds now.
inline void LimitBuffer(boost::beast::flat_buffer& buf, size_t limit) {
  buf.max_size(std::max(limit, buf.size()));
}
// The maximum while a request's head is read, for a head limit of maxHeaderBytes.
inline size_t HeadBufferLimit(size_t maxHeaderBytes) { return maxHeaderBytes + kBodyReadBuffer; }
// The maximum while a request's body is read.
inline size_t BodyBufferLimit(size_t maxHeaderBytes) { return std::max(maxHeaderBytes, kBodyReadBuffer); }

// Before a body's bytes are read (call once they are there, with the body's maximum set).
inline void ReserveForBody(boost::beast::flat_buffer& buf) { buf.reserve(kBodyReadBuffer); }

// When a request is done and the connection waits for the next one.
inline void ReleaseIfEmpty(boost::beast::flat_buffer& buf) {
  if (buf.size() == 0) buf.shrink_to_fit();
}

}  // namespace vamu::base::http::internal
