/*
 * Builds an Uploader on either a fixed host list or a registry lookup, and defines the multipart
 * helpers: the MD5 mismatch error, the context value for parts in flight, and the ordering of
 * parts.
 */
#include "storage/up/uploader.h"

#include <algorithm>

#include "rpc/lb/config.h"
#include "rpc/registry/client.h"

namespace vamu::up {

const httputil::ErrorInfoPtr& ErrMd5NotMatch() {
  // Built on the first call and kept, so every caller gets the same error object.
  static const httputil::ErrorInfoPtr e = httputil::NewError(406, "md5 not match");
  return e;
}

const char UpProcessKey[] = "up_process";

Context WithUpProcess(const Context& ctx, int n) {
  return base::WithValue(ctx, UpProcessKey, std::make_shared<const int>(n));
}

void CompleteMultipart::Sort() {
  // The stable sort leaves parts with equal numbers in their earlier relative order.
  std::stable_sort(Parts.begin(), Parts.end(),
                   [](const Part& a, const Part& b) { return a.PartNumber < b.PartNumber; });
}

Result<Uploader> NewUploader(UploadConfig& cfg) {
  if (cfg.UploadPartSize < 0) return Error(httputil::NewError(400, "invalid upload part size"));
  Uploader u;
  u.UploadPartSize = cfg.UploadPartSize == 0 ? DefaultUploadPartSize : cfg.UploadPartSize;
  if (!cfg.UpHosts.empty()) {
    lb::Config lbc;
    lbc.Hosts = cfg.UpHosts;
    // The hosts may be a peer's (a task's): one that no call can reach is the caller's fault, not
    // the process's.
    auto c = lb::NewChecked(lbc, cfg.Transport);
    if (c.err) return Error(httputil::NewError(400, "up hosts: " + base::ErrText(c.err)));
    u.Conn = std::make_shared<lb::Client>(std::move(c.value));
    return u;
  }
  auto c = registry::NewWith(cfg.LocalConfig, cfg.Transport, nullptr);
  u.Conn = std::make_shared<registry::Client>(std::move(c.value));
  // Conn is set even when the registry client reports an error, so callers must test err before
  // using the Uploader.
  return Result<Uploader>(std::move(u), std::move(c.err));
}

}  // namespace vamu::up
