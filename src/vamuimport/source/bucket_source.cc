/*
 * Turns listed objects into tasks stamped with the configured endpoint and bucket, and supplies
 * the settings check and log lines that go with such a listing.
 */
#include "vamuimport/source/bucket_source.h"

#include "foundation/log/log.h"
#include "vamuimport/api/endpoint.h"

namespace vamu::source {

model::Src BucketSource::WithEndpoint(model::Src src) {
  src.src_endpoint = api::CreateEndPoint(src.use_https, src.src_endpoint);
  return src;
}

ListedObject BucketSource::Listed(base::objstore::ObjectEntry& o) const {
  model::TaskInfo t;
  t.result.key = o.key;
  t.result.size = o.size;
  // Moved only after result.key has taken its copy; the entry's key is unspecified from here on,
  // so the caller must not read it again.
  t.result.list_marker = std::move(o.key);
  t.src_endpoint = src_.src_endpoint;
  t.src_bucket = src_.src_bucket;
  return {std::move(t), o.lastModified};
}

void BucketSource::OnListingDone() { log::Infof("ListBucket from bucket {} done", src_.src_bucket); }

void BucketSource::ReportSignFailure(const model::TaskInfo& task, const base::Error& err) {
  log::Errorf("cannot make the download url of task {} key {}: {}", task.result.index, task.result.src_key, err);
}

void BucketSource::LogSourceBucket() const { log::Info("Scheduler : the src bucket is ", src_.src_bucket); }

std::string BucketSource::GetSourceBucket() {
  LogSourceBucket();
  return src_.src_bucket;
}

bool BucketSource::HasBucketSettings() const {
  // Tests only for emptiness: one empty setting gives false, while wrong keys still pass.
  return !src_.src_bucket.empty() && !src_.src_endpoint.empty() && !src_.src_access_key.empty() &&
         !src_.src_secret_key.empty();
}

}  // namespace vamu::source
