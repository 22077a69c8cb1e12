// The S3 source: the objects of a bucket of an S3-compatible store, listed (version 1, by marker)
// as tasks whose download URLs are presigned GETs, made afresh at every hand-out. With a key
// file, the key file lists instead.
//
// Threads as for every Source: MakeTaskDownloadUrl runs on hand-out threads at once with the
// listing thread and only reads the settings and the S3 client, which allows that.
#pragma once

#include <memory>
#include <string>

#include "base/s3/client.h"
#include "vamuimport/model/config.h"
#include "vamuimport/source/bucket_source.h"

namespace vamu::source {

class S3 final : public BucketSource {
 public:
  // src_endpoint gets its scheme by use_https; the client takes the keys, src_s3_region,
  // s3_force_path_style and s3_disable_ssl (and a transport that skips certificate checks with
  // insecure_skip_verify). Settings the client refuses are fatal.
  explicit S3(const model::Src& src, base::Clock* signingClock = nullptr);
  ~S3() override;

  // src_bucket, src_endpoint, both keys and src_s3_region must be set.
  void CheckSource() override;
  // Logs the bucket; returns the empty string.
  std::string GetSourceBucket() override;
  // download_url = a GET of src_key in the task's src_bucket, presigned for Expires seconds.
  void MakeTaskDownloadUrl(model::TaskInfo* task) override;

 protected:
  // Pages of 1000 from the marker; a missing bucket is fatal, every other failure retried. The
  // next page starts after the last key of a page, whether or not it became a task.
  bool ListPass(Rescan& rescan) override;

 private:
  std::unique_ptr<base::s3::Client> client_;
};

std::unique_ptr<S3> NewS3(const model::Src& src);

}  // namespace vamu::source
