// Request bodies that can be read twice: once by a request signer that covers the body, once by
// the HTTP transport that sends it. New buffers a body in memory (up to MaxBodyLength bytes) and
// puts an in-memory reader in its place; the signer looks at the bytes through Bytes, which does
// not move the position, so the transport later sends the body from its start.
//
// The functions work on one request, owned by the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/http/request.h"
#include "base/io.h"

namespace vamu::seekable {

// A body whose bytes can be looked at and which can be rewound.
class SeekableCloser : public base::ReadCloser {
 public:
  // The unread bytes; the position does not move.
  virtual std::span<const char> Bytes() = 0;
  virtual base::Error SeekToBegin() = 0;
};

// The most bytes a body is buffered to; 16 MiB.
extern int64_t MaxBodyLength;

const base::Error& ErrNoBody();        // "no body"
const base::Error& ErrTooLargeBody();  // "too large body"

// The request's body as a SeekableCloser: the body itself when it is one; otherwise the body is
// read (ReadAll) and replaced by an in-memory reader over its bytes that closes the old body
// when closed, and that reader is returned. On an error the request keeps its body (see
// ReadAll for what it then holds).
base::Result<std::shared_ptr<SeekableCloser>> New(base::http::Request& req);

// The body's bytes, by the declared length L:
//  - L above MaxBodyLength: ErrTooLargeBody, the body untouched;
//  - L > 0: exactly L bytes (later bytes stay unread); a body that ends early gives what came
//    with ErrEOF() (nothing came) or ErrUnexpectedEOF();
//  - L == 0, or no body: ErrNoBody;
//  - L unknown (< 0): the body to its end. One of more than MaxBodyLength bytes gives
//    ErrTooLargeBody, and the request's body is replaced by one that yields the bytes read so
//    far followed by the rest, so the request can still be sent whole.
// Other read errors come back with the bytes read; the body is then partly consumed.
base::Result<std::string> ReadAll(base::http::Request& req);

}  // namespace vamu::seekable
