// The object record of the platform's stat reply (Entry), its storage classes, the platform's
// status codes and their error values. Plain values: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vamu::rs {

// Storage class of an object.
using FileType = uint32_t;
inline constexpr FileType TypeNormal = 0;
inline constexpr FileType TypeLine = 1;
inline constexpr FileType TypeArchive = 2;
inline constexpr FileType TypeDeepArchive = 3;
inline bool IsArchive(FileType t) { return t == TypeArchive; }
inline bool IsDeepArchive(FileType t) { return t == TypeDeepArchive; }
inline bool IsArchiveOrDeepArchive(FileType t) { return IsArchive(t) || IsDeepArchive(t); }

// Status codes of the platform.
inline constexpr int FileModified = 608;
inline constexpr int NoSuchEntry = 612;
inline constexpr int EntryExists = 614;
inline constexpr int TooManyBuckets = 630;
inline constexpr int NoSuchBucket = 631;

inline constexpr int CACHE = 1;
inline constexpr int STYLE = 2;
inline constexpr int VERSION_STR_LEN = 18;
inline constexpr int VERSION_DELIMITER_STR_LEN = 19;

struct Entry {
  std::string Hash;
  int64_t Fsize = 0;
  int64_t PutTime = 0;  // units of 100 ns
  std::string MimeType;
  std::string EndUser;
  std::string MD5;
  FileType Type = TypeNormal;
  uint32_t Status = 0;
  std::map<std::string, std::string> XMeta;
  std::string Version;
  bool Vdel = false;
  bool Appendable = false;
  bool DeleteMarker = false;
  std::vector<int64_t> Parts;
  int64_t Expiration = 0;
  int64_t TransitionToIA = 0;
  int64_t TransitionToArchive = 0;
  int64_t TransitionToDeepArchive = 0;
  int64_t RestoreExpiration = 0;
  std::string ServerSideEncryption;
  std::string ServerSideEncryptionKeyID;
  std::string Category;
};
inline auto JsonFields(const Entry*) {
  using namespace base::json;
  using E = Entry;
  return std::make_tuple(
      F("hash", &E::Hash), F("fsize", &E::Fsize), F("putTime", &E::PutTime), F("mimeType", &E::MimeType),
      F("endUser", &E::EndUser), F("md5", &E::MD5, kOmitEmpty), F("type", &E::Type, kOmitEmpty),
      F("status", &E::Status, kOmitEmpty), F("x-zr-meta", &E::XMeta, kOmitEmpty),
      F("version", &E::Version, kOmitEmpty), F("vdel", &E::Vdel, kOmitEmpty),
      F("appendable", &E::Appendable, kOmitEmpty), F("deleteMarker", &E::DeleteMarker, kOmitEmpty),
      F("parts", &E::Parts, kOmitEmpty), F("expiration", &E::Expiration, kOmitEmpty),
      F("transitionToIA", &E::TransitionToIA, kOmitEmpty),
      F("transitionToARCHIVE", &E::TransitionToArchive, kOmitEmpty),
      F("transitionToDeepArchive", &E::TransitionToDeepArchive, kOmitEmpty),
      F("restoreExpiration", &E::RestoreExpiration, kOmitEmpty),
      F("server-side-encryption", &E::ServerSideEncryption, kOmitEmpty),
      F("server-side-encryption-key-id", &E::ServerSideEncryptionKeyID, kOmitEmpty),
      F("category", &E::Category, kOmitEmpty));
}

// Error values of the platform's statuses (each carries its status).
const base::Error& EFileModified();    // 608 "file modified"
const base::Error& ENoSuchEntry();     // 612 "no such file or directory"
const base::Error& EEntryExists();     // 614 "file exists"
const base::Error& ETooManyBuckets();  // 630 "too many buckets"
const base::Error& ENoSuchBucket();    // 631 "no such bucket"
const base::Error& ErrEntryExists();   // 614 "file exists", a value of its own
const base::Error& ErrNoSuchEntry();   // 612 "no such file or directory", a value of its own
const base::Error& ErrNotFound();      // "Document not found", no status
const base::Error& ErrInvalidID();     // 400 "invalid id"
const base::Error& ErrInvalidVersion();  // 400 "invalid version"

// s with every backslash doubled and every double quote preceded by a backslash.
std::string QuoteEscape(std::string_view s);

}  // namespace vamu::rs
