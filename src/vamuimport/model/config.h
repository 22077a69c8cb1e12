// The engine's configuration record (Config, with the embedded source settings Src), loaded once
// at start from the configuration file, and the named settings that go with it.
//
// Members carry the names of their configuration keys. A key left out of the file keeps its zero
// value: defaults and limits are applied by each role to its own copy (config_check.h). The
// record holds secret keys: never log it or write it anywhere. A record is a plain value; the
// built-in tables below are immutable and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace vamu::model {

// Settings of the source the scheduler lists; each source kind keeps its own copy.
struct Src {
  std::string src_type;
  std::string src_bucket;
  std::string src_access_key;
  std::string src_secret_key;
  std::string src_prefix;
  bool ignore_dir = false;
  std::string src_endpoint;
  std::string src_s3_region;
  bool s3_force_path_style = false;
  bool s3_disable_ssl = false;
  bool insecure_skip_verify = false;
  bool use_https = false;
  int64_t src_objects_count = 0;
  std::string src_host;
  std::string key_file;
  std::string key_file_download_url;
  int64_t key_file_size = 0;
  std::string key_file_md5;
  std::string tovix_rsf_host;
  std::string tovix_uc_host;
  bool is_incremental = false;
  int64_t incremental_mode_interval = 0;  // seconds
  bool use_windows_separator = false;
};

// Units: "_intervals", "_interval" and "_timeout" keys are seconds, "_mb" keys mebibytes.
struct Config {
  int debug_level = 0;
  std::string bind_host;
  std::string dst_bucket;
  std::string dst_access_key;
  std::string dst_secret_key;
  std::string dst_prefix;
  int dst_file_type = 0;
  bool insert_only = false;
  Src src;  // its keys stand at the top level of the file
  std::vector<std::string> work_dirs;
  std::string web_bind_host;
  std::string scheduler_addr;
  int64_t input_chan_size = 0;
  uint64_t dump_progress_intervals = 0;
  uint64_t worker_report_intervals = 0;
  uint64_t worker_report_timeout = 0;
  int worker_goroutine_num = 0;
  int64_t worker_rate_limit_mb = 0;
  bool need_check_md5 = false;
  std::vector<std::string> del_query_hosts;
  uint32_t host_retrys = 0;
  std::string uc_host;
  std::string rs_host;
  uint32_t rs_max_try_times = 0;
  std::string io_host;
  uint32_t io_max_try_times = 0;
  std::map<std::string, std::string> region_up_host_map;
  std::string local_file_dir;
  bool enable_cache = false;
  int64_t file_in_memory_mb = 0;
  uint32_t mode = 0;
  bool is_scheduler = false;
  int64_t upload_part_size_mb = 0;
  int64_t max_fail_count = 0;
  int64_t worker_resumable_up_size = 0;
  uint64_t persist_processed_intervals = 0;
  uint64_t detect_timeout_intervals = 0;
  // Shared secret of the scheduler's routes, empty for none: workers send it as
  // "Authorization: Bearer <token>" and the scheduler refuses calls without it (401).
  std::string scheduler_token;
};

inline auto JsonFields(const Src*) {
  using base::json::F;
  return std::make_tuple(
      F("src_type", &Src::src_type), F("src_bucket", &Src::src_bucket), F("src_access_key", &Src::src_access_key),
      F("src_secret_key", &Src::src_secret_key), F("src_prefix", &Src::src_prefix),
      F("ignore_dir", &Src::ignore_dir), F("src_endpoint", &Src::src_endpoint),
      F("src_s3_region", &Src::src_s3_region), F("s3_force_path_style", &Src::s3_force_path_style),
      F("s3_disable_ssl", &Src::s3_disable_ssl), F("insecure_skip_verify", &Src::insecure_skip_verify),
      F("use_https", &Src::use_https), F("src_objects_count", &Src::src_objects_count),
      F("src_host", &Src::src_host), F("key_file", &Src::key_file),
      F("key_file_download_url", &Src::key_file_download_url), F("key_file_size", &Src::key_file_size),
      F("key_file_md5", &Src::key_file_md5), F("tovix_rsf_host", &Src::tovix_rsf_host),
      F("tovix_uc_host", &Src::tovix_uc_host), F("is_incremental", &Src::is_incremental),
      F("incremental_mode_interval", &Src::incremental_mode_interval),
      F("use_windows_separator", &Src::use_windows_separator));
}

