// The upload policy record that the platform's upload service reads out of an upload token, the
// token made from a policy and a key pair, and the policy's checks and encodings.
//
// An AuthPolicy is a plain value; the functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "foundation/httputil/httputil.h"

namespace vamu::uptoken {

// The storage class of an object. Values other than the named ones are carried as they are.
enum FileType : uint32_t {
  TypeNormal = 0,
  TypeLine = 1,
  TypeArchive = 2,
  TypeDeepArchive = 3,
};

inline bool IsArchiveOrDeepArchiveFile(FileType t) { return t == TypeArchive || t == TypeDeepArchive; }

}  // namespace vamu::uptoken

// A FileType is written and read as its number.
template <>
struct vamu::base::json::Codec<vamu::uptoken::FileType> {
  using T = vamu::uptoken::FileType;
  static void Encode(Writer& w, T v) { w.Uint(v); }
  static Error Decode(const Value& v, T& out, std::string_view path, const DecodeOptions& o) {
    uint32_t n = 0;
    if (Error e = Codec<uint32_t>::Decode(v, n, path, o)) return e;
    out = static_cast<T>(n);
    return nullptr;
  }
  static bool Empty(T v) { return v == 0; }
};

namespace vamu::uptoken {

constexpr int64_t MinPartSize = 4194304;
constexpr int InvalidCtx = 701;
constexpr int StatusCallbackFailed = 579;

// 401 "invalid put policy, persistentOps not allowed for archive file and deep archive file".
const httputil::ErrorInfoPtr& ErrFileTypeNotAvailableForFop();

struct AuthPolicy {
  std::string Scope;
  uint16_t IsPrefixalScope = 0;
  std::vector<std::string> KeyLimit;
  std::string CallbackUrl;
  std::string CallbackHost;
  std::string CallbackBodyType;
  std::string CallbackBody;
  uint16_t CallbackFetchKey = 0;
  uint16_t CallbackTimeout = 0;
  std::string Customer;
  std::string EndUser;
  std::string Transform;
  uint32_t FopTimeout = 0;
  int64_t Deadline = 0;  // Unix seconds
  uint16_t Escape = 0;
  uint16_t DetectMime = 0;
  uint16_t Exclusive = 0;
  uint16_t InsertOnly = 0;
  bool ForceInsertOnly = false;
  std::string ReturnBody;
  uint16_t SignReturnBody = 0;
  std::string ReturnURL;
  int64_t FsizeMin = 0;
  int64_t FsizeLimit = 0;
  std::string MimeLimit;
  std::string SaveKey;
  bool ForceSaveKey = false;
  std::string PersistentOps;
  std::string PersistentNotifyUrl;
  std::string PersistentPipeline;
  std::string Checksum;
  std::vector<std::string> Accesses;
  uint32_t DeleteAfterDays = 0;
  uptoken::FileType FileType = TypeNormal;
  std::string NotifyQueue;
  std::string NotifyMessage;
  std::string NotifyMessageType;
  std::string CustomEventMessage;
  bool PfopDisable = false;
  std::string OldFh;
  int64_t PutTime = 0;
  std::string Cond;
  uint32_t Status = 0;
  bool NoLifecycleDelete = false;
  bool NoEventNotify = false;
  std::string Category;

  bool IsArchiveOrDeepArchiveFile() const { return uptoken::IsArchiveOrDeepArchiveFile(FileType); }
  // ErrFileTypeNotAvailableForFop when PersistentOps is set on an archive or deep-archive file.
  base::Error FileTypeAvailableForFop() const;
};

// Every member but "scope" and "deadline" is left out when it holds its zero value.
inline auto JsonFields(const AuthPolicy*) {
  using namespace base::json;
  using P = AuthPolicy;
  return std::make_tuple(
      F("scope", &P::Scope), F("isPrefixalScope", &P::IsPrefixalScope, kOmitEmpty),
      F("keylimit", &P::KeyLimit, kOmitEmpty), F("callbackUrl", &P::CallbackUrl, kOmitEmpty),
      F("callbackHost", &P::CallbackHost, kOmitEmpty),
      F("callbackBodyType", &P::CallbackBodyType, kOmitEmpty),
      F("callbackBody", &P::CallbackBody, kOmitEmpty),
      F("callbackFetchKey", &P::CallbackFetchKey, kOmitEmpty),
      F("callbackTimeout", &P::CallbackTimeout, kOmitEmpty), F("customer", &P::Customer, kOmitEmpty),
      F("endUser", &P::EndUser, kOmitEmpty), F("transform", &P::Transform, kOmitEmpty),
      F("fopTimeout", &P::FopTimeout, kOmitEmpty), F("deadline", &P::Deadline),
      F("escape", &P::Escape, kOmitEmpty), F("detectMime", &P::DetectMime, kOmitEmpty),
      F("exclusive", &P::Exclusive, kOmitEmpty), F("insertOnly", &P::InsertOnly, kOmitEmpty),
      F("forceInsertOnly", &P::ForceInsertOnly, kOmitEmpty),
      F("returnBody", &P::ReturnBody, kOmitEmpty),
      F("signReturnBody", &P::SignReturnBody, kOmitEmpty), F("returnUrl", &P::ReturnURL, kOmitEmpty),
      F("fsizeMin", &P::FsizeMin, kOmitEmpty), F("fsizeLimit", &P::FsizeLimit, kOmitEmpty),
      F("mimeLimit", &P::MimeLimit, kOmitEmpty), F("saveKey", &P::SaveKey, kOmitEmpty),
      F("forceSaveKey", &P::ForceSaveKey, kOmitEmpty),
      F("persistentOps", &P::PersistentOps, kOmitEmpty),
      F("persistentNotifyUrl", &P::PersistentNotifyUrl, kOmitEmpty),
      F("persistentPipeline", &P::PersistentPipeline, kOmitEmpty),
      F("checksum", &P::Checksum, kOmitEmpty), F("accesses", &P::Accesses, kOmitEmpty),
      F("deleteAfterDays", &P::DeleteAfterDays, kOmitEmpty), F("fileType", &P::FileType, kOmitEmpty),
      F("notifyQueue", &P::NotifyQueue, kOmitEmpty), F("notifyMessage", &P::NotifyMessage, kOmitEmpty),
      F("notifyMessageType", &P::NotifyMessageType, kOmitEmpty),
      F("customEventMessage", &P::CustomEventMessage, kOmitEmpty),
      F("pfopDisable", &P::PfopDisable, kOmitEmpty), F("oldFh", &P::OldFh, kOmitEmpty),
      F("putTime", &P::PutTime, kOmitEmpty), F("cond", &P::Cond, kOmitEmpty),
      F("status", &P::Status, kOmitEmpty), F("noLifecycleDelete", &P::NoLifecycleDelete, kOmitEmpty),
      F("noEventNotify", &P::NoEventNotify, kOmitEmpty), F("category", &P::Category, kOmitEmpty));
}

// The path suffix that carries a policy's lifecycle options to a put request of the resource
// service: "/deleteAfterDays/<n>" (unless NoLifecycleDelete), "/noLifecycleDelete/true",
// "/noEventNotify/true", in that order; empty when none applies or there is no policy.
std::string ToRsPutApi(const AuthPolicy* policy);

// The upload token of a policy: the data-carrying signature of its JSON under the key pair
// (secret used as bytes). Never fails; keys with invalid UTF-8 are written with U+FFFD.
std::string MakeAuthTokenString(std::string_view key, std::string_view secret, const AuthPolicy& policy);

}  // namespace vamu::uptoken
