// The plain RPC client: one HTTP exchange at a time over a shared HTTP client, every request
// stamped with the caller's request id ("X-Reqid", from the request logger the context holds)
// and the program's user agent, the reply's "X-Log" entries copied into the caller's request
// log, and the end of the caller's context turned into an abort of the exchange and an error
// with status 499.
//
// Calls that return the reply hand it over with its body unread; the caller reads and closes
// it (destroying the reply closes it too). Decoded calls decode a 2xx reply into the caller's
// value and turn every other reply into an ErrorInfo (see decode.h).
//
// A request URL may name the Host header in front of the URL: "-H host url".
//
// Request bodies are streamed, except the form, JSON and BSON bodies, which are built in
// memory. A CRC-framed call frames its body in chunks of 64 KiB with a CRC-32 each (see
// foundation/crc32util) and says so in "X-Crc-Encoded"; the server acknowledges it in
// "X-Ack-Crc-Encoded".
//
// Thread safety: a CtxClient is used by many threads at once; it keeps no state of its own
// beyond the HTTP client (whose connection pools live in its transport). Each call in flight
// holds one callback on its context, released when the reply is closed or destroyed, when a
// body read fails, or when the send fails.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bson.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/io.h"
#include "base/json.h"
#include "base/url/url.h"
#include "rpc/rpc/decode.h"
#include "rpc/rpc/errors.h"
#include "rpc/rpc/user_agent.h"

namespace vamu::rpc {

using base::Context;
using base::Result;
using ResponsePtr = std::unique_ptr<base::http::Response>;

inline constexpr std::string_view CrcEncodedHeader = "X-Crc-Encoded";
inline constexpr std::string_view AckCrcEncodedHeader = "X-Ack-Crc-Encoded";
inline constexpr std::string_view NeedCrcEncodeHeader = "X-Need-Crc-Encode";

// Builds a request with the background context (the call context acts through Do). A url that
// begins with "-H" names the Host header: after "-H" and any blanks and tabs comes the host, a
// blank, and (after any further blanks and tabs) the URL; without that blank the error is
// ErrInvalidRequestURL. A URL that does not parse gives the parse error, with the query left out
// of its text. ctx is not used.
Result<base::http::Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url);
// With a streamed body of unknown length (set contentLength when it is known).
Result<base::http::Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                                       std::shared_ptr<base::ReadCloser> body);
// With a body held in memory: its length is known and it can be sent again.
Result<base::http::Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                                       std::string body);

namespace detail {

template <class T>
Result<std::string> EncodeJson(const T& data) {
  try {
    return base::json::Encode(data);
  } catch (const std::exception& e) {
    return base::NewError(std::string("json: ") + e.what());
  }
}

template <class T>
Result<std::string> EncodeBson(const T& data) {
  try {
    if constexpr (std::is_same_v<T, base::json::Value>) {
      return base::BsonEncode(data);
    } else {
      return base::BsonMarshal(data);
    }
  } catch (const std::exception& e) {
    return base::NewError(std::string("bson: ") + e.what());
  }
}

}  // namespace detail

class CtxClient {
 public:
  // Null: a client over the HTTP engine's default transport, without an overall time-out.
  std::shared_ptr<const base::http::Client> httpClient;
  // Null: JsonDecoder.
  std::shared_ptr<const Decoder> decoder;

  CtxClient() = default;
  explicit CtxClient(std::shared_ptr<const base::http::Client> client,
                     std::shared_ptr<const Decoder> dec = nullptr)
      : httpClient(std::move(client)), decoder(std::move(dec)) {}

  // Sends a prepared request: "X-Reqid" set to the id of the context's request logger (a new
  // logger when it holds none) unless it already has that value; "User-Agent" set to the
  // current user agent when the request has none; the reply's "X-Log" values appended to the
  // logger's entries when the exchange succeeded. A context that has ended before the send
  // fails with status 499 and the context's error text, sending nothing; a context that ends
  // during the exchange or a body read aborts it and the error gets status 499. The status of
  // the reply is not checked.
  Result<ResponsePtr> Do(const Context& ctx, base::http::Request& req) const;

