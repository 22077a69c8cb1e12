/*
 * Makes the reduced copies of a task record that may be stored or logged, checks records against
 * size and value limits, and sorts status codes into those worth retrying and those not. LogForm
 * builds on WithoutKeys, and both leave the original untouched. ResultLine encodes only the
 * embedded result, which holds no key fields.
 */
#include "vamuimport/model/task.h"

#include <utility>

#include "base/url/url.h"

namespace vamu::model {

TaskInfo TaskInfo::WithoutKeys() const {
  TaskInfo t = *this;
  t.dst_access_key.clear();
  t.dst_secret_key.clear();
  // A key-file line may carry source credentials; they are no more shown than the destination's.
  t.src_access_key.clear();
  t.src_secret_key.clear();
  return t;
}

TaskInfo TaskInfo::LogForm() const {
  TaskInfo t = WithoutKeys();
  t.result.download_url = base::url::LoggableUrl(t.result.download_url);
  return t;
}

std::string TaskInfo::ResultLine(UrlForm url) const {
  // The four fields a result line leaves out are all omitted when empty.
  Result r = result;
  r.src_key.clear();
  r.offset = 0;
  r.host.clear();
  r.list_marker.clear();
  if (url == UrlForm::kLoggable) r.download_url = base::url::LoggableUrl(r.download_url);
  std::string line = base::json::Encode(r);
  line += '\n';
  return line;
}

base::Error CheckReportable(TaskInfo& t) {
  if (t.status != UnknownStatus && t.status != FailedStatus && t.status != SuccessStatus) {
    return base::NewError(fmt::format("status {} is none of 0, 1, 2", t.status));
  }
  // Code 0 passes as not set yet; 99 and 1000 are refused.
  if (t.status_code != 0 && (t.status_code < 100 || t.status_code > 999)) {
    return base::NewError(fmt::format("status code {} is not of three digits", t.status_code));
  }
  if (t.result.parts.size() > MaxObjectParts) {
    return base::NewError(
        fmt::format("{} parts, more than an object has ({})", t.result.parts.size(), MaxObjectParts));
  }
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"md5", &t.result.md5},
                                    {"hash", &t.result.hash},
                                    {"server_md5", &t.result.server_md5},
                                    {"server_hash", &t.result.server_hash}}) {
    if (value->size() > MaxDigestBytes) {
      return base::NewError(fmt::format("{} longer than {} bytes", name, MaxDigestBytes));
    }
  }
  // An overlong error text is cut rather than refused, so the task's outcome is not lost over it.
  // This runs last, so a refused task is left unchanged.
  if (t.result.error.size() > MaxErrorBytes) t.result.error = base::CutText(t.result.error, MaxErrorBytes);
  return nullptr;
}

base::Error CheckHandOutSize(const TaskInfo& handedOut) {
  // 16777216 less 1048576 leaves 15728640 bytes, and a task of exactly that size still passes.
  constexpr int64_t kMax = MaxAcquireReplyBytes - HandOutRoomBytes;
  // The reply's own encoding: the scheduler writes its "/acquire" reply through the same codec.
  const auto bytes = static_cast<int64_t>(base::json::Encode(handedOut).size());
  if (bytes <= kMax) return nullptr;
  return base::NewError(fmt::format("its task would be handed out in {} bytes, more than {} (the {} bytes a worker "
                                    "reads, less {} for the hand-out's own fields)",
                                    bytes, kMax, MaxAcquireReplyBytes, HandOutRoomBytes));
}

bool TaskInfo::ShouldRetryCode() const {
  switch (status_code) {
    case SuccessMigrateCode:
    case HasDeleted:
    case InvalidArgs:
    case UploadFailNotAllowed:
    case UploadFailAccountSuspended:
    case UploadFailExistCode:
    case UploadFailBucketNotExist:
    case SrcFetchFail:
      return false;
    // Codes not listed are retried, among them 0, 406, 579 and 701.
    default:
      return true;
  }
}

// Each of these codes is also one that ShouldRetryCode refuses; the reverse does not hold, as 614
// is not retried yet is not fatal.
bool TaskInfo::IsFatalError() const {
  return status_code == UploadFailNotAllowed || status_code == UploadFailAccountSuspended ||
         status_code == UploadFailBucketNotExist;
}

}  // namespace vamu::model
