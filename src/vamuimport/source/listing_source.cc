/*
 * Lists a source either through a key-file source or through the kind's own passes, decided once
 * in the constructor by whether http_ is made. Hooks, task count and ListSource then go to http_
 * when it exists. Otherwise ListSource starts a thread on which Rescan calls ListPass, so hooks
 * and clock must be set before it.
 */
#include "vamuimport/source/listing_source.h"

#include <algorithm>
#include <utility>

#include "foundation/log/log.h"
#include "vamuimport/model/config_check.h"
#include "vamuimport/source/http.h"

namespace vamu::source {

ListingSource::ListingSource(const model::Src& src) : src_(src) {
  if (!src_.key_file.empty()) {
    log::Infof("src_type :{} has local keyFile", src_.src_type);
    http_ = NewHTTP(src_);
  }
  // Has to precede the conversion to seconds below, which would otherwise store a configured 0
  // instead of 7200.
  model::ApplyIncrementalModeInterval(src_);
  incrementalModeIntervalTime_ = std::chrono::seconds(src_.incremental_mode_interval);
}

ListingSource::~ListingSource() { StopListing(); }

std::string ListingSource::GetProgressFileName(std::string_view base) {
  return std::string(base) + "-" + GetEigenvalue();
}

void ListingSource::UseListingHooks(ListingHooks hooks) {
  // Copied to http_ before the move below, which would leave nothing to pass on.
  if (http_) http_->UseListingHooks(hooks);
  hooks_ = std::move(hooks);
}

base::Result<int64_t> ListingSource::GetTaskCount() {
  if (http_) return http_->GetTaskCount();
  if (src_.src_objects_count != 0) {
    log::Warnf(
        "the src_objects_count is {}. If the count is not match with the real count of objects in src "
        "bucket,the progress info about done_percent will be inaccurate",
        src_.src_objects_count);
    return src_.src_objects_count;
  }
  return base::NewError("src_objects_count should not be 0");
}

void ListingSource::ListSource(int64_t latestOffset, int64_t latestIndex, std::string latestMarker,
                               bool firstAllScanDone, base::Time latestScanTime,
                               std::shared_ptr<TaskQueue> queue) {
  if (http_) {
    http_->ListSource(latestOffset, latestIndex, std::move(latestMarker), firstAllScanDone, latestScanTime,
                      std::move(queue));
    return;
  }
  ResumePoint from{latestIndex, std::move(latestMarker), firstAllScanDone, latestScanTime};
  OnListSource(from);
  // The closure owns the resume point and a share of the queue, so both outlive this call; src_,
  // hooks_ and clock_ are reached through this, so the thread must be stopped before they go.
  thread_.Start([this, from = std::move(from), queue = std::move(queue)](const base::Context& ctx) {
    Rescan rescan(src_, incrementalModeIntervalTime_, *clock_, ctx, *queue, from, hooks_);
    rescan.Run([this](Rescan& r) { return ListPass(r); }, [this] { OnListingDone(); });
  });
}

std::string ListingSource::WithKeyFile(std::string eigen) const {
  if (!http_) return eigen;
  return eigen + "-file-" + http_->settings().key_file_md5;
}

std::string RemoteEigenvalue(const model::Src& src) {
  std::string e = src.src_type + "-" + src.src_access_key + "-" + src.src_bucket;
  // Returning here keeps any "/" in the first three parts; with type s3, key K, bucket b and
  // prefix a/c/ the result is s3-K-b-a-c-.
  if (src.src_prefix.empty()) return e;
  e += "-" + src.src_prefix;
  std::replace(e.begin(), e.end(), '/', '-');
  return e;
}

}  // namespace vamu::source
