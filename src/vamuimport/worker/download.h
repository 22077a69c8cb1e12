// The source side of a transfer: the download of a task's object (plain or through the
// load-balanced download client) and the stall guard that ends a download body that stops
// delivering bytes.
//
// Thread safety: the download functions may run on many executors at once over shared clients.
// A StallGuard belongs to one transfer; its body wrapper is read by one thread at a time while
// the guard's watchdog thread looks on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/header.h"
#include "base/io.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/client.h"
#include "vamuimport/model/task.h"

namespace vamu::worker {

// How long a download body may deliver nothing before the download is ended (and retried).
inline constexpr std::chrono::milliseconds DownloadStallLimit{60000};

// Ends a download whose body read waits longer than the limit for bytes: the watchdog cancels
// the download's context, which ends the blocked read; the read then fails with a status-701
// error ("download stalled ..."), which the executor retries. Time spent by the consumer
// between reads does not count.
class StallGuard {
 public:
  // url: the loggable form of the download URL, for the error text.
  StallGuard(const base::Context& parent, std::chrono::milliseconds limit, std::string url);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  // The download's context: give it to the request.
  const base::Context& ctx() const { return ctx_; }
  // The body wrapped with the watch (reads timed; a stall error replaces the cancelled read's).
  std::shared_ptr<base::ReadCloser> Watch(std::shared_ptr<base::ReadCloser> body);
  bool stalled() const { return stalled_.load(); }
  base::Error StallError() const;

 private:
  class Body;
  void run(std::stop_token st);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::chrono::milliseconds limit_;
  std::string url_;
  std::atomic<int64_t> readingSinceNs_{0};  // steady time when the pending read began; 0: none
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread watchdog_;
};

// The headers as a text: map[Name:[value ...] ...].
std::string HeaderText(const base::http::Header& h);

// A text with every occurrence of the task's download URL replaced by its loggable form (the
// texts of transport errors quote the URL, and signed URLs carry their token in the query).
std::string ScrubUrl(std::string text, const std::string& rawUrl);

// GET of the task's download URL with the plain client; Host from the task's host, and
// "X-ZR-NOCACHE: 1" when the task has a hash.
base::Result<std::unique_ptr<base::http::Response>> downloadFile(const xlog::LoggerPtr& xl, const base::Context& ctx,
                                                                 const model::TaskInfo& task,
                                                                 const base::http::Client& client);
// The same through the load-balanced download client (its hosts replace the URL's).
base::Result<std::unique_ptr<base::http::Response>> downloadFileWithLoadBalance(const xlog::LoggerPtr& xl,
                                                                                const base::Context& ctx,
                                                                                const model::TaskInfo& task,
                                                                                const lb::Client& client);

}  // namespace vamu::worker
