// Internal to the server engine: the ResponseWriter of one request on a connection.
//
// Headers and small bodies wait in a buffer until the first larger write, Flush or the end of
// the handler; then the reply goes out with a Content-Length (when the whole body is known or
// was declared), chunked (HTTP/1.1), or delimited by closing the connection (HTTP/1.0). Used by
// the connection's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/conn_socket.h"
#include "base/http/handler.h"

namespace vamu::base::http::internal {

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Socket& sock, const Request& req, bool keepAlive, std::function<void(std::string_view)> log);

  Header& header() override { return header_; }
  void WriteHeader(int code) override;
  IoResult Write(std::span<const char> data) override;
  Error Flush() override;
  int status() const override { return status_; }
  std::optional<Context> CloseNotify() const override { return ctx_; }
  void OnWritten(std::function<void(Error)> done) override { onWritten_.push_back(std::move(done)); }

  bool committed() const { return committed_; }
  // The connection must close after this reply.
  bool closeAfter() const { return closeAfter_ || err_ != nullptr; }
  void ForceClose() { closeAfter_ = true; }
  // Completes the reply after the handler returned.
  void Finish();
  // Replaces a reply not yet sent with a 500 (the handler failed); false when too late.
  bool Reset500();
  // Replaces a reply not yet sent with code and a plain text, the connection to close after it;
  // false when too late.
  bool Replace(int code, std::string_view text);
  // Tells the OnWritten callbacks how the reply ended, once: whole unless a write failed, the
  // reply fell short of its declared length, or lost (the handler's reply was replaced or the
  // connection reset) says why not.
  void Settle(Error lost);

 private:
  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304); }
  Error Commit(bool final, std::span<const char> extra);
  Error SendBody(std::span<const char> d);
  Error Fail(int e);

  Socket& sock_;
  Context ctx_;
  bool isHead_, http10_;
  bool closeAfter_;
  std::function<void(std::string_view)> log_;
  Header header_;
  int status_ = 0;
  bool wroteHeader_ = false, committed_ = false, chunked_ = false;
  int64_t declared_ = -1, written_ = 0;
  std::string buf_;
  Error err_;
  std::vector<std::function<void(Error)>> onWritten_;
};

}  // namespace vamu::base::http::internal
