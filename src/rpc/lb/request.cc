/*
 * Builds requests and keeps the content length in step with the body: 0 without one, -1 for a
 * random-access body, and the reader's own length or -1 for a sequential one. The constructors
 * share Bare for the method, URL and context, then attach their kind of body.
 */
#include "rpc/lb/request.h"

#include "foundation/bytes/reader.h"
#include "rpc/rpc/ctx_client.h"

namespace vamu::lb {

namespace {

class BytesBody : public base::ReaderAt {
 public:
  explicit BytesBody(std::string data) : data_(std::move(data)) {}
  // A short read returns its bytes together with EOF: with 5 bytes held, 10 asked at offset 2 give
  // 3 and EOF, while 3 asked there give 3 and no error.
  base::IoResult ReadAt(std::span<char> buf, int64_t off) override {
    if (off < 0) return {0, base::Errno(EINVAL)};
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (static_cast<uint64_t>(off) >= data_.size()) return {0, base::ErrEOF()};
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
    std::copy_n(data_.data() + off, n, buf.data());
    return {n, n < buf.size() ? base::ErrEOF() : nullptr};
  }

 private:
  std::string data_;
};

}  // namespace

Request Request::WithContext(const Context& ctx) const {
  // The copy shares Body and OnceBody with the original, so a OnceBody read through one is used up
  // for both.
  Request r = *this;
  r.req.ctx = ctx;
  return r;
}

namespace {

// A request without a body yet (the "-H host url" form of the plain client is understood).
Result<Request> Bare(const Context& ctx, std::string_view method, std::string_view url) {
  auto r = rpc::NewRequest(ctx, method, url);
  if (r.err) return r.err;
  Request out;
  out.req = std::move(r.value);
  out.req.ctx = ctx;
  out.req.contentLength = 0;
  return out;
}

}  // namespace

Result<Request> NewRequestWithContext(const Context& ctx, std::string_view method, std::string_view url,
                                      std::shared_ptr<base::ReaderAt> body) {
  auto out = Bare(ctx, method, url);
  if (out.err) return out;
  // Tested before the move below, which leaves body null.
  if (body) out.value.req.contentLength = -1;
  out.value.Body = std::move(body);
  return out;
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::shared_ptr<base::ReaderAt> body) {
  return NewRequestWithContext(Context(), method, url, std::move(body));
}

Result<Request> NewReaderRequestWithContext(const Context& ctx, std::string_view method, std::string_view url,
                                            std::shared_ptr<base::Reader> body) {
  auto out = Bare(ctx, method, url);
  if (out.err) return out;
  if (body) {
    auto* mem = dynamic_cast<bytes::Reader*>(body.get());
    out.value.req.contentLength = mem ? mem->Len() : -1;
  }
  out.value.OnceBody = std::move(body);
  return out;
}

std::shared_ptr<base::ReaderAt> NewBytesBody(std::string data) { return std::make_shared<BytesBody>(std::move(data)); }

}  // namespace vamu::lb
