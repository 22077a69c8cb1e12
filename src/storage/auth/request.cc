/*
 * Turns a request into an HMAC-SHA1 signature and an "Authorization" value, and signs requests on
 * their way to an inner transport. The body rules and SignedTarget decide which bytes count,
 * SignRequestDigest hashes them, and the text and header functions format its result. Hashing a
 * body can replace it in the request, so the request that was signed is also the one to send.
 */
#include "storage/auth/request.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "foundation/bytes/seekable/seekable.h"
#include "storage/auth/hmac.h"

namespace vamu::auth {

namespace http = base::http;

bool IncBody(const http::Request& req) {
  if (!req.body) return false;
  const auto* types = req.header.Values("Content-Type");
  // The comparison is exact: a value with "; charset=utf-8" appended does not match, and the body
  // is then left unsigned.
  return types && !types->empty() && types->front() == kFormType;
}

bool IncBodyNonEmpty(const http::Request& req) { return IncBody(req) && req.contentLength != 0; }

std::string SignedTarget(const base::url::Url& u) {
  // An opaque URL part is taken as it stands in place of the path. Path "/list" with query
  // "limit=2" gives "/list?limit=2".
  std::string out = u.opaque.empty() ? u.EscapedPath() : u.opaque;
  if (out.empty()) out = "/";
  if (!u.rawQuery.empty()) out.append("?").append(u.rawQuery);
  return out;
}

base::Result<std::string> SignRequestDigest(std::string_view secretKey, http::Request& req, bool includeBody,
                                            std::string_view lineEnd) {
  std::shared_ptr<seekable::SeekableCloser> body;
  if (includeBody) {
    // This comes before any hashing because it can fail, and because the body must still be
    // readable for sending after its bytes are hashed.
    auto sc = seekable::New(req);
    if (sc.err) return sc.err;
    body = std::move(sc.value);
  }
  HmacSha1 h(secretKey);
  std::string target = SignedTarget(req.url);
  h.Write(target);
  h.Write(lineEnd);
  if (body) h.Write(body->Bytes());
  return h.Sum();
}

std::string WrexAuthorization(std::string_view accessKey, std::string_view digest) {
  std::string out = "Wrex ";
  out.append(accessKey).append(":").append(base::UrlsafeBase64(digest));
  return out;
}

base::Result<std::string> SignRequestText(std::string_view accessKey, std::string_view secretKey,
                                          http::Request& req, bool includeBody) {
  auto sum = SignRequestDigest(secretKey, req, includeBody);
  if (sum.err) return sum.err;
  std::string out(accessKey);
  out.append(":").append(base::UrlsafeBase64(sum.value));
  return out;
}

base::Error SetWrexAuthorization(std::string_view accessKey, std::string_view secretKey, http::Request& req,
                                 bool includeBody) {
  auto sum = SignRequestDigest(secretKey, req, includeBody);
  if (sum.err) return sum.err;
  // Reached only with a complete digest, which is why a failure leaves an earlier header in place.
  req.header.Set("Authorization", WrexAuthorization(accessKey, sum.value));
  return nullptr;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The empty case returns early so that CRYPTO_memcmp is not handed the null pointers that empty
  // views may carry.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SigningTransport::SigningTransport(std::shared_ptr<http::Transport> inner)
    : inner_(inner ? std::move(inner) : http::DefaultTransport()) {}

base::Result<std::unique_ptr<http::Response>> SigningTransport::RoundTrip(const base::Context& ctx,
                                                                          http::Request& req) {
  if (base::Error err = Sign(req)) {
    if (req.body) {  // a transport owns the body it was given, on failures too
      req.body->Close();
      req.body.reset();
    }
    return err;
  }
  return inner_->RoundTrip(ctx, req);
}

}  // namespace vamu::auth
