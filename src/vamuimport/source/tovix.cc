/*
 * Turns a bucket's objects into download tasks, page by page, and signs a private URL for each
 * task at hand-out. Construction builds the manager that the other calls share and fills an unset
 * src_endpoint from the bucket's domains, so CheckSource has to come after it. ListPass hands its
 * page hooks to RunPagePass, and MakeTaskDownloadUrl works from the endpoint and manager left by
 * construction.
 */
#include "vamuimport/source/tovix.h"

#include "foundation/errors/errors.h"
#include "foundation/log/log.h"
#include "storage/rs/marker.h"
#include "vamuimport/api/endpoint.h"
#include "vamuimport/api/transport.h"
#include "vamuimport/url/escape.h"

namespace vamu::source {

namespace {

// putTime counts units of 100 ns since the Unix epoch; split so that no value overflows.
base::Time PutTimeOf(int64_t putTime) {
  // For example, 15'000'000 units give 1 second and a rest of 5'000'000 units, which is
  // 500'000'000 ns.
  constexpr int64_t kPerSecond = 10'000'000;
  return base::Time::Unix(putTime / kPerSecond, putTime % kPerSecond * 100);
}

}  // namespace

Tovix::Tovix(const model::Src& src, base::Clock* clock) : BucketSource(src) {
  auto transport = api::NewTransport({api::TransportInsecureSkipVerify(src_.insecure_skip_verify)});
  api::Config cfg = api::NewConfig({
      api::ConfigUseHttps(src_.use_https),
      api::ConfigUcHost(src_.tovix_uc_host),
      api::ConfigRsfHost(src_.tovix_rsf_host),
      api::ConfigClientTransport(std::move(transport)),
      api::ConfigCredentials(wrexmac::Mac{src_.src_access_key, src_.src_secret_key}),
  });
  if (clock) cfg.clock = clock;
  auto [manager, err] = api::NewManager(src_.src_bucket, cfg);
  if (err) log::Fatalf("Tovix Src, create api manager error:{}", err);
  apiManager_ = std::move(manager);
  if (base::Error e = getBucketEndpointFromServer()) log::Warnf("Tovix get endpoint error:{}", e);
}

// The listing must end here: once this body is left, apiManager_ is destroyed and ListPass can no
// longer be reached through the base.
Tovix::~Tovix() { StopListing(); }

std::unique_ptr<Tovix> NewTovix(const model::Src& src) { return std::make_unique<Tovix>(src); }

// The result points into domains, so it is valid only while that vector lives unchanged.
const api::DomainInfo* FirstDownloadDomain(const std::vector<api::DomainInfo>& domains) {
  for (const api::DomainInfo& d : domains) {
    if (d.domain && !d.freeze_types && d.domaintype == 1) return &d;
  }
  return nullptr;
}

base::Error Tovix::getBucketEndpointFromServer() {
  if (!src_.src_endpoint.empty()) return nullptr;
  auto [domains, err] = apiManager_->GetBucketDomainsFromServer(base::Context::Background(), src_.src_bucket);
  if (err) return err;
  if (domains.empty()) return base::NewError("domains is empty");
  // Records without a usable domain are no error here: src_endpoint stays empty, which CheckSource
  // is there to catch.
  if (const api::DomainInfo* d = FirstDownloadDomain(domains)) {
    src_.src_endpoint = api::CreateEndPoint(src_.use_https, *d->domain);
  }
  return nullptr;
}

void Tovix::CheckSource() {
  if (!HasBucketSettings()) {
    log::Fatal("src_type is tovix ,but no src_bucket or src_endpoint or src_access_key or src_secret_key");
  }
}

void Tovix::MakeTaskDownloadUrl(model::TaskInfo* task) {
  // The key "a/b?c" becomes "a/b%3Fc": its slashes still separate, while a bare "?" would start
  // the query.
  std::string base = src_.src_endpoint + "/" + url::EscapeEx(task->result.src_key, url::EncodePath);
  task->result.download_url = apiManager_->MakePrivateUrl(base, static_cast<uint32_t>(model::Expires));
}

bool Tovix::ListPass(Rescan& rescan) {
  PageHooks hooks;
  hooks.request = [this, &rescan](const std::string& marker, Page* page) -> base::Error {
    auto [listed, err] = apiManager_->ListWithParts(rescan.ctx(), src_.src_prefix, marker, 1000);
    // The end of the data arrives as an error beside the last items, so it must not drop the page.
    const bool last = base::Is(err, base::ErrEOF());
    if (err && !last) return err;
    for (vamuapi::ListItem& it : listed.items) {
      model::TaskInfo t;
      // Encoded before the key is moved out below. Each task carries a marker for its own key, not
      // just for its page; if encoding fails, the task is still listed, with an empty marker.
      auto [listMarker, markerErr] = rsfmarker::Marker{0, it.Key}.Encode();
      if (!markerErr) t.result.list_marker = std::move(listMarker);
      t.result.key = std::move(it.Key);
      t.result.size = it.Fsize;
      t.result.hash = std::move(it.Hash);
      t.result.parts = std::move(it.Parts);
      t.src_endpoint = src_.src_endpoint;
      t.src_bucket = src_.src_bucket;
      page->objects.push_back({std::move(t), PutTimeOf(it.PutTime)});
    }
    page->nextMarker = std::move(listed.marker);
    page->truncated = !last;
    return nullptr;
  };
  hooks.fatalRule = [](const base::Error& err) {
    if (errors::HttpCodeOf(err).first == model::UploadFailBucketNotExist) log::Fatal{err};
  };
  return RunPagePass(src_, rescan, hooks);
}

}  // namespace vamu::source
