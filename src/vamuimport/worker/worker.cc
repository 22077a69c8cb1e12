/*
 * Builds a worker from its configuration and runs its threads until a context ends. NewWorker
 * fills in the configuration's defaults, builds the clients and transports from it and hands them
 * over in one Resources value; the constructor stores that and has the transfer factory make the
 * transfer from it. RunUntil starts the metrics, then one heartbeat thread and the executor
 * threads, and joins them before it returns. The heartbeat takes the due tasks from doing_ and
 * posts them to the scheduler, once at the start and again after each sleep.
 */
#include "vamuimport/worker/worker.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/log.h"
#include "vamuimport/api/transport.h"
#include "vamuimport/model/config_check.h"
#include "vamuimport/model/hosts.h"

namespace vamu::worker {

namespace {

namespace http = base::http;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The heartbeat period; a value too large for the clock counts as a century.
std::chrono::steady_clock::duration ReportInterval(uint64_t secs) {
  // The cap is 3,153,600,000 s, about 3.2e18 ns, which still fits a signed 64-bit nanosecond count
  // (about 9.2e18). The minimum is taken while the value is unsigned, so a huge setting cannot
  // turn negative in the cast.
  constexpr uint64_t kMax = 100ull * 365 * 24 * 3600;
  return seconds(static_cast<int64_t>(std::min(secs, kMax)));
}

// A normalised host list ("a,b") as its hosts.
std::vector<std::string> SplitHosts(const std::string& hosts) {
  std::vector<std::string> out;
  // The bound is <= so that the last host is taken too: "a,b" gives "a" at start 0 and "b" at
  // start 2, then start 4 ends the loop. An empty string gives one empty host, so the caller tests
  // for that first.
  for (size_t start = 0; start <= hosts.size();) {
    size_t comma = hosts.find(',', start);
    if (comma == std::string::npos) comma = hosts.size();
    out.push_back(hosts.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Makes dir and its missing parents with permission 0755 (less the umask); a path that exists
// and is not a directory (a dangling symbolic link included) is an error.
base::Error MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return base::PathErr("mkdir", dir, ENOTDIR);
  }
  // The parent ends before the last run of slashes: "/x//y" gives "/x". A relative name without a
  // slash, or a parent that is the root, ends the recursion. For "a/b/" the parent is "a/b"
  // itself, so the mkdir below then meets EEXIST and the directory counts as made.
  size_t slash = dir.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && dir[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) return nullptr;
  // Kept before the next stat, which may overwrite errno.
  const int mkdirErr = errno;
  // Something is there already: made meanwhile by another process it is a directory, but a
  // dangling symbolic link or a file is not.
  if (mkdirErr == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? nullptr : base::PathErr("mkdir", dir, ENOTDIR);
  }
  return base::PathErr("mkdir", dir, mkdirErr);
}

// Runs a thread's loop; an exception that escapes it is a programming error that ends the
// process, logged first.
template <class F>
void Guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Fatalf("{} ended by an exception: {}", what, e.what());
  } catch (...) {
    log::Fatalf("{} ended by an exception", what);
  }
}

}  // namespace

