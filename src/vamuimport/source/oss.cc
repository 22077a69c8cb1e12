#include "vamuimport/source/oss.h"

#include "foundation/log/log.h"
#include "vamuimport/api/transport.h"

namespace vamu::source {
OSS::OSS(const model::Src& src, base::Clock* signingClock) : BucketSource(WithEndpoint(src)) {
  // The settings are checked before the store client, which refuses some of them in words of
  // its own.
  CheckSource();
  base::oss::Options opts;
  // The engine's transport, so a listing reply that stalls is ended like any other exchange.
  opts.httpClient = std::make_shared<base::http::Client>();
  opts.httpClient->transport = api::NewTransport({});
  if (signingClock) opts.clock = signingClock;
  auto [client, err] = base::oss::Client::New(src_.src_endpoint, src_.src_access_key, src_.src_secret_key, opts);
  if (err) log::Fatal{err};
  bucket_ = client->GetBucket(src_.src_bucket);
}

OSS::~OSS() { StopListing(); }

std::unique_ptr<OSS> NewOSS(const model::Src& src) { return std::make_unique<OSS>(src); }

void OSS::CheckSource() {
  if (!HasBucketSettings()) {
    log::Fatal("src_type is oss ,but no src_bucket or src_endpoint or src_access_key or src_secret_key");
  }
}

void OSS::MakeTaskDownloadUrl(model::TaskInfo* task) {
  auto [u, err] = bucket_->SignURL(task->result.src_key, "GET", std::chrono::seconds(model::Expires));
  if (err) ReportSignFailure(*task, err);
  task->result.download_url = std::move(u);
}

bool OSS::ListPass(Rescan& rescan) {
  PageHooks hooks;
  hooks.request = [this, &rescan](const std::string& marker, Page* page) -> base::Error {
    auto [listed, err] = bucket_->ListObjects(rescan.ctx(), base::oss::ListOptions{marker, src_.src_prefix, 1000});
    if (err) return err;
    for (base::objstore::ObjectEntry& o : listed.contents) page->objects.push_back(Listed(o));
    page->nextMarker = std::move(listed.nextMarker);
    page->truncated = listed.isTruncated;
    return nullptr;
  };
  hooks.fatalRule = [](const base::Error& err) {
    const auto* se = base::As<base::oss::ServiceError>(err);
    if (!se) return;
    log::Error(se->text());
    // A throttled or timed-out request is asked again like a 5xx; other client errors will not heal.
    const int status = se->statusCode();
    if (status / 100 == 4 && status != 408 && status != 429) log::Fatal{err};
  };
  hooks.summaryFormat = "IsTruncated: {}, list len: {}  tasks: {}";
  return RunPagePass(src_, rescan, hooks);
}

}  // namespace vamu::source
