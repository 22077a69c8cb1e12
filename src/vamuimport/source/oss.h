// The OSS source: the objects of an OSS bucket, listed by marker as tasks whose download URLs
// are signed GETs, made afresh at every hand-out. With a key file, the key file lists instead.
//
// Threads as for every Source: MakeTaskDownloadUrl runs on hand-out threads at once with the
// listing thread and only reads the settings and the bucket handle, which allows that.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/oss/client.h"
#include "vamuimport/model/config.h"
#include "vamuimport/source/bucket_source.h"

namespace vamu::source {

class OSS final : public BucketSource {
 public:
  // src_endpoint gets its scheme by use_https; the client takes it and the keys. A client that
  // cannot be made is fatal.
  explicit OSS(const model::Src& src, base::Clock* signingClock = nullptr);
  ~OSS() override;

  // src_bucket, src_endpoint and both keys must be set.
  void CheckSource() override;
  // download_url = a GET of src_key, signed for Expires seconds.
  void MakeTaskDownloadUrl(model::TaskInfo* task) override;

 protected:
  // Pages of 1000 from the marker; a service error is logged, and one with a 4xx status other
  // than 408 and 429 is fatal; every other failure (throttling included) is retried.
  bool ListPass(Rescan& rescan) override;

 private:
  std::optional<base::oss::Bucket> bucket_;
};

std::unique_ptr<OSS> NewOSS(const model::Src& src);

}  // namespace vamu::source
