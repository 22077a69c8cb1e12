// What a server hands its handlers: the Handler interface and the ResponseWriter.
//
// A handler sets headers, then the status, then writes the body in as many pieces as it likes.
// Nothing is sent before the first write (or Flush), so a small reply goes out in one piece with
// its Content-Length; a larger one without a declared Content-Length is sent chunked. A handler
// that declares "Content-Length" gets exactly that many bytes on the wire (writing more fails).
//
// Thread safety: a ResponseWriter and its Request belong to the thread that runs the handler and
// are valid until ServeHTTP returns (the request body cannot be read after that); only the
// request's context may be watched from other threads, and kept. A Handler is called from many
// connection threads at once and must be safe for that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/io.h"

namespace vamu::base::http {

class ResponseWriter : public Writer {
 public:
  // The reply's headers; changes after the headers went out have no effect.
  virtual Header& header() = 0;
  // Sets the status (once; later calls are ignored). The first Write sets 200 when no status was
  // set.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (for a HEAD request they are counted and dropped).
  IoResult Write(std::span<const char> data) override = 0;
  IoResult WriteString(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
  // Sends what is buffered now (the headers, and the reply goes chunked unless its length was
  // declared).
  virtual Error Flush() = 0;
  // The status set so far, 0 before any.
  virtual int status() const = 0;
  // The context that ends when the client's connection closes, when the writer knows it.
  virtual std::optional<Context> CloseNotify() const { return std::nullopt; }
  // The writer this one wraps, or null.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Calls done once the reply is over, on the handler's thread after the handler returned: with
  // null when the reply's last byte was written, else with what kept it from being written
  // whole (a write error, a handler that failed or reset the connection). A client that closes
  // its connection after the last byte changes nothing. A writer that cannot tell asks the
  // writer it wraps; with none it calls done(null) at once.
  virtual void OnWritten(std::function<void(Error)> done) {
    if (ResponseWriter* inner = Unwrap()) return inner->OnWritten(std::move(done));
    done(nullptr);
  }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter& w, Request& r)>;

// Thrown by a handler to drop its connection at once with a TCP reset: whatever was written and
// not yet sent is discarded and nothing more goes out (test servers use it to simulate a peer
// that fails mid-exchange). Not logged as a handler failure.
struct ResetConnection {};

// A Handler that calls fn.
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn);

// The reason phrase a server writes in its status line: the standard phrase, or the system's
// own for its statuses (499, 579, 599, 612, 614, 631, 701); empty for any other.
std::string_view ReasonPhrase(int status);

}  // namespace vamu::base::http
