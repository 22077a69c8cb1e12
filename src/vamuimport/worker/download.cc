/*
 * Starts the GET for a task's object and ends downloads whose body stops delivering. StallGuard's
 * body wrapper stamps the start of each read in an atomic, which the watchdog thread polls; on a
 * stall it cancels the context, and the wrapper swaps the failed read's error for the stall error.
 * This works only if the request runs under the guard's ctx() and the body is read through Watch.
 */
#include "vamuimport/worker/download.h"

#include "base/text.h"
#include "base/url/url.h"
#include "foundation/httputil/httputil.h"
#include "rpc/lb/request.h"
#include "vamuimport/model/task.h"

namespace vamu::worker {

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetDownloadHeaders(base::http::Request& req, const model::TaskInfo& task) {
  if (!task.result.host.empty()) req.host = task.result.host;
  if (!task.result.hash.empty()) req.header.Set("X-ZR-NOCACHE", "1");
}

}  // namespace

// ---- stall guard ----------------------------------------------------------------------

class StallGuard::Body : public base::ReadCloser {
 public:
  // The guard is held by reference, so it must outlive the wrapper; the body itself is shared.
  Body(StallGuard& g, std::shared_ptr<base::ReadCloser> r) : g_(g), r_(std::move(r)) {}
  base::IoResult Read(std::span<char> buf) override {
    // Each read gets a fresh stamp, so the limit applies to one read and not to the whole
    // download: many reads of 50 s each pass a limit of 60 s.
    g_.readingSinceNs_.store(SteadyNs());
    base::IoResult r = r_->Read(buf);
    g_.readingSinceNs_.store(0);
    // Data and a normal end pass through even if the watchdog has just fired; only a failed read
    // is renamed, as its own error would show a mere cancellation.
    if (r.err && r.err != base::ErrEOF() && g_.stalled()) r.err = g_.StallError();
    return r;
  }
  base::Error Close() override { return r_->Close(); }

 private:
  StallGuard& g_;
  std::shared_ptr<base::ReadCloser> r_;
};

StallGuard::StallGuard(const base::Context& parent, std::chrono::milliseconds limit, std::string url)
    : limit_(limit), url_(std::move(url)) {
  // A child context: cancelling the parent still ends the download, while a stall leaves the
  // parent running.
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  // Started last, since run uses the context's cancel function set just above.
  watchdog_ = std::jthread([this](std::stop_token st) { run(st); });
}

StallGuard::~StallGuard() {
  watchdog_.request_stop();
  cv_.notify_all();
  // Assigning an empty jthread joins the old thread, so run has finished with the members before
  // they are destroyed.
  watchdog_ = std::jthread();
  cancel_();
}

std::shared_ptr<base::ReadCloser> StallGuard::Watch(std::shared_ptr<base::ReadCloser> body) {
  return std::make_shared<Body>(*this, std::move(body));
}

base::Error StallGuard::StallError() const {
  return httputil::NewError(model::SrcFetchException, "download stalled: no data for " +
                                                          std::to_string(limit_.count()) + "ms, url: " + url_);
}

void StallGuard::run(std::stop_token st) {
  // A quarter of the limit, at most one second: 200 ms gives 51 ms, 60000 ms gives 1000 ms. The
  // added millisecond keeps the tick above zero for tiny limits. A stall may be noticed about one
  // tick late.
  const auto tick = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000), limit_ / 4 + std::chrono::milliseconds(1));
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    cv_.wait_for(lk, st, tick, [] { return false; });
    int64_t since = readingSinceNs_.load();
    if (since != 0 && SteadyNs() - since > std::chrono::nanoseconds(limit_).count()) {
      // Set before the cancel, because the blocked read may return at once and must already find
      // stalled() true.
      stalled_.store(true);
      cancel_();
      return;
    }
  }
}

// ---- downloads ------------------------------------------------------------------------

std::string HeaderText(const base::http::Header& h) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : h) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

std::string ScrubUrl(std::string text, const std::string& rawUrl) {
  if (rawUrl.empty()) return text;
  const std::string safe = base::url::LoggableUrl(rawUrl);
  // The search goes on behind the inserted text. If the loggable form still contains the raw URL,
  // for instance when both are equal, searching from pos again would never end.
  for (size_t pos = text.find(rawUrl); pos != std::string::npos; pos = text.find(rawUrl, pos + safe.size())) {
    text.replace(pos, rawUrl.size(), safe);
  }
  return text;
}

base::Result<std::unique_ptr<base::http::Response>> downloadFile(const xlog::LoggerPtr& xl, const base::Context& ctx,
                                                                 const model::TaskInfo& task,
                                                                 const base::http::Client& client) {
  xl->Debugf("key: {} download url: {}", base::LogCut(task.result.key),
             base::LogCut(base::url::LoggableUrl(task.result.download_url)));
  auto req = base::http::NewRequest("GET", task.result.download_url);
  if (req.err) return req.err;
  SetDownloadHeaders(req.value, task);
  return client.Do(ctx, req.value);
}

base::Result<std::unique_ptr<base::http::Response>> downloadFileWithLoadBalance(const xlog::LoggerPtr& xl,
                                                                                const base::Context& ctx,
                                                                                const model::TaskInfo& task,
                                                                                const lb::Client& client) {
  xl->Debugf("key: {} balance download url: {}", base::LogCut(task.result.key),
             base::LogCut(base::url::LoggableUrl(task.result.download_url)));
  auto req = lb::NewRequestWithContext(ctx, "GET", task.result.download_url, nullptr);
  if (req.err) return req.err;
  SetDownloadHeaders(req.value.req, task);
  auto r = client.Do(xl->WithContext(ctx), req.value);
  // Value and error are moved on together, so anything the client returns beside an error still
  // reaches the caller.
  return base::Result<std::unique_ptr<base::http::Response>>(std::move(r.value), std::move(r.err));
}

}  // namespace vamu::worker
