/*
 * Fills zero or empty configuration keys with defaults, enforces limits on them, and tests that
 * configured hosts can serve as base URLs. Failures take two routes: a returned base::Error, or
 * log::Fatalf, which ends the process, so code after such a line counts on the value being good.
 * CheckHostKeys takes a const record and builds the normalised forms only to test them, while the
 * Apply functions and ValidateRegionUpHostMap write their results into the record they are given.
 */
#include "vamuimport/model/config_check.h"

#include <dirent.h>

#include <cerrno>
#include <limits>

#include "foundation/log/log.h"
#include "rpc/lb/client.h"
#include "vamuimport/api/endpoint.h"
#include "vamuimport/model/hosts.h"

namespace vamu::model {

namespace {

// Returns nothing, so a caller carries on as if the value were accepted; the refusal rests
// entirely on log::Fatalf ending the process.
void RefuseNegative(std::string_view key, int64_t v) {
  if (v < 0) log::Fatalf("invalid conf, {} should not be negative: {}", key, v);
}

// Lists the directory once; the error of the first step that fails.
base::Error ListDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return base::PathErr("open", path, errno);
  base::Error err;
  for (;;) {
    // readdir returns null both at the end of the directory and on failure, and sets errno only on
    // failure. Clearing it before each call keeps a stale value from being read as an error.
    errno = 0;
    if (readdir(d)) continue;
    if (errno != 0) err = base::PathErr("readdirent", path, errno);
    break;
  }
  // The error was built from errno above, before closedir, which may change errno itself.
  closedir(d);
  return err;
}

// A host in the form in which a client takes it as the base of its URLs: lb::CheckHost's rule
// (an http or https URL with a host and no second scheme), its error under the key's name.
base::Error CheckHostUrl(std::string_view key, std::string_view host) {
  base::Error err = lb::CheckHost(host);
  if (!err) return nullptr;
  return base::NewError(fmt::format("invalid conf, {}: {}", key, err->text()));
}

// Each host of a list that ValidateHost has normalised ("a,b").
base::Error CheckHostList(std::string_view key, std::string_view hosts) {
  while (!hosts.empty()) {
    const size_t comma = hosts.find(',');
    // For "a,b" the first pass checks "a" and drops two characters, and the second finds no comma,
    // so substr takes all of "b". An empty list runs no pass and is accepted.
    if (base::Error err = CheckHostUrl(key, hosts.substr(0, comma))) return err;
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return nullptr;
}

}  // namespace

// Defaults are written as the checks proceed, so a returned error can leave the record partly
// filled in. For example, an input_chan_size that is too large is reported after the interval
// defaults have been stored.
base::Error ApplySchedulerConfig(Config& c) {
  if (c.dst_bucket.empty() || c.dst_access_key.empty() || c.dst_secret_key.empty() || c.work_dirs.empty()) {
    return base::NewError("invalid conf, check bucket, access_key, secret_key, work_dirs");
  }
  if (!IsSupportedSrcType(c.src.src_type)) return base::NewError("not implement src_type:" + c.src.src_type);
  for (size_t i = 0; i < c.work_dirs.size(); ++i) {
    if (base::Error err = ListDir(c.work_dirs[i])) {
      return base::NewError(fmt::format("invalid :{} workDir:{} ,err: {}", i + 1, c.work_dirs[i], err));
    }
  }

  if (c.dump_progress_intervals == 0) c.dump_progress_intervals = DefaultDumpProgressIntervals;
  if (c.dump_progress_intervals > DefaultMaxDumpProgressIntervals) {
    return base::NewError(fmt::format(
        "invalid conf, too large dump_progress_intervals,the max value should not large than {}",
        DefaultMaxDumpProgressIntervals));
  }
  // The default goes in before the minimum is tested; the other way round, an unset value of 0
  // would be fatal.
  if (c.worker_report_timeout == 0) c.worker_report_timeout = DefaultWorkerReportTimeout;
  if (c.worker_report_timeout < MinWorkerReportTimeout) {
    log::Fatalf("worker_report_timeout should not less than {} second", MinWorkerReportTimeout);
  }
  if (c.persist_processed_intervals == 0) c.persist_processed_intervals = DefaultPersistProcessedTaskIntervals;
  if (c.detect_timeout_intervals == 0) c.detect_timeout_intervals = DefaultDetectTimeoutTaskIntervals;

  // The order is sign, default, upper limit: a negative value ends the process, 0 becomes the
  // default, and a value equal to the maximum still passes.
  RefuseNegative("input_chan_size", c.input_chan_size);
  if (c.input_chan_size == 0) c.input_chan_size = DefaultInputChanSize;
  if (c.input_chan_size > DefaultMaxInputChanSize) {
    return base::NewError(fmt::format(
        "invalid conf, too large input_chan_size,the max value should not large than {}", DefaultMaxInputChanSize));
  }

  if (c.uc_host.empty()) c.uc_host = DefaultUcHost();
  if (c.rs_max_try_times == 0) c.rs_max_try_times = DefaultRsMaxTryTimes;
  if (c.src.src_type == "local" && c.src.key_file.empty() && c.mode != 0) {
    log::Fatal("src_type local must work at model 0 or specify key_file");
  }
  RefuseNegative("src_objects_count", c.src.src_objects_count);
  RefuseNegative("key_file_size", c.src.key_file_size);
  // An empty src_endpoint stays empty here, since ValidateHost drops empty items and adds no
  // scheme for them.
  c.src.src_endpoint = ValidateHost(c.src.use_https, c.src.src_endpoint);
  return nullptr;
}

base::Error CheckSchedulerAddr(std::string_view addr) {
  // Tested apart from the URL rule so that an unset key gets a message saying why a worker needs
  // it.
  if (addr.empty()) return base::NewError("invalid conf, scheduler_addr is empty: a worker needs the scheduler's URL");
  return CheckHostUrl("scheduler_addr", addr);
}

base::Error CheckHostKeys(const Config& c) {
  // Mode 0 makes both flags true; in any other mode is_scheduler selects exactly one role.
  const bool scheduler = c.mode == 0 || c.is_scheduler;
  const bool worker = c.mode == 0 || !c.is_scheduler;
  const bool useHttps = c.src.use_https;
  // Holds the first failure. Later checks run only while it is empty; without those guards, a host
  // that passes would overwrite an earlier error with null.
  base::Error err;
  if (scheduler) {
    if (!c.uc_host.empty()) {
      // As it stands for the bucket record, through CreateEndPoint for the bucket's regions.
      err = CheckHostUrl("uc_host", c.uc_host);
      if (!err) err = CheckHostUrl("uc_host", api::CreateEndPoint(useHttps, c.uc_host));
    }
    // The string ValidateHost returns is a temporary that lives until the end of this full
    // expression, long enough for the view CheckHostList takes of it.
    if (!err) err = CheckHostList("rs_host", ValidateHost(useHttps, c.rs_host));
    // The source's hosts, each given a scheme by CreateEndPoint where it is used (a local source
    // has no src_endpoint).
    const std::pair<const char*, const std::string*> sourceHosts[] = {
        {"src_endpoint", c.src.src_type == "local" ? nullptr : &c.src.src_endpoint},
        {"key_file_download_url", &c.src.key_file_download_url},
        {"tovix_uc_host", &c.src.tovix_uc_host},
        {"tovix_rsf_host", &c.src.tovix_rsf_host}};
    // A null pointer marks a key that does not apply, and an empty string one that is not set;
    // both are skipped.
    for (const auto& [key, host] : sourceHosts) {
      if (!err && host && !host->empty()) err = CheckHostUrl(key, api::CreateEndPoint(useHttps, *host));
    }
  }
  // The test of err is needed because the scheduler_addr assignments below are unconditional and
  // would replace an error from the scheduler's keys.
  if (worker && !err) {
    if (c.mode != 0) {
      err = CheckSchedulerAddr(c.scheduler_addr);
    } else if (!c.scheduler_addr.empty()) {
      err = CheckHostUrl("scheduler_addr", c.scheduler_addr);
    }
    // These are tested without CreateEndPoint, so a bare host with no scheme is refused here,
    // whereas the same text in io_host is first given one.
    for (const auto& h : c.del_query_hosts) {
      if (!err) err = CheckHostUrl("del_query_hosts", h);
    }
    if (!err) err = CheckHostList("io_host", ValidateHost(useHttps, c.io_host));
  }
  // Runs whichever role is selected. A value with no hosts in it passes this check; it is
  // ValidateRegionUpHostMap that makes it fatal.
  for (const auto& [region, hosts] : c.region_up_host_map) {
    if (!err) err = CheckHostList("region_up_host_map/" + region, ValidateHost(useHttps, hosts));
  }
  return err;
}

void ApplyWorkerDefaults(Config& c) {
  RefuseNegative("worker_goroutine_num", c.worker_goroutine_num);
  RefuseNegative("worker_rate_limit_mb", c.worker_rate_limit_mb);
  RefuseNegative("max_fail_count", c.max_fail_count);
  RefuseNegative("worker_resumable_up_size", c.worker_resumable_up_size);
  if (c.worker_goroutine_num == 0) c.worker_goroutine_num = DefaultWorkerGoroutineNum;
  if (c.worker_report_intervals == 0) c.worker_report_intervals = DefaultWorkerReportIntervals;
  if (c.worker_rate_limit_mb == 0) c.worker_rate_limit_mb = DefaultWorkerRateLimitMB;
  // Keeps the shift in WorkerRateLimitBytes within int64_t. The largest rate allowed is 2^43 - 1 =
  // 8796093022207, which shifted left by 20 gives 2^63 - 2^20; one more would give 2^63, which
  // does not fit.
  if (c.worker_rate_limit_mb > (std::numeric_limits<int64_t>::max() >> 20)) {
    log::Fatalf("invalid conf, too large worker_rate_limit_mb: {}", c.worker_rate_limit_mb);
  }
  if (c.max_fail_count == 0) c.max_fail_count = DefaultMaxFailCount;
  if (c.worker_resumable_up_size == 0) c.worker_resumable_up_size = DefaultWorkerResumableUpSize;
  // Unlike the keys passed to RefuseNegative above, a negative size here quietly takes the
  // default, as does the one below.
  if (c.upload_part_size_mb <= 0) c.upload_part_size_mb = DefaultUploadPartSizeMB;
  if (c.file_in_memory_mb <= 0) c.file_in_memory_mb = DefaultFileInMemoryMB;
  if (c.io_max_try_times == 0) c.io_max_try_times = DefaultIoMaxTryTimes;
}

std::map<std::string, std::string>& ValidateRegionUpHostMap(bool useHttps, std::map<std::string, std::string>& m) {
  for (auto& [region, hosts] : m) {
    // A value such as " , " holds only blank items and comes back empty, which is fatal and names
    // the region.
    std::string v = ValidateHost(useHttps, hosts);
    if (v.empty()) log::Fatalf("There is no valid host found in region_up_host_map for zone: {}", region);
    hosts = std::move(v);
  }
  return m;
}

void ApplyIncrementalModeInterval(Src& s) {
  // The default has to come first, because 0 lies below the minimum and would otherwise be fatal.
  if (s.incremental_mode_interval == 0) s.incremental_mode_interval = DefaultIncrementalModeInterval;
  if (s.incremental_mode_interval < MinIncrementalModeInterval) {
    log::Fatalf("incremental_mode_interval should not less than {} second", MinIncrementalModeInterval);
  }
}

}  // namespace vamu::model
