#include "storage/up/uploader.h"

#include <algorithm>

#include "rpc/lb/config.h"

namespace vamu::up {

const httputil::ErrorInfoPtr& ErrMd5NotMatch() {
  static const httputil::ErrorInfoPtr e = httputil::NewError(406, "md5 not match");
  return e;
}

const char UpProcessKey[] = "up_process";

Context WithUpProcess(const Context& ctx, int n) {
  return base::WithValue(ctx, UpProcessKey, std::make_shared<const int>(n));
}

void CompleteMultipart::Sort() {
  std::stable_sort(Parts.begin(), Parts.end(),
                   [](const Part& a, const Part& b) { return a.PartNumber < b.PartNumber; });
}

Result<Uploader> NewUploader(const UploadConfig& cfg) {
  if (cfg.UploadPartSize < 0) return Error(httputil::NewError(400, "invalid upload part size"));
  if (cfg.UpHosts.empty()) return Error(httputil::NewError(400, "no upload hosts"));
  Uploader u;
  lb::Config lbc;
  lbc.Hosts = cfg.UpHosts;
  u.Conn = std::make_shared<lb::Client>(lb::New(lbc, cfg.Transport));
  u.UploadPartSize = cfg.UploadPartSize == 0 ? DefaultUploadPartSize : cfg.UploadPartSize;
  return u;
}

}  // namespace vamu::up
