// The same-platform source: the objects of another bucket of the platform, listed page by page
// through the listing service (with each object's part sizes) as tasks whose download URLs are
// private URLs of the bucket's download domain, signed afresh at every hand-out. Without a
// configured endpoint the bucket's first usable download domain is learnt at construction. With
// a key file, the key file lists instead.
//
// Threads as for every Source: MakeTaskDownloadUrl runs on hand-out threads at once with the
// listing thread and only reads the settings and the signing key; the listing thread alone
// lists (and may change the manager's listing host).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "vamuimport/api/bucket_config.h"
#include "vamuimport/model/config.h"
#include "vamuimport/source/bucket_source.h"

namespace vamu::source {

class Tovix final : public BucketSource {
 public:
  // Builds the bucket-configuration client for src_bucket with the source keys (a client that
  // cannot be made is fatal), then learns src_endpoint from the bucket's domains when it is not
  // set (a failure is only a warning). clock, when given, dates the URL deadlines.
  explicit Tovix(const model::Src& src, base::Clock* clock = nullptr);
  ~Tovix() override;

  // src_bucket, src_endpoint (configured or learnt) and both keys must be set.
  void CheckSource() override;
  // download_url = the private URL of src_endpoint + "/" + the path-escaped src_key, valid for
  // Expires seconds from now.
  void MakeTaskDownloadUrl(model::TaskInfo* task) override;

 protected:
  // Pages of 1000 with part sizes from the marker; the page that comes with the end of the data
  // is the last. A missing bucket (631) is fatal; every other failure is retried.
  bool ListPass(Rescan& rescan) override;

 private:
  base::Error getBucketEndpointFromServer();

  std::shared_ptr<api::Manager> apiManager_;
};

// The first domain record that is a usable download domain: "domain" present, "domaintype"
// present and 1, and no "freeze_types" list (an empty list is a list); null when none is.
const api::DomainInfo* FirstDownloadDomain(const std::vector<api::DomainInfo>& domains);

std::unique_ptr<Tovix> NewTovix(const model::Src& src);

}  // namespace vamu::source
