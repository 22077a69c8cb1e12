/*
 * Turns the objects of an S3 bucket into tasks and signs a GET URL for a task on request. The
 * constructor builds one client, which both the listing and the signing use. ListPass only
 * supplies the page request and the rule for fatal errors; RunPagePass drives them with the rescan
 * state.
 */
#include "vamuimport/source/s3.h"

#include "foundation/log/log.h"
#include "vamuimport/api/transport.h"

namespace vamu::source {
S3::S3(const model::Src& src, base::Clock* signingClock) : BucketSource(WithEndpoint(src)) {
  base::s3::Config cfg;
  cfg.accessKey = src_.src_access_key;
  cfg.secretKey = src_.src_secret_key;
  cfg.region = src_.src_s3_region;
  // Taken from src_ and not from the src argument, because the base class was built from
  // WithEndpoint(src).
  cfg.endpoint = src_.src_endpoint;
  cfg.forcePathStyle = src_.s3_force_path_style;
  cfg.disableSSL = src_.s3_disable_ssl;
  // The engine's transport, so a listing reply that stalls is ended like any other exchange.
  cfg.httpClient = std::make_shared<base::http::Client>();
  cfg.httpClient->transport = api::NewTransport({api::TransportInsecureSkipVerify(src_.insecure_skip_verify)});
  if (signingClock) cfg.clock = signingClock;
  auto [client, err] = base::s3::Client::New(std::move(cfg));
  if (err) log::Fatal{err};
  client_ = std::move(client);
}

S3::~S3() { StopListing(); }

std::unique_ptr<S3> NewS3(const model::Src& src) { return std::make_unique<S3>(src); }

void S3::CheckSource() {
  if (!HasBucketSettings() || src_.src_s3_region.empty()) {
    log::Fatal(
        "src_type is s3 ,but no src_bucket or src_endpoint or src_access_key or src_secret_key or src_s3_region");
  }
}

std::string S3::GetSourceBucket() {
  LogSourceBucket();
  return "";
}

void S3::MakeTaskDownloadUrl(model::TaskInfo* task) {
  // The bucket comes from the task, not from the settings, so src_bucket must be filled in on the
  // task before this call.
  auto [u, err] = client_->PresignGetObject(task->src_bucket, task->result.src_key, std::chrono::seconds(model::Expires));
  if (err) ReportSignFailure(*task, err);
  task->result.download_url = std::move(u);
}

bool S3::ListPass(Rescan& rescan) {
  PageHooks hooks;
  hooks.request = [this, &rescan](const std::string& marker, Page* page) -> base::Error {
    base::s3::ListObjectsInput in{src_.src_bucket, src_.src_prefix, marker, 1000};
    auto [listed, err] = client_->ListObjects(rescan.ctx(), in);
    if (err) return err;
    for (base::objstore::ObjectEntry& o : listed.contents) page->objects.push_back(Listed(o));
    // S3 returns a next marker of its own only for listings with a delimiter, so the last object's
    // marker is used: a page ending at a/9 makes the next request start after a/9. An empty page
    // has no last object, and nextMarker is left as it was.
    if (!page->objects.empty()) page->nextMarker = page->objects.back().task.result.list_marker;
    page->truncated = listed.isTruncated;
    return nullptr;
  };
  hooks.fatalRule = [](const base::Error& err) {
    // A missing bucket ends the run at once; any other error passes this rule and is left to
    // RunPagePass.
    if (base::s3::ErrorCodeOf(err) == "NoSuchBucket") log::Fatal{err};
  };
  return RunPagePass(src_, rescan, hooks);
}

}  // namespace vamu::source
