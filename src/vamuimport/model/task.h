// The task record (TaskInfo, with the embedded Result), its JSON forms, the task statuses and
// status codes, and the rules on status codes that the worker applies.
//
// A TaskInfo travels from a source lister through the scheduler's queue, out to a worker with
// the destination credentials and back with the outcome. Only "/acquire" replies and the
// worker's reports carry the access and secret keys: everything else (progress records, result
// lines, log lines) uses WithoutKeys, ResultLine or the text form, none of which shows them.
// Records are plain values.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace vamu::model {

// The object and the outcome of a task.
struct Result {
  std::string download_url;
  std::string local_path;
  std::string src_key;  // the key as listed, before dst_prefix
  std::string key;      // destination key
  std::string md5;
  std::string hash;
  std::string server_md5;
  std::string server_hash;
  int64_t size = 0;
  int64_t index = 0;   // task number, from 1 in listing order
  int64_t offset = 0;  // key-file position just after the task's line
  std::string req_id;
  std::string worker_ua;
  std::string host;
  std::string list_marker;
  std::vector<int64_t> parts;
  std::string error;
};

struct TaskInfo {
  Result result;  // its keys stand first, at the top level
  int status = 0;
  int status_code = 0;
  int64_t last_report_time = 0;  // nanoseconds since the Unix epoch
  std::string dst_access_key;
  std::string dst_secret_key;
  std::string dst_up_hosts;
  std::string dst_bucket;
  std::string dst_bucket_region;
  std::string dst_bucket_itbl;
  std::string src_access_key;
  std::string src_secret_key;
  std::string src_bucket;
  std::string src_endpoint;
  bool insert_only = false;
  bool need_check_md5 = false;
  bool file_exists = false;
  bool first_all_scan_done = false;
  base::Time last_scan_time;
  int dst_file_type = 0;

  // A copy with dst_access_key and dst_secret_key empty.
  TaskInfo WithoutKeys() const;
  // The record as log lines show it: without keys, and with a download URL that has lost its
  // query and password (signed URLs carry tokens there).
  TaskInfo LogForm() const;
  // How a result line shows the download URL: without its query and password (URLs this system
  // signed), or whole (URLs the user gave, which the user already holds).
  enum class UrlForm { kLoggable, kWhole };
  // The line of a result file: the JSON form of the result fields without src_key, offset, host
  // and list_marker, with the download URL in the given form, and a line feed.
  std::string ResultLine(UrlForm url = UrlForm::kLoggable) const;

  // False for 200, 201, 400, 403, 419, 614, 631 and 700; true for any other status code.
  bool ShouldRetryCode() const;
  // True for 403, 419 and 631.
  bool IsFatalError() const;
};

inline auto JsonFields(const Result*) {
  using base::json::F;
  using base::json::kOmitEmpty;
  return std::make_tuple(
      F("download_url", &Result::download_url, kOmitEmpty), F("local_path", &Result::local_path, kOmitEmpty),
      F("src_key", &Result::src_key, kOmitEmpty), F("key", &Result::key), F("md5", &Result::md5, kOmitEmpty),
      F("hash", &Result::hash, kOmitEmpty), F("server_md5", &Result::server_md5, kOmitEmpty),
      F("server_hash", &Result::server_hash, kOmitEmpty), F("size", &Result::size, kOmitEmpty),
      F("index", &Result::index, kOmitEmpty), F("offset", &Result::offset, kOmitEmpty),
      F("req_id", &Result::req_id, kOmitEmpty), F("worker_ua", &Result::worker_ua, kOmitEmpty),
      F("host", &Result::host, kOmitEmpty), F("list_marker", &Result::list_marker, kOmitEmpty),
      F("parts", &Result::parts, kOmitEmpty), F("error", &Result::error, kOmitEmpty));
}

