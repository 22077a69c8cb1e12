// The upload policy as the upload client reads it back out of an upload token (ParseUptoken),
// to learn the bucket of its requests. Plain values and a pure function: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "storage/uptoken/auth_policy.h"

namespace vamu::up {

struct PutPolicy {
  std::string Scope;
  uint32_t Expires = 0;
  uint16_t InsertOnly = 0;
  uint8_t DetectMime = 0;
  uint8_t CallbackFetchKey = 0;
  int64_t FsizeLimit = 0;
  std::string MimeLimit;
  std::string SaveKey;
  std::string CallbackUrl;
  std::string CallbackHost;
  std::string CallbackBody;
  std::string CallbackBodyType;
  std::string ReturnUrl;
  std::string ReturnBody;
  std::string PersistentOps;
  std::string PersistentNotifyUrl;
  std::string PersistentPipeline;
  std::string EndUser;
  std::string Checksum;
  std::string NotifyQueue;
  std::string NotifyMessage;
  std::string NotifyMessageType;
  int64_t DeleteAfterDays = 0;
  uptoken::FileType FileType = uptoken::TypeNormal;
  std::string OldFh;
  int64_t PutTime = 0;
  std::string Cond;

  // The bucket: the scope up to its first ":" (the whole scope when it has none).
  std::string Bucket() const { return Scope.substr(0, Scope.find(':')); }
};

inline auto JsonFields(const PutPolicy*) {
  using namespace base::json;
  using P = PutPolicy;
  return std::make_tuple(
      F("scope", &P::Scope), F("deadline", &P::Expires), F("insertOnly", &P::InsertOnly),
      F("detectMime", &P::DetectMime), F("callbackFetchKey", &P::CallbackFetchKey), F("fsizeLimit", &P::FsizeLimit),
      F("mimeLimit", &P::MimeLimit), F("saveKey", &P::SaveKey), F("callbackUrl", &P::CallbackUrl),
      F("callbackHost", &P::CallbackHost), F("callbackBody", &P::CallbackBody),
      F("callbackBodyType", &P::CallbackBodyType), F("returnUrl", &P::ReturnUrl), F("returnBody", &P::ReturnBody),
      F("persistentOps", &P::PersistentOps), F("persistentNotifyUrl", &P::PersistentNotifyUrl),
      F("persistentPipeline", &P::PersistentPipeline), F("endUser", &P::EndUser), F("checksum", &P::Checksum),
      F("notifyQueue", &P::NotifyQueue), F("notifyMessage", &P::NotifyMessage),
      F("notifyMessageType", &P::NotifyMessageType), F("deleteAfterDays", &P::DeleteAfterDays),
      F("fileType", &P::FileType), F("oldFh", &P::OldFh), F("putTime", &P::PutTime), F("cond", &P::Cond));
}

// The policy of an upload token: the third of three ":"-separated pieces, or the fifth of five,
// in URL-safe Base64 with padding, holding JSON. Another piece count fails with "invalid
// uptoken"; a decoding error is returned beside what was decoded. Error texts never hold the
// token.
base::Result<PutPolicy> ParseUptoken(std::string_view uptoken);

}  // namespace vamu::up
