// The transfer of one task (UploadTransfer): skips (insert-only key present, key reported
// deleted), the upload hosts, the object opened from a local file or downloaded, the size and
// hash checks, the reader chain (optional content-hash tee, optional part cache, bandwidth
// controller, MD5 and part-hash reader), the upload token and the upload in one request or in
// parts. Every outcome is a task status, status code and error text.
//
// Thread safety: one UploadTransfer serves every executor at once. Each Upload call owns its
// readers, cache, digest and completion record; the clients, the upload transport, the
// bandwidth controller and the metrics are shared and safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vamuimport/model/config.h"
#include "vamuimport/worker/download.h"
#include "vamuimport/worker/transfer.h"

namespace vamu::worker {

// The upload token's validity.
inline constexpr std::chrono::seconds UpTokenExpires{86400};

struct TransferOptions {
  // From this size on the object goes in parts (one in flight at a time); below it in one
  // request. Also the bound of the token's checksum and of the whole-object cache section.
  int64_t multipartFrom = model::MinFileSizeUseResumeUploader;
  // See StallGuard.
  std::chrono::milliseconds stallLimit = DownloadStallLimit;
  // The pause between attempts of a part (the upload client's own retries).
  std::chrono::milliseconds partRetryInterval = std::chrono::milliseconds(3000);
};

class UploadTransfer final : public Transfer {
 public:
  UploadTransfer(const Resources& res, TransferOptions opts);

  model::TaskInfo Upload(const xlog::LoggerPtr& xl, metrics::TaskMetrics& tm, const model::TaskInfo& task) override;

  // Whether the deleted-key query service reports the key deleted (false without the service,
  // and on any failure, the end of ctx included).
  bool isDel(const base::Context& ctx, const std::string& key, const std::string& itbl) const;
  // The worker's own upload hosts of a region, or empty.
  std::string SelectToHost(const std::string& region) const;

 private:
  struct Run;
  Resources res_;
  TransferOptions opts_;
};

// The transfer factory of the real worker.
TransferFactory NewUploadTransfer(TransferOptions opts = {});

}  // namespace vamu::worker
