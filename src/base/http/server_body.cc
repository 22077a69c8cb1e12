/*
 * Turns one Beast parser step at a time into the byte-stream reads a handler expects. Each pass
 * lends the parser a slice of the caller's buffer, counts that slice against the request's share
 * of body room when counting is on, and afterwards keeps only what arrived. The first failure is
 * stored and answers later reads, so bytes that came with it are delivered first.
 */
#include "base/http/server_body.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>

#include "base/http/conn_buffer.h"
#include "base/http/errors.h"

namespace vamu::base::http::internal {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Refuses a chunk whose extensions are longer than kMaxChunkExtension. Stateless, so one object
// serves every parser.
struct ChunkExtensionLimit {
  void operator()(std::uint64_t, boost::beast::string_view extensions, error_code& ec) {
    if (extensions.size() > kMaxChunkExtension) ec = bhttp::error::bad_chunk_extension;
  }
};

}  // namespace

void LimitChunkExtensions(Parser& p) {
  // Beast keeps a reference to the callback, not a copy, so it must outlive every parser it is set
  // on; hence the static.
  static ChunkExtensionLimit limit;
  p.on_chunk_header(limit);
}

const Error& ErrNoRoomForBody() {
  static const Error e = NewError("http: no room to hold the request body");
  return e;
}

IoResult ServerBody::Read(std::span<char> out) {
  if (closed_) return {0, ErrBodyReadAfterClose()};
  if (err_) return {0, err_};
  if (p_.is_done()) return {0, ErrEOF()};
  if (out.empty()) return {0, nullptr};
  asked_ = true;
  if (needContinue_) {
    needContinue_ = false;
    // Once the final reply has begun, an interim response would land in the middle of it.
    if (!writer_ || !writer_->committed()) sock_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (bufferLimit_ > 0) LimitBuffer(buf_, bufferLimit_);
  // Bytes already buffered make waiting needless; otherwise the buffer is reserved only once the
  // socket has something, so a silent client costs no memory.
  if (!reserved_ && (buf_.size() > 0 || sock_.WaitReadable())) {
    ReserveForBody(buf_);
    reserved_ = true;
  }
  const bool counting = hold_ && hold_->counting();
  for (;;) {
    // The room the handler made for this read is held while it lasts (the handler has it in
    // memory already), and what the read brings is held after it.
    std::span<char> piece = out.first(std::min(out.size(), kBodyReadBuffer));
    uint64_t taken = 0;
    if (counting) {
      // With 1000 bytes offered and a maxStep of 400, 400 are taken; if 100 arrive, the Shrink
      // below gives back 300. The piece never exceeds taken, so that subtraction cannot wrap.
      taken = std::min<uint64_t>(out.size(), hold_->maxStep());
      if (!hold_->Grow(taken, ctx_)) {
        refused_ = true;
        err_ = ErrNoRoomForBody();
        return {0, err_};
      }
      piece = piece.first(std::min<size_t>(piece.size(), static_cast<size_t>(taken)));
    }
    p_.get().body().data = piece.data();
    p_.get().body().size = piece.size();
    error_code ec;
    Error thrown;
    try {
      bhttp::read_some(sock_, buf_, p_, ec);
    } catch (const std::exception& e) {
      // Beast throws where it cannot hold a part of the request (a trailer field over 64 KiB).
      thrown = NewError(std::string("http: malformed request body: ") + e.what());
    }
    // The parser lowers size by what it wrote, so the difference is the bytes delivered.
    size_t got = piece.size() - p_.get().body().size;
    p_.get().body().data = nullptr;
    p_.get().body().size = 0;
    if (counting) hold_->Shrink(taken - got);
    // need_buffer only says the piece is full.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (thrown) {
      err_ = thrown;
      if (got > 0) return {got, nullptr};
      return {0, err_};
    }
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        err_ = ErrBodyTooLarge();
      } else if (ec == net::error::timed_out) {
        err_ = std::make_shared<NetError>("read", "tcp", remote_, ErrIOTimeout(), true);
      } else if (ec == net::error::eof || ec == bhttp::error::partial_message) {
        err_ = ErrUnexpectedEOF();
        if (cancel_) cancel_();  // the client is gone
      } else if (ec == bhttp::error::buffer_overflow) {
        err_ = NewError("http: malformed request body: a chunk line or the trailer section is over " +
                        std::to_string(buf_.max_size()) + " bytes");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
        err_ = NewError("http: malformed request body: " + ec.message());
      } else {
        err_ = std::make_shared<NetError>("read", "tcp", remote_, NewError(ec.message()), false);
        if (cancel_) cancel_();
      }
      if (got > 0) return {got, nullptr};
      return {0, err_};
    }
    if (got > 0) return {got, nullptr};
    // A step may consume only chunk framing: the last chunk ends the body here, anything else goes
    // round again.
    if (p_.is_done()) return {0, ErrEOF()};
  }
}

}  // namespace vamu::base::http::internal
