/*
 * Signs requests in a plain and an admin form, both through the shared digest function with the
 * IncBodyNonEmpty body rule; the admin form differs in its line ending and header layout.
 */
#include "storage/auth/wrexmac.h"

#include "base/base64.h"

namespace vamu::wrexmac {

base::Result<std::string> SignRequest(std::string_view secretKey, base::http::Request& req) {
  return auth::SignRequestDigest(secretKey, req, auth::IncBodyNonEmpty(req));
}

base::Result<std::string> SignAdminRequest(std::string_view secretKey, base::http::Request& req, std::string_view su) {
  std::string lineEnd = "\nAuthorization: WrexAdmin ";
  // For target "/x" and su "s" the signed text is "/x\nAuthorization: WrexAdmin s\n\n", then any
  // included body. This ties su to the digest, so the header must carry the same su.
  lineEnd.append(su).append("\n\n");
  return auth::SignRequestDigest(secretKey, req, auth::IncBodyNonEmpty(req), lineEnd);
}

base::Error Mac::Auth(base::http::Request& req) const {
  return auth::SetWrexAuthorization(AccessKey, SecretKey, req, auth::IncBodyNonEmpty(req));
}

base::Error Mac::AdminAuth(base::http::Request& req, std::string_view suInfo) const {
  auto sum = SignAdminRequest(SecretKey, req, suInfo);
  if (sum.err) return sum.err;
  std::string value = "WrexAdmin ";
  value.append(suInfo).append(":").append(AccessKey).append(":").append(base::UrlsafeBase64(sum.value));
  req.header.Set("Authorization", std::move(value));
  return nullptr;
}

}  // namespace vamu::wrexmac