// res_ is declared before reportInterval_ and so is initialised first; the interval must be read
// from res_, since res has been moved from. clock_ is a reference, so a clock given in opts must
// outlive the worker.
Worker::Worker(Resources res, Options opts)
    : res_(std::move(res)),
      scheduler_(std::move(opts.scheduler)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      reportInterval_(ReportInterval(res_.config.worker_report_intervals)) {
  if (!opts.transfer) throw std::invalid_argument("worker: no transfer given");
  transfer_ = opts.transfer(res_);
  if (!transfer_) throw std::invalid_argument("worker: the transfer factory made no transfer");
}

// The defaults come first because the later steps read c. The download transport is shared by the
// deleted-key client, the load-balanced download client and the plain one; uploads get a transport
// of their own.
std::unique_ptr<Worker> NewWorker(model::Config c, Options opts) {
  model::ApplyWorkerDefaults(c);
  if (!opts.scheduler) opts.scheduler = New(c.scheduler_addr, c.scheduler_token);

  Resources res;
  res.downloadTransport = api::NewTransport({api::TransportDisableCompression(true),
                                             api::TransportInsecureSkipVerify(c.src.insecure_skip_verify),
                                             api::TransportDialer(http::Dialer{milliseconds(2000), seconds(30)})});
  // Without query hosts delQueryCli stays null, and no key is then reported deleted.
  if (!c.del_query_hosts.empty()) {
    lb::Config q;
    q.Hosts = c.del_query_hosts;
    q.TryTimes = c.host_retrys;
    q.ClientTimeoutMS = model::DefaultClientTimeoutMS;
    res.delQueryCli = std::make_shared<const lb::Client>(lb::New(q, res.downloadTransport));
  }
  if (!c.region_up_host_map.empty()) {
    res.regionUpHostMap = model::ValidateRegionUpHostMap(c.src.use_https, c.region_up_host_map);
  }
  res.rateioController = rateio::NewController(model::WorkerRateLimitBytes(c));
  if (!c.local_file_dir.empty()) {
    if (base::Error err = MkdirAll(c.local_file_dir)) log::Panic("create local_file_dir failed", c.local_file_dir, err);
  }
  res.ioHosts = model::ValidateHost(c.src.use_https, c.io_host);
  // With no hosts getFileLbCli stays null.
  if (!res.ioHosts.empty()) {
    lb::Config io;
    io.Hosts = SplitHosts(res.ioHosts);
    // Under this rule even a 206 counts as a failed try, as only 200 without an error is accepted.
    io.ShouldRetry = ioShouldRetry;
    io.FailRetryIntervalS = -1;
    io.TryTimes = c.io_max_try_times;
    res.getFileLbCli = std::make_shared<const lb::Client>(lb::New(io, res.downloadTransport));
  }
  res.upTransport =
      api::NewTransport({api::TransportInsecureSkipVerify(c.src.insecure_skip_verify),
                         api::TransportMaxIdleConnects(500), api::TransportResponseHeaderTimeout(milliseconds(0)),
                         api::TransportDialer(http::Dialer{milliseconds(5000), seconds(30)})});
  res.metrics = opts.metrics ? opts.metrics : metrics::NewMetrics(opts.clock ? *opts.clock : base::RealClock());
  auto getFile = std::make_shared<http::Client>();
  getFile->transport = res.downloadTransport;
  res.getFileCli = std::move(getFile);
  // The configuration is moved last, since the steps above still read c.
  res.config = std::move(c);
  return std::make_unique<Worker>(std::move(res), std::move(opts));
}

// A default context does not end, so neither does this call.
void Worker::Run() { RunUntil(base::Context()); }

void Worker::RunUntil(const base::Context& ctx) {
  res_.metrics->Start();
  log::Info("worker : start ...");
  {
    // The inner block makes the joins happen before the "stopped" line is logged. The loops take
    // no stop token, so the stop request of the jthread destructor does not end them; only ctx
    // does.
    std::vector<std::jthread> threads;
    threads.emplace_back([this, ctx] { Guarded("worker heartbeat", [&] { Report(ctx); }); });
    const int n = res_.config.worker_goroutine_num;
    for (int i = 1; i <= n; ++i) {
      threads.emplace_back([this, ctx, i] {
        Guarded("worker executor", [&] {
          // Thread i = 1 runs executor 0, whose request id is "1".
          Executor ex = NewExecutor(static_cast<uint32_t>(i - 1));
          Execute(ctx, ex);
        });
      });
    }
  }  // the executors never end unless ctx does; leaving the scope joins them
  log::Info("worker : stopped");
}

void Worker::Report(const base::Context& ctx) {
  xlog::LoggerPtr xl = xlog::NewDummyWithCtx(ctx);
  for (;;) {
    ReportOnce(xl);
    // The interval is counted from the end of a pass, so a slow pass delays the next one. Sleep
    // returns false when ctx ends, which ends the loop.
    if (!clock_.Sleep(ctx, reportInterval_)) return;
  }
}

size_t Worker::ReportOnce(const xlog::LoggerPtr& xl) {
  std::vector<Reports> due = doing_.Due(clock_.SteadyNow(), reportInterval_);
  for (const Reports& r : due) {
    // A failed post is logged and the remaining reports are still sent; the returned count
    // includes the failed ones.
    if (base::Error err = scheduler_->PostReports(xl, r)) xl->Errorf("worker report err {}", err);
  }
  return due.size();
}

}  // namespace vamu::worker
