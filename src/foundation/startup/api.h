// Start-up values of the shared API packages: the status numbers and coded errors of the API
// package, the errors, host pattern and event names of its user-configuration package and the
// match functions of its style rewriting. Built once by Init on the start-up thread; read-only
// after, so any thread may read them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/httputil/httputil.h"

namespace vamu::api {

inline constexpr int OK = 200, PartialOK = 298, InvalidArgs = 400, BadToken = 401, GetUserFailed = 401,
                     BadOAuthRequest = 403, IamAuthFailed = 403, PermissionDenied = 403, UserDisabled = 403,
                     BadRequestMethod = 405, DataVerificationFail = 406, NotImpl = 501, TooManyRequests = 503,
                     DataCorruption = 506, ProcessPanic = 597, VersionTooOld = 598, FunctionFail = 599,
                     NetworkError = 996, TimeoutError = 997, UnexpectedResponse = 998, InternalError = 999;

struct Errors {
  httputil::ErrorInfoPtr EInvalidArgs, EPartialOK, ErrBadToken, EPermissionDenied, EUserDisabled, EGetUserFailed,
      EBadOAuthRequest, EBadRequestMethod, EDataVerificationFail, ETooManyRequests, EProcessPanic, EVersionTooOld,
      EFunctionFail, ENotImpl, EIamAuthFailed, EInvalidControlCharacter, EInvalidWormConfiguration,
      EWormAndVersioningConflict, ENetworkError, ETimeoutError, EUnexpectedResponse, EInternalError;
};
const Errors& errors();

}  // namespace vamu::api

namespace vamu::api::uc {

struct Tables {
  httputil::ErrorInfoPtr ETooManyKeys, ENotFound;
  std::set<std::string> AllEvents;
  std::map<std::string, std::string> S3eventMapVamuEvent;
};
const Tables& tables();

// The host pattern: a lone "*", or labels of lower-case letters, digits and "-" (the first may
// be "*") joined by ".", with an optional ":port" of one to five digits.
inline constexpr std::string_view PatternRegex =
    R"(^((((\*)|([-0-9a-z]+))(\.[-0-9a-z]+)+(:\d{1,5})?)|\*)$)";
bool MatchPattern(std::string_view host);

inline constexpr std::string_view EventPut = "put", EventMkfile = "mkfile", EventDelete = "delete",
                                  EventCopy = "copy", EventMove = "move", EventAppend = "append",
                                  EventDisable = "disable", EventEnable = "enable",
                                  EventDeleteMarkerCreate = "deleteMarkerCreate",
                                  EventFreezeArchive = "freezeArchive", EventPreDelete = "predelete",
                                  EventRestoreArchive = "restore:completed",
                                  S3EventObjectCreate = "s3:ObjectCreated:*", S3EventPut = "s3:ObjectCreated:Put",
                                  S3EventCopy = "s3:ObjectCreated:Copy", S3EventPost = "s3:ObjectCreated:Post",
                                  S3EventCompleteMultipart = "s3:ObjectCreated:CompleteMultipartUpload",
                                  S3EventDelete = "s3:ObjectRemoved:Delete";

}  // namespace vamu::api::uc

namespace vamu::api::uc::stylerewrite {

struct MatchData {
  std::string Key;
};
using MatchFunc = bool (*)(const MatchData& data, const std::vector<std::string>& args);
// "SUFFIX": the key ends with one of args (false for none); "ANY": always true.
const std::map<std::string, MatchFunc>& matchFuncs();

}  // namespace vamu::api::uc::stylerewrite

namespace vamu::api {
// Builds the values above; an uncompilable host pattern stops the program.
void Init();
}  // namespace vamu::api
