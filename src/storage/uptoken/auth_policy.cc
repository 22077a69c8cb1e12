/*
 * Checks a policy's file type against its persistent operations, turns its lifecycle options into
 * a path suffix, and signs its JSON into a token.
 */
#include "storage/uptoken/auth_policy.h"

#include "storage/auth/digest.h"

namespace vamu::uptoken {

const httputil::ErrorInfoPtr& ErrFileTypeNotAvailableForFop() {
  static const httputil::ErrorInfoPtr e = httputil::NewError(
      401, "invalid put policy, persistentOps not allowed for archive file and deep archive file");
  return e;
}

base::Error AuthPolicy::FileTypeAvailableForFop() const {
  if (!PersistentOps.empty() && IsArchiveOrDeepArchiveFile()) return ErrFileTypeNotAvailableForFop();
  return nullptr;
}

std::string ToRsPutApi(const AuthPolicy* policy) {
  if (!policy) return "";
  std::string out;
  // NoLifecycleDelete suppresses the day count, so the two never appear together. For example, 7
  // days with NoEventNotify gives "/deleteAfterDays/7/noEventNotify/true"; adding
  // NoLifecycleDelete gives "/noLifecycleDelete/true/noEventNotify/true".
  if (policy->DeleteAfterDays != 0 && !policy->NoLifecycleDelete) {
    out += "/deleteAfterDays/" + std::to_string(policy->DeleteAfterDays);
  }
  if (policy->NoLifecycleDelete) out += "/noLifecycleDelete/true";
  if (policy->NoEventNotify) out += "/noEventNotify/true";
  return out;
}

std::string MakeAuthTokenString(std::string_view key, std::string_view secret, const AuthPolicy& policy) {
  digest::Mac mac{std::string(key), std::string(secret)};
  return mac.SignWithData(base::json::Encode(policy));
}

}  // namespace vamu::uptoken
