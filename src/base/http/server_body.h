// Internal to the server engine: the body of a request as its handler reads it, from the
// connection's read buffer and socket through Beast's parser.
//
// The first read answers "100 Continue" when the client waits for it. Each read takes room
// (body_room.h) for the bytes the handler offers it to fill while it lasts, and keeps it for the
// bytes it brings; a read that finds no room for long enough fails with ErrNoRoomForBody and
// marks the body refused. A chunk extension over kMaxChunkExtension bytes, and a chunk line or
// trailer section over the buffer's maximum (conn_buffer.h), fail the read as a malformed body;
// whatever Beast throws is caught here.
//
// Used by the connection's thread only.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/body_room.h"
#include "base/http/conn_socket.h"
#include "base/http/conn_writer.h"
#include "base/io.h"

namespace vamu::base::http::internal {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Makes p refuse chunk extensions over kMaxChunkExtension bytes (as bad_chunk_extension).
void LimitChunkExtensions(Parser& p);

// "http: no room to hold the request body": a read that waited too long for room.
const Error& ErrNoRoomForBody();

class ServerBody : public ReadCloser {
 public:
  // hold: the request's share of the room for bodies (null: not counted); ctx: the request's
  // context, which ends a wait for room; bufferLimit: the read buffer's maximum meanwhile.
  ServerBody(Socket& sock, boost::beast::flat_buffer& buf, Parser& p, std::string remote, bool needContinue,
             CancelFunc cancel, BodyHold* hold = nullptr, Context ctx = Context(), size_t bufferLimit = 0)
      : sock_(sock), buf_(buf), p_(p), remote_(std::move(remote)), needContinue_(needContinue),
        cancel_(std::move(cancel)), hold_(hold), ctx_(std::move(ctx)), bufferLimit_(bufferLimit) {}

  void SetWriter(ConnWriter* w) { writer_ = w; }

  IoResult Read(std::span<char> out) override;
  Error Close() override {
    closed_ = true;
    return nullptr;
  }
  bool done() const { return p_.is_done(); }
  bool failed() const { return err_ != nullptr; }
  // A read found no room for the body in time.
  bool refused() const { return refused_; }
  // The handler asked for some of the body.
  bool asked() const { return asked_; }
  // The client waits for "100 Continue" before it sends the body, and nothing asked for it.
  bool awaitingContinue() const { return needContinue_; }

 private:
  Socket& sock_;
  boost::beast::flat_buffer& buf_;
  Parser& p_;
  std::string remote_;
  bool needContinue_;
  CancelFunc cancel_;
  BodyHold* hold_;
  Context ctx_;
  size_t bufferLimit_;
  ConnWriter* writer_ = nullptr;
  bool closed_ = false;
  bool asked_ = false;
  bool reserved_ = false;
  bool refused_ = false;
  Error err_;
};

}  // namespace vamu::base::http::internal
