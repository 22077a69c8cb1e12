// Decoding of RPC replies: the decode target (Ret), the Decoder interface with its JSON form,
// the reply decoders that turn a 2xx reply into a value and any other reply into an ErrorInfo,
// and ResponseError itself.
//
// Every reply decoder reads the rest of the body and closes it on every way out, so the
// connection can be reused. The functions keep no state; a Decoder must be safe to use from
// many threads at once (JsonDecoder is).
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>
#include <typeinfo>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/io.h"
#include "base/json.h"
#include "foundation/xlog/xlog.h"
#include "rpc/rpc/errors.h"

namespace vamu::rpc {

template <class T>
concept JsonDecodable = requires(const base::json::Value& v, T& t, const base::json::DecodeOptions& o) {
  { base::json::Codec<T>::Decode(v, t, std::string_view(), o) } -> std::convertible_to<Error>;
};

// Where a reply is decoded to: a pointer to the caller's value, or none (then the reply body is
// not decoded). Made implicitly from a pointer, so calls read `cli.Call(ctx, &out, url)`.
class Ret {
 public:
  Ret() = default;
  Ret(std::nullptr_t) {}  // NOLINT: implicit on purpose
  template <class T>
  Ret(T* target)  // NOLINT: implicit on purpose
      : p_(target), type_(&typeid(T)), json_(target ? &decodeJson<T> : nullptr) {}

  explicit operator bool() const { return p_ != nullptr; }
  // The target as a T, or null when it is none or of another type (for decoders of other
  // formats).
  template <class T>
  T* As() const {
    return p_ && *type_ == typeid(T) ? static_cast<T*>(p_) : nullptr;
  }
  // Decodes the first JSON value of text into the target; members the target lacks are
  // ignored, and so is whatever follows the value.
  Error DecodeJson(std::string_view text) const;

 private:
  template <class T>
  static Error decodeJson(const base::json::Value& v, void* p) {
    if constexpr (JsonDecodable<T>) {
      return base::json::DecodeValue(v, *static_cast<T*>(p), false);
    } else {
      return base::NewError(std::string("rpc: no JSON form for the reply target ") + typeid(T).name());
    }
  }

  void* p_ = nullptr;
  const std::type_info* type_ = nullptr;
  Error (*json_)(const base::json::Value&, void*) = nullptr;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Reads a value from body into ret (which is given).
  virtual Error Decode(base::Reader& body, const Ret& ret) const = 0;
};

// Reads one JSON value from the body; members the target lacks are ignored. An empty body gives
// base::ErrEOF().
// The largest reply body JsonDecoder reads; a longer one is an error.
inline constexpr int64_t kMaxJsonReplyBytes = 64 << 20;

class JsonDecoder : public Decoder {
 public:
  Error Decode(base::Reader& body, const Ret& ret) const override;
};
// The shared JsonDecoder.
const JsonDecoder& DefaultJsonDecoder();

// Decodes a reply and releases it: a 2xx reply's body goes into ret when ret is given and the
// length is not 0 (an unknown length counts), and a decode error is returned as it is; then 200
// and 204 are success and every other status, other 2xx ones included, gives ResponseError. The
// rest of the body is read and discarded and the body closed on every way out. ctx is not used.
Error CtxCallRetWithDecoder(const base::Context& ctx, Ret ret, base::http::Response& resp,
                            const Decoder& decoder);
// The same with JsonDecoder.
Error CtxCallRet(const base::Context& ctx, Ret ret, base::http::Response& resp);
// The same with a context made from the request logger.
Error CallRet(const xlog::LoggerPtr& xl, Ret ret, base::http::Response& resp);

// The ErrorInfo of a reply: its "X-Reqid", all "X-Log" values and its status; for a status of
// 300 or more with a body that may not be empty and the media type "application/json"
// (parameters ignored, case kept), the server's message and error code from the body. A body
// that does not decode leaves them empty. Reads the body but does not close it.
ErrorInfoPtr ResponseError(base::http::Response& resp);

// Reads body to its end, dropping the bytes, then closes it.
void DiscardAndClose(base::ReadCloser& body);

}  // namespace vamu::rpc
