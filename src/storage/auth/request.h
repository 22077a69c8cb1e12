// The management-request signature that the three signers (digest, wrexmac, wrex) share, and
// the request-signing transport they each wrap it in.
//
// The signed text is the request's path as it goes on the wire (escaped; "/" for an empty
// path), then "?" and the raw query when the query is not empty (exactly as sent: no decoding,
// no sorting), then a line feed, then the body when it is included. The signature is
// HMAC-SHA1 under the secret key; the header value is "Wrex " + access key + ":" + the URL-safe
// Base64 (padded, 28 characters) of the digest.
//
// Only form-encoded bodies are ever included: their bytes are made re-readable (buffered up to
// seekable::MaxBodyLength), so the request still sends them whole. Other bodies pass unread.
//
// The functions change only the request they are given (one thread at a time). A
// SigningTransport is read-only after construction and serves any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/transport.h"

namespace vamu::auth {

inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// The body rule of digest and wrex: the request has a body and the first "Content-Type" value
// is exactly the form type (no parameters, same letter case).
bool IncBody(const base::http::Request& req);
// The body rule of wrexmac: IncBody, and the declared length is not 0 (unknown counts).
bool IncBodyNonEmpty(const base::http::Request& req);

// The path and query part of the signed text: the escaped path ("/" when empty), then "?" and
// the raw query when it is not empty.
std::string SignedTarget(const base::url::Url& u);

// The 20-byte HMAC-SHA1 under secretKey of SignedTarget, lineEnd, and (includeBody) the body.
// The body is made re-readable first; its failures ("no body", "too large body", read errors)
// are returned and nothing is signed.
base::Result<std::string> SignRequestDigest(std::string_view secretKey, base::http::Request& req, bool includeBody,
                                            std::string_view lineEnd = "\n");

// "Wrex " + accessKey + ":" + the URL-safe Base64 of digest.
std::string WrexAuthorization(std::string_view accessKey, std::string_view digest);

// accessKey + ":" + the URL-safe Base64 of SignRequestDigest(secretKey, req, includeBody).
base::Result<std::string> SignRequestText(std::string_view accessKey, std::string_view secretKey,
                                          base::http::Request& req, bool includeBody);
// Signs req and sets "Authorization" to WrexAuthorization, replacing earlier values; on an
// error the header is left untouched.
base::Error SetWrexAuthorization(std::string_view accessKey, std::string_view secretKey, base::http::Request& req,
                                 bool includeBody);

// True when a and b hold the same bytes; the time taken depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A round tripper that signs each request in place (header, and the body replacement of an
// included body) and hands the same request to the inner round tripper, whose reply and error
// come back unchanged. When signing fails the request's body is closed, nothing is sent, and
// the signing error is returned.
class SigningTransport : public base::http::Transport {
 public:
  // Null inner: the HTTP engine's default transport.
  explicit SigningTransport(std::shared_ptr<base::http::Transport> inner);
  base::Result<std::unique_ptr<base::http::Response>> RoundTrip(const base::Context& ctx,
                                                                base::http::Request& req) override;
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
  // The inner round tripper.
  const std::shared_ptr<base::http::Transport>& NestedObject() const { return inner_; }

 protected:
  // Sets the request's "Authorization" header, or fails leaving it untouched.
  virtual base::Error Sign(base::http::Request& req) const = 0;

 private:
  std::shared_ptr<base::http::Transport> inner_;
};

}  // namespace vamu::auth
