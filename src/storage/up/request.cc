/*
 * Sets the token and forwarding headers of upload requests, encodes object keys for paths, and
 * sends a request and decodes its reply.
 */
#include "storage/up/request.h"

#include "base/base64.h"

namespace vamu::up::detail {

void SetUpHeaders(base::http::Request& req, std::string_view uptoken, const Option* opt) {
  req.header.Set("Authorization", "UpToken " + std::string(uptoken));
  if (!opt) return;
  if (!opt->ForwardedIp.empty()) req.header.Set("X-Forwarded-For", opt->ForwardedIp);
  if (!opt->ForwardedPort.empty()) req.header.Set("X-Forwarded-Port", opt->ForwardedPort);
}

std::string EncodeKey(std::string_view key) { return base::UrlsafeBase64(key); }

Error Call(const lb::IClient& conn, const xlog::LoggerPtr& xl, lb::Request& req, rpc::Ret ret) {
  auto resp = conn.Do(xl, req);
  // A failed send ends here with ret untouched; resp.value is dereferenced only past this check.
  if (resp.err) return resp.err;
  return rpc::CallRet(xl, ret, *resp.value);
}

}  // namespace vamu::up::detail
