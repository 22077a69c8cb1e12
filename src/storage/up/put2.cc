// The one-request upload.

#include "base/base64.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/request.h"
#include "storage/up/request.h"
#include "storage/up/uploader.h"

namespace vamu::up {

namespace {

// The caller's stream as the request's one-shot body (the caller keeps it).
class BorrowedReader : public base::Reader {
 public:
  explicit BorrowedReader(base::Reader& r) : r_(r) {}
  base::IoResult Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  base::Reader& r_;
};

}  // namespace

Error Uploader::Put2(const Context& ctx, rpc::Ret ret, std::string_view uptoken, std::string_view key,
                     base::Reader& data, int64_t size, const PutExtra& extra) const {
  if (size < 0) return Error(httputil::NewError(400, "invalid size"));
  xlog::LoggerPtr xl = xlog::FromContextSafe(ctx)->WithContext(ctx);
  std::string path = "/put/" + std::to_string(size);
  if (!extra.MimeType.empty()) path += "/mimeType/" + base::UrlsafeBase64(extra.MimeType);
  if (extra.Crc32 != 0) path += "/crc32/" + std::to_string(extra.Crc32);
  for (const auto& [name, value] : extra.Params) {
    if (name.rfind("x:", 0) == 0 && !value.empty()) path += "/" + name + "/" + base::UrlsafeBase64(value);
  }
  if (!key.empty()) path += "/key/" + detail::EncodeKey(key);
  xl->Debug("Put2", path);

  if (size == 0) {
    // Nothing will be read for the body: one read still lets the stream see its end (a
    // hashing reader runs its end step then) and report its failure.
    char probe[1];
    if (auto r = data.Read(probe); r.err && r.err != base::ErrEOF()) return r.err;
  }
  auto req = lb::NewReaderRequestWithContext(ctx, "POST", path, std::make_shared<BorrowedReader>(data));
  if (req.err) return req.err;
  req.value.req.header.Set("Content-Type", "application/octet-stream");
  Option opt{extra.ForwardedIp, extra.ForwardedPort};
  detail::SetUpHeaders(req.value.req, uptoken, &opt);
  req.value.req.contentLength = size;
  return detail::Call(*Conn, xl, req.value, ret);
}

}  // namespace vamu::up
