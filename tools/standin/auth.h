// The checks the stand-in platform makes of its callers: the management signature of a request
// ("Authorization: Wrex <access key>:<signature>", HMAC-SHA1 over the decoded path, "?" and the
// raw query when there is one, a line feed, and the body of a form-encoded request), the upload
// token ("<access key>:<signature>:<policy>", the HMAC-SHA1 taken over the encoded policy text)
// and the token of a private download URL ("<access key>:<signature without its '='>" over the
// whole URL before "&token="). Signatures are compared in constant time.
//
// Pure functions over a read-only account table: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config.h"

namespace vamu::standin {

using Accounts = std::map<std::string, AccountConfig, std::less<>>;

// The policy members the upload service honours.
struct UpPolicy {
  std::string scope;
  int64_t deadline = 0;
  uint32_t isPrefixalScope = 0;
  uint32_t insertOnly = 0;
  bool forceInsertOnly = false;
  int64_t fsizeLimit = 0;
  int64_t fsizeMin = 0;
  std::string checksum;
  uint32_t fileType = 0;
};

inline auto JsonFields(const UpPolicy*) {
  using namespace base::json;
  return std::make_tuple(F("scope", &UpPolicy::scope), F("deadline", &UpPolicy::deadline),
                         F("isPrefixalScope", &UpPolicy::isPrefixalScope), F("insertOnly", &UpPolicy::insertOnly),
                         F("forceInsertOnly", &UpPolicy::forceInsertOnly), F("fsizeLimit", &UpPolicy::fsizeLimit),
                         F("fsizeMin", &UpPolicy::fsizeMin), F("checksum", &UpPolicy::checksum),
                         F("fileType", &UpPolicy::fileType));
}

// A checked upload token.
struct UpToken {
  std::string accessKey;
  UpPolicy policy;
  std::string bucket;  // scope before its first ":"
  std::string key;     // scope after it
  bool hasKey = false;
};

// The signing account of a management request, or an error (the text never holds a key).
base::Result<const AccountConfig*> CheckRequestSignature(const Accounts& accounts, std::string_view authorization,
                                                         std::string_view path, std::string_view rawQuery,
                                                         std::string_view contentType, std::string_view body);

// The checked token of an "UpToken <token>" header; errors: 401 cases as texts ("bad token",
// "token expired"). nowUnix is the current time in Unix seconds.
base::Result<UpToken> CheckUpToken(const Accounts& accounts, std::string_view authorization, int64_t nowUnix);

// Checks the "e" and "token" of a private download URL whose full text is url ("http://host/path?...").
base::Error CheckDownloadToken(const Accounts& accounts, std::string_view url, int64_t nowUnix,
                               const std::string& owner);

// Whether an upload of key may go under this token's scope.
bool ScopeAllows(const UpToken& t, const std::string& key);

}  // namespace vamu::standin
