// The CRC-framed calls of CtxClient.
#include <fmt/format.h>

#include "base/base64.h"
#include "foundation/crc32util/crc32util.h"
#include "rpc/rpc/ctx_client.h"

namespace vamu::rpc {

namespace http = base::http;

namespace {

// A body whose reads go through the framing encoder or the checking decoder over another body,
// and whose close goes to that body.
class readerCloser : public base::ReadCloser {
 public:
  enum Kind { kEncode, kDecode };
  readerCloser(std::shared_ptr<base::ReadCloser> inner, Kind kind) : inner_(std::move(inner)) {
    if (kind == kEncode) {
      r_ = crc32util::NewSimpleEncoder(*inner_);
    } else {
      r_ = crc32util::NewSimpleDecoder(*inner_);
    }
  }
  base::IoResult Read(std::span<char> buf) override { return r_->Read(buf); }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<base::ReadCloser> inner_;
  std::unique_ptr<base::Reader> r_;
};

std::shared_ptr<base::ReadCloser> Framed(std::shared_ptr<base::ReadCloser> body) {
  return std::make_shared<readerCloser>(std::move(body), readerCloser::kEncode);
}

// The error of a reply that does not acknowledge a framed body. The URL is named without its
// query, which may be signed.
Error NotAcknowledged(const http::Request& req) {
  return NewError(501, fmt::format("server do not ack that body has been crc encoded. reqId:{}, reqUrl:{}",
                                   req.header.Get("X-Reqid"), http::UrlForError(req.url)));
}

bool Acknowledged(const http::Response& resp) { return !resp.header.Get(AckCrcEncodedHeader).empty(); }

}  // namespace

Result<ResponsePtr> CtxClient::DoAfterCrcEncoded(const Context& ctx, http::Request& req) const {
  req.header.Set(CrcEncodedHeader, "1");
  if (req.body) {
    req.body = Framed(req.body);
    if (req.getBody) {
      // A body sent again is framed again.
      req.getBody = [plain = req.getBody]() -> Result<std::shared_ptr<base::ReadCloser>> {
        auto b = plain();
        if (b.err) return b.err;
        return Framed(std::move(b.value));
      };
    }
  }
  if (req.contentLength >= 0) req.contentLength = crc32util::EncodeSize(req.contentLength);
  auto r = Do(ctx, req);
  if (r.err || Acknowledged(*r.value)) return r;
  // The server took the framed body for a plain one: its reply is not an answer to this request.
  r.value->body->Close();
  return NotAcknowledged(req);
}

Result<ResponsePtr> CtxClient::DoWithCrcCheck(const Context& ctx, http::Request& req) const {
  req.header.Set(NeedCrcEncodeHeader, "1");
  auto r = Do(ctx, req);
  if (r.err) return r;
  http::Response& resp = *r.value;
  if (resp.statusCode / 100 == 2 && !resp.header.Get(CrcEncodedHeader).empty()) {
    resp.body = std::make_unique<readerCloser>(std::shared_ptr<base::ReadCloser>(std::move(resp.body)),
                                               readerCloser::kDecode);
    if (resp.contentLength >= 0) resp.contentLength = crc32util::DecodeSize(resp.contentLength);
  }
  return r;
}

Error CtxClient::CallAfterCrcEncoded(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                                     std::shared_ptr<base::ReadCloser> body, int64_t bodyLength, bool crcEncode,
                                     std::string_view contentMd5) const {
  if (crcEncode && body) body = Framed(std::move(body));
  auto req = NewRequest(ctx, "POST", url, std::move(body));
  if (req.err) return req.err;
  http::Request& r = req.value;
  if (!contentMd5.empty()) r.header.Set("Content-MD5", base::StdBase64(contentMd5));
  r.header.Set("Content-Type", std::string(bodyType));
  if (crcEncode) r.header.Set(CrcEncodedHeader, "1");
  if (r.body) r.contentLength = crcEncode && bodyLength >= 0 ? crc32util::EncodeSize(bodyLength) : bodyLength;
  auto reply = Do(ctx, r);
  if (reply.err) return reply.err;
  if (crcEncode && !Acknowledged(*reply.value)) {
    reply.value->body->Close();
    return NotAcknowledged(r);
  }
  return callRet(ctx, ret, *reply.value);
}

}  // namespace vamu::rpc