  // Calls that return the reply.
  Result<ResponsePtr> Head(const Context& ctx, std::string_view url) const;  // url as it stands
  Result<ResponsePtr> Get(const Context& ctx, std::string_view url) const;
  Result<ResponsePtr> Delete(const Context& ctx, std::string_view url) const;
  Result<ResponsePtr> PostEx(const Context& ctx, std::string_view url) const;
  // A POST without body that asks for a CRC-framed reply (DoWithCrcCheck).
  Result<ResponsePtr> PostWithCrcCheck(const Context& ctx, std::string_view url) const;
  // body with "Content-Type" bodyType and length bodyLength (-1: unknown, sent chunked).
  Result<ResponsePtr> PostWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                               std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  Result<ResponsePtr> PutWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                              std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  Result<ResponsePtr> PostWith64(const Context& ctx, std::string_view url, std::string_view bodyType,
                                 std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  Result<ResponsePtr> PostWithForm(const Context& ctx, std::string_view url, const base::url::Values& form) const;
  template <class T>
  Result<ResponsePtr> PostWithJson(const Context& ctx, std::string_view url, const T& data) const {
    auto body = detail::EncodeJson(data);
    if (body.err) return body.err;
    return sendBytes(ctx, "POST", url, "application/json", std::move(body.value));
  }
  template <class T>
  Result<ResponsePtr> PostWithBson(const Context& ctx, std::string_view url, const T& data) const {
    auto body = detail::EncodeBson(data);
    if (body.err) return body.err;
    return sendBytes(ctx, "POST", url, "application/bson", std::move(body.value));
  }
  template <class T>
  Result<ResponsePtr> PutWithJson(const Context& ctx, std::string_view url, const T& data) const {
    auto body = detail::EncodeJson(data);
    if (body.err) return body.err;
    return sendBytes(ctx, "PUT", url, "application/json", std::move(body.value));
  }

  // Decoded calls (see CtxCallRetWithDecoder).
  // A POST without body, "Content-Type" application/x-www-form-urlencoded, length 0.
  Error Call(const Context& ctx, Ret ret, std::string_view url) const;
  Error CallWithForm(const Context& ctx, Ret ret, std::string_view url, const base::url::Values& form) const;
  template <class T>
  Error CallWithJson(const Context& ctx, Ret ret, std::string_view url, const T& data) const {
    return callRet(ctx, ret, PostWithJson(ctx, url, data));
  }
  template <class T>
  Error CallWithBson(const Context& ctx, Ret ret, std::string_view url, const T& data) const {
    return callRet(ctx, ret, PostWithBson(ctx, url, data));
  }
  template <class T>
  Error PutCallWithJson(const Context& ctx, Ret ret, std::string_view url, const T& data) const {
    return callRet(ctx, ret, PutWithJson(ctx, url, data));
  }
  Error CallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                 std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  Error PutCallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                    std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  Error CallWith64(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                   std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  // As Call, with every value of header added under its name.
  Error CallWithHeader(const Context& ctx, Ret ret, std::string_view url, const base::http::Header& header) const;
  Error GetCall(const Context& ctx, Ret ret, std::string_view url) const;
  // A GET of url + "?" (or "&" when url holds a "?") + the encoded form.
  Error GetCallWithForm(const Context& ctx, Ret ret, std::string_view url, const base::url::Values& form) const;
  Error DeleteCall(const Context& ctx, Ret ret, std::string_view url) const;

  // CRC-framed calls.
  // Sends req with its body CRC-framed ("X-Crc-Encoded: 1"; a known length grows to the framed
  // length). A reply without a non-empty "X-Ack-Crc-Encoded" is closed and the call fails with
  // an ErrorInfo of status 501.
  Result<ResponsePtr> DoAfterCrcEncoded(const Context& ctx, base::http::Request& req) const;
  // Sends req asking for a CRC-framed reply ("X-Need-Crc-Encode: 1"); a 2xx reply that says it
  // is framed ("X-Crc-Encoded") is read through the checking decoder, and a known length shrinks
  // to the plain length. A damaged chunk fails the read with "unmatched checksum".
  Result<ResponsePtr> DoWithCrcCheck(const Context& ctx, base::http::Request& req) const;
  // A POST of body with "Content-Type" bodyType, "Content-MD5" the standard Base64 of
  // contentMd5 when it is not empty, and length bodyLength; with crcEncode the body is framed
  // as by DoAfterCrcEncoded and an unacknowledged reply is closed unread and fails with 501.
  Error CallAfterCrcEncoded(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                            std::shared_ptr<base::ReadCloser> body, int64_t bodyLength, bool crcEncode,
                            std::string_view contentMd5) const;

  // Decodes a reply with this client's decoder; a failed call's error is returned as it is.
  Error callRet(const Context& ctx, Ret ret, Result<ResponsePtr> reply) const;
  Error callRet(const Context& ctx, Ret ret, base::http::Response& resp) const;

 private:
  const base::http::Client& engine() const;
  Result<ResponsePtr> sendEmpty(const Context& ctx, std::string_view method, std::string_view url) const;
  Result<ResponsePtr> sendBytes(const Context& ctx, std::string_view method, std::string_view url,
                                std::string_view bodyType, std::string body) const;
  Result<ResponsePtr> sendStream(const Context& ctx, std::string_view method, std::string_view url,
                                 std::string_view bodyType, std::shared_ptr<base::ReadCloser> body,
                                 int64_t bodyLength) const;
  // Sends through the HTTP client with the call context's watcher.
  Result<ResponsePtr> doCtx(const Context& ctx, base::http::Request& req, const xlog::LoggerPtr& xl) const;
};

// A CtxClient over client with JsonDecoder.
CtxClient NewCtxClient(std::shared_ptr<const base::http::Client> client);

// The shared client over DefaultTransport() (transport.h).
const CtxClient& DefaultCtxClient();

}  // namespace vamu::rpc
