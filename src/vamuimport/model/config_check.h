// Defaults, limits and start-up checks of the configuration, one function per role.
//
// Each role applies these to its own copy of the loaded record at its start. Checks that the
// caller reports come back as errors; the others end the process at once with a fatal log line
// (exit status 1). A negative count, interval, size or rate is refused with a fatal line that
// names its key. Not for concurrent use on one record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vamuimport/model/config.h"

namespace vamu::model {

// The scheduler's checks and defaults, in this order:
//  1. dst_bucket, dst_access_key, dst_secret_key and work_dirs present, else the error
//     "invalid conf, check bucket, access_key, secret_key, work_dirs";
//  2. src_type one of SupportSrcTypes, else "not implement src_type:<value>";
//  3. every work directory can be listed, else "invalid :<n> workDir:<path> ,err: <error>";
//  4. dump_progress_intervals 0 -> 60, above 1800 an error;
//  5. worker_report_timeout 0 -> 3600, below 1800 fatal;
//  6. persist_processed_intervals 0 -> 6, detect_timeout_intervals 0 -> 60;
//  7. input_chan_size 0 -> 1000, above 1000000 an error, negative fatal;
//  8. uc_host empty -> DefaultUcHost(), rs_max_try_times 0 -> 3;
//  9. src_type "local" without key_file outside mode 0: fatal;
// 10. negative src_objects_count or key_file_size: fatal;
// 11. src_endpoint through ValidateHost.
base::Error ApplySchedulerConfig(Config& c);

// The worker's defaults: worker_goroutine_num 0 -> 20, worker_report_intervals 0 -> 1200,
// worker_rate_limit_mb 0 -> 1024, max_fail_count 0 -> 10000, worker_resumable_up_size 0 ->
// 1073741824, upload_part_size_mb 0 or less -> 8, file_in_memory_mb 0 or less -> 16,
// io_max_try_times 0 -> 3. Negative values of the other keys, and a rate too large to count in
// bytes per second, are fatal.
void ApplyWorkerDefaults(Config& c);

// scheduler_addr of a worker that runs without the scheduler in its process: an http or https URL
// with a host, else an error that names the key.
base::Error CheckSchedulerAddr(std::string_view addr);

// The keys that hold hosts which the clients built on them take as the base of their URLs,
// checked when the configuration is loaded, before any role starts, for the roles that c.mode and
// c.is_scheduler select (a host that is not a URL would otherwise end the process from inside the
// client's construction, and one that no call can reach would fail every call of the run). Each
// host, in every form in which it is used, must pass lb::CheckHost (an http or https URL with a
// host and no second scheme; a scheme in capitals gets a second one from CreateEndPoint):
//  - the scheduler's: uc_host as it stands and after CreateEndPoint (when set), each host of
//    rs_host after ValidateHost, and, when set, src_endpoint (but for a local source),
//    key_file_download_url, tovix_uc_host and tovix_rsf_host after CreateEndPoint;
//  - the worker's: scheduler_addr as it stands (CheckSchedulerAddr for a worker alone; in mode
//    0, when set), each host of del_query_hosts as it stands, each host of io_host after
//    ValidateHost;
//  - both roles': each host of every region_up_host_map value after ValidateHost.
// The first host that fails gives the error "invalid conf, <key>: <lb::CheckHost's error>" (which
// quotes the host in that form, e.g. `invalid conf, uc_host: invalid host
// "http://HTTP://127.0.0.1:9000": a second scheme after the first`); a region's key reads
// "region_up_host_map/<region>".
base::Error CheckHostKeys(const Config& c);

// worker_rate_limit_mb in bytes per second (after ApplyWorkerDefaults).
inline int64_t WorkerRateLimitBytes(const Config& c) { return c.worker_rate_limit_mb << 20; }

// Normalises every value of a region-to-upload-hosts map in place through ValidateHost; a value
// that becomes empty is fatal ("There is no valid host found in region_up_host_map for zone: ").
// Returns the map.
std::map<std::string, std::string>& ValidateRegionUpHostMap(bool useHttps, std::map<std::string, std::string>& m);

// The listing kinds' rescan interval: 0 -> 7200; below 900 fatal (whether or not is_incremental
// is set).
void ApplyIncrementalModeInterval(Src& s);

}  // namespace vamu::model