inline auto JsonFields(const TaskInfo*) {
  using base::json::Embed;
  using base::json::F;
  using base::json::kOmitEmpty;
  return std::make_tuple(
      Embed(&TaskInfo::result), F("status", &TaskInfo::status, kOmitEmpty),
      F("status_code", &TaskInfo::status_code, kOmitEmpty),
      F("last_report_time", &TaskInfo::last_report_time, kOmitEmpty),
      F("dst_access_key", &TaskInfo::dst_access_key), F("dst_secret_key", &TaskInfo::dst_secret_key),
      F("dst_up_hosts", &TaskInfo::dst_up_hosts), F("dst_bucket", &TaskInfo::dst_bucket),
      F("dst_bucket_region", &TaskInfo::dst_bucket_region),
      F("dst_bucket_itbl", &TaskInfo::dst_bucket_itbl, kOmitEmpty),
      F("src_access_key", &TaskInfo::src_access_key, kOmitEmpty),
      F("src_secret_key", &TaskInfo::src_secret_key, kOmitEmpty),
      F("src_bucket", &TaskInfo::src_bucket, kOmitEmpty), F("src_endpoint", &TaskInfo::src_endpoint),
      F("insert_only", &TaskInfo::insert_only), F("need_check_md5", &TaskInfo::need_check_md5),
      F("file_exists", &TaskInfo::file_exists), F("first_all_scan_done", &TaskInfo::first_all_scan_done),
      F("last_scan_time", &TaskInfo::last_scan_time), F("dst_file_type", &TaskInfo::dst_file_type));
}

// What a task record may carry back to the scheduler in a report. A key-file line passes its
// fields into its task, and a worker reports the task with them, so a line is held to the same
// rules.
inline constexpr size_t MaxObjectParts = 10000;  // a multipart upload numbers parts 1 to 10000
inline constexpr size_t MaxDigestBytes = 1024;   // md5, hash, server_md5, server_hash
inline constexpr size_t MaxErrorBytes = 4096;    // a longer error text is cut

// Holds t to the rules of a reported task: status 0, 1 or 2; status code 0 (none yet) or of
// three digits; at most MaxObjectParts parts; digests of at most MaxDigestBytes. The error
// names the field (and a number's value, never a text's). An error text longer than
// MaxErrorBytes is cut at a character boundary and ends with "...".
base::Error CheckReportable(TaskInfo& t);

// The wire limits of the scheduler's two task routes, which both ends share: the longest
// "/acquire" reply a worker reads (one task record) and the longest "/report" body the
// scheduler reads.
inline constexpr int64_t MaxAcquireReplyBytes = 16 << 20;
inline constexpr int64_t MaxReportBodyBytes = 16 << 20;
// What a task checked before it is listed leaves free of MaxAcquireReplyBytes: room for the
// fields the hand-out adds (task number, offset, request id, User-Agent, hand-out time, the
// existence flag), each far smaller.
inline constexpr int64_t HandOutRoomBytes = 1 << 20;
// The longest request id and User-Agent a task takes at hand-out; longer ones are cut.
inline constexpr size_t MaxHandOutTextBytes = 1024;

// Holds a task, completed as "/acquire" hands it out, to MaxAcquireReplyBytes less
// HandOutRoomBytes, measured as the reply encodes it. The error gives both sizes.
base::Error CheckHandOutSize(const TaskInfo& handedOut);

// Task statuses.
inline constexpr int UnknownStatus = 0;  // handed out, no result yet (and every heartbeat)
inline constexpr int FailedStatus = 1;
inline constexpr int SuccessStatus = 2;

// Task status codes; any other code is the HTTP status of the upload's error.
inline constexpr int SuccessMigrateCode = 200;
inline constexpr int HasDeleted = 201;
inline constexpr int InvalidArgs = 400;
inline constexpr int UploadFailNotAllowed = 403;
inline constexpr int UploadFailCheckErrCode = 406;
inline constexpr int UploadFailAccountSuspended = 419;
inline constexpr int UploadSuccessButCallBackFail = 579;
inline constexpr int UploadFailExistCode = 614;
inline constexpr int UploadFailBucketNotExist = 631;
inline constexpr int SrcFetchFail = 700;
inline constexpr int SrcFetchException = 701;

}  // namespace vamu::model

// The text form of a task in log lines: the JSON form of its log form, cut to
// base::kLogTextBytes.
template <>
struct fmt::formatter<vamu::model::TaskInfo> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vamu::model::TaskInfo& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vamu::base::LogCut(vamu::base::json::Encode(t.LogForm())), ctx);
  }
};
