// Records the bucket-management client exchanges with the platform: the stat reply, listed
// objects and the listing reply, batch results, move and copy pairs, and the download and
// upload policies. Plain values: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace vamu::vamuapi {

// The stat reply.
struct Entry {
  std::string Hash;
  int64_t Fsize = 0;
  int64_t PutTime = 0;  // units of 100 ns
  std::string MimeType;
  std::string EndUser;
};
inline auto JsonFields(const Entry*) {
  using namespace base::json;
  return std::make_tuple(F("hash", &Entry::Hash), F("fsize", &Entry::Fsize), F("putTime", &Entry::PutTime),
                         F("mimeType", &Entry::MimeType), F("endUser", &Entry::EndUser));
}

// One listed object.
struct ListItem {
  std::string Key;
  std::string Hash;
  int64_t Fsize = 0;
  int64_t PutTime = 0;  // units of 100 ns
  std::string MimeType;
  std::string EndUser;
  uint32_t Type = 0;  // storage class
  std::string MD5;
  int Status = 0;
  std::map<std::string, std::string> XZrMeta;
  std::vector<int64_t> Parts;  // part sizes
};
inline auto JsonFields(const ListItem*) {
  using namespace base::json;
  using I = ListItem;
  return std::make_tuple(F("key", &I::Key), F("hash", &I::Hash), F("fsize", &I::Fsize), F("putTime", &I::PutTime),
                         F("mimeType", &I::MimeType), F("endUser", &I::EndUser), F("type", &I::Type),
                         F("md5", &I::MD5, kOmitEmpty), F("status", &I::Status, kOmitEmpty),
                         F("x-zr-meta", &I::XZrMeta, kOmitEmpty), F("parts", &I::Parts, kOmitEmpty));
}

// The listing reply: an empty marker means the listing is complete.
struct ListReply {
  std::string Marker;
  std::vector<ListItem> Items;
};
inline auto JsonFields(const ListReply*) {
  using namespace base::json;
  return std::make_tuple(F("marker", &ListReply::Marker), F("items", &ListReply::Items));
}

struct BatchItemRet {
  std::string Error;
  int Code = 0;
};
inline auto JsonFields(const BatchItemRet*) {
  using namespace base::json;
  return std::make_tuple(F("error", &BatchItemRet::Error), F("code", &BatchItemRet::Code));
}

struct BatchStatItemRet {
  Entry Data;
  std::string Error;
  int Code = 0;
};
inline auto JsonFields(const BatchStatItemRet*) {
  using namespace base::json;
  return std::make_tuple(F("data", &BatchStatItemRet::Data), F("error", &BatchStatItemRet::Error),
                         F("code", &BatchStatItemRet::Code));
}

// One move or copy within a bucket.
struct KeyPair {
  std::string Src;
  std::string Dest;
};

// Policy of a private download URL.
struct GetPolicy {
  uint32_t Expires = 0;  // seconds; 0 means 3600
};

using FileType = uint32_t;

// The upload policy inside a token made by MakeUptoken.
struct PutPolicy {
  std::string Scope;
  uint32_t Expires = 0;  // seconds of validity; a Unix deadline once the token is made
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
  int DeleteAfterDays = 0;
  vamuapi::FileType FileType = 0;
  std::string OldFh;
  int64_t PutTime = 0;
  std::string Cond;
};
inline auto JsonFields(const PutPolicy*) {
  using namespace base::json;
  using P = PutPolicy;
  return std::make_tuple(
      F("scope", &P::Scope), F("deadline", &P::Expires), F("insertOnly", &P::InsertOnly, kOmitEmpty),
      F("detectMime", &P::DetectMime, kOmitEmpty), F("callbackFetchKey", &P::CallbackFetchKey, kOmitEmpty),
      F("fsizeLimit", &P::FsizeLimit, kOmitEmpty), F("mimeLimit", &P::MimeLimit, kOmitEmpty),
      F("saveKey", &P::SaveKey, kOmitEmpty), F("callbackUrl", &P::CallbackUrl, kOmitEmpty),
      F("callbackHost", &P::CallbackHost, kOmitEmpty), F("callbackBody", &P::CallbackBody, kOmitEmpty),
      F("callbackBodyType", &P::CallbackBodyType, kOmitEmpty), F("returnUrl", &P::ReturnUrl, kOmitEmpty),
      F("returnBody", &P::ReturnBody, kOmitEmpty), F("persistentOps", &P::PersistentOps, kOmitEmpty),
      F("persistentNotifyUrl", &P::PersistentNotifyUrl, kOmitEmpty),
      F("persistentPipeline", &P::PersistentPipeline, kOmitEmpty), F("endUser", &P::EndUser, kOmitEmpty),
      F("checksum", &P::Checksum, kOmitEmpty), F("notifyQueue", &P::NotifyQueue, kOmitEmpty),
      F("notifyMessage", &P::NotifyMessage, kOmitEmpty), F("notifyMessageType", &P::NotifyMessageType, kOmitEmpty),
      F("deleteAfterDays", &P::DeleteAfterDays, kOmitEmpty), F("fileType", &P::FileType, kOmitEmpty),
      F("oldFh", &P::OldFh, kOmitEmpty), F("putTime", &P::PutTime, kOmitEmpty), F("cond", &P::Cond, kOmitEmpty));
}

}  // namespace vamu::vamuapi