inline auto JsonFields(const Config*) {
  using base::json::Embed;
  using base::json::F;
  return std::make_tuple(
      F("debug_level", &Config::debug_level), F("bind_host", &Config::bind_host),
      F("dst_bucket", &Config::dst_bucket), F("dst_access_key", &Config::dst_access_key),
      F("dst_secret_key", &Config::dst_secret_key), F("dst_prefix", &Config::dst_prefix),
      F("dst_file_type", &Config::dst_file_type), F("insert_only", &Config::insert_only), Embed(&Config::src),
      F("work_dirs", &Config::work_dirs), F("web_bind_host", &Config::web_bind_host),
      F("scheduler_addr", &Config::scheduler_addr), F("input_chan_size", &Config::input_chan_size),
      F("dump_progress_intervals", &Config::dump_progress_intervals),
      F("worker_report_intervals", &Config::worker_report_intervals),
      F("worker_report_timeout", &Config::worker_report_timeout),
      F("worker_goroutine_num", &Config::worker_goroutine_num),
      F("worker_rate_limit_mb", &Config::worker_rate_limit_mb), F("need_check_md5", &Config::need_check_md5),
      F("del_query_hosts", &Config::del_query_hosts), F("host_retrys", &Config::host_retrys),
      F("uc_host", &Config::uc_host), F("rs_host", &Config::rs_host),
      F("rs_max_try_times", &Config::rs_max_try_times), F("io_host", &Config::io_host),
      F("io_max_try_times", &Config::io_max_try_times), F("region_up_host_map", &Config::region_up_host_map),
      F("local_file_dir", &Config::local_file_dir), F("enable_cache", &Config::enable_cache),
      F("file_in_memory_mb", &Config::file_in_memory_mb), F("mode", &Config::mode),
      F("is_scheduler", &Config::is_scheduler), F("upload_part_size_mb", &Config::upload_part_size_mb),
      F("max_fail_count", &Config::max_fail_count),
      F("worker_resumable_up_size", &Config::worker_resumable_up_size),
      F("persist_processed_intervals", &Config::persist_processed_intervals),
      F("detect_timeout_intervals", &Config::detect_timeout_intervals),
      F("scheduler_token", &Config::scheduler_token));
}

// ---- named settings ----------------------------------------------------------------------

inline constexpr int64_t DefaultInputChanSize = 1000;
inline constexpr int64_t DefaultMaxInputChanSize = 1000000;
inline constexpr uint64_t DefaultDumpProgressIntervals = 60;
inline constexpr uint64_t DefaultMaxDumpProgressIntervals = 1800;
inline constexpr uint64_t DefaultWorkerReportIntervals = 1200;
inline constexpr uint64_t DefaultWorkerReportTimeout = 3600;
inline constexpr uint64_t MinWorkerReportTimeout = 1800;
inline constexpr int DefaultWorkerGoroutineNum = 20;
inline constexpr int64_t DefaultWorkerRateLimitMB = 1024;
inline constexpr uint64_t DefaultPersistProcessedTaskIntervals = 6;
inline constexpr uint64_t DefaultDetectTimeoutTaskIntervals = 60;
inline constexpr uint32_t DefaultRsMaxTryTimes = 3;
inline constexpr uint32_t DefaultIoMaxTryTimes = 3;
inline constexpr int64_t DefaultFileInMemoryMB = 16;
inline constexpr int64_t DefaultUploadPartSizeMB = 8;
inline constexpr int64_t DefaultMaxFailCount = 10000;
inline constexpr int64_t DefaultWorkerResumableUpSize = 1073741824;
inline constexpr int64_t DefaultIncrementalModeInterval = 7200;
inline constexpr int64_t MinIncrementalModeInterval = 900;

// Validity of the signed download URLs that the sources make, in seconds.
inline constexpr int64_t Expires = 432000;
// Objects of this size or larger are uploaded in parts, smaller ones in one request.
inline constexpr int64_t MinFileSizeUseResumeUploader = 1073741824;
// Time-out of the worker's scheduler client; dial and response-header time-outs of the
// engine's HTTP transports.
inline constexpr int64_t DefaultClientTimeoutMS = 5000000;
inline constexpr int64_t DefaultDialTimeoutMS = 2000;
inline constexpr int64_t DefaultRespheaderTimeoutMs = 50000;
// An exchange of the engine's HTTP transports that moves no byte for this long (the wait for
// the reply included) is ended with a time-out error: a peer that goes silent cannot hold an
// executor or the listing for ever. Generous, so that no slow but live peer meets it.
inline constexpr int64_t DefaultExchangeStallTimeoutMs = 600000;

// Accepted values of src_type, compared exactly.
inline constexpr std::array<std::string_view, 5> SupportSrcTypes = {"http", "tovix", "oss", "S3", "local"};
bool IsSupportedSrcType(std::string_view srcType);

// The default bucket-configuration service: "https://" and the host name set at build time.
const std::string& DefaultUcHost();
// Region identifier to "upload host,second upload host" (bare host names), set at build time;
// the last fallback of the scheduler's upload-host look-up.
const std::map<std::string, std::string>& DefaultRegionUpHostMap();

}  // namespace vamu::model
