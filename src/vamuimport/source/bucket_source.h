// What the kinds that list a store's bucket (OSS, S3, same-platform) share beyond the listing
// machinery: the eigenvalue from the settings, the line at the end of a listing, and the report
// of a download URL that could not be signed.
//
// Threads as for ListingSource; ReportSignFailure may run on any hand-out thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/objstore/common.h"
#include "vamuimport/model/config.h"
#include "vamuimport/model/task.h"
#include "vamuimport/source/listing_source.h"

namespace vamu::source {

class BucketSource : public ListingSource {
 public:
  // The remote eigenvalue, then "-file-" and the key file's MD5 with a key file.
  std::string GetEigenvalue() override { return WithKeyFile(RemoteEigenvalue(src_)); }
  // Logs "Scheduler : the src bucket is " and the bucket; returns src_bucket.
  std::string GetSourceBucket() override;

 protected:
  using ListingSource::ListingSource;

  // The settings with src_endpoint given its scheme by use_https.
  static model::Src WithEndpoint(model::Src src);

  // The task of a listed object: key and list_marker the object key, its size, the source's
  // endpoint and bucket; with the object's time for a rescan pass.
  ListedObject Listed(base::objstore::ObjectEntry& o) const;
  // "ListBucket from bucket %s done".
  void OnListingDone() override;
  // Logs that the task's download URL could not be made (the task then goes out without one and
  // its download fails): the task's index and key and the error, never the URL or a key.
  static void ReportSignFailure(const model::TaskInfo& task, const base::Error& err);
  // The line of GetSourceBucket: "Scheduler : the src bucket is " and the bucket.
  void LogSourceBucket() const;
  // src_bucket, src_endpoint, src_access_key and src_secret_key all set.
  bool HasBucketSettings() const;
};

}  // namespace vamu::source
