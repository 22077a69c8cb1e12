/*
 * Supplies the error, event and style-matching tables that the API packages share. Each table is a
 * function-local static built on first use, and Init touches them all at start-up so that later
 * calls only read. The host pattern is compiled the same way, and Init alone checks that it
 * compiled, so it has to run before MatchPattern is relied on.
 */
#include "foundation/startup/api.h"

#include <re2/re2.h>

#include <cerrno>

#include "foundation/log/log.h"

namespace vamu::api {

namespace {

Errors MakeErrors() {
  using httputil::NewErrorCode;
  // Filled by position: the entries must follow the member order of Errors exactly. The members
  // share one type, so two swapped lines would still compile and hand out the wrong error.
  return Errors{
      NewErrorCode(InvalidArgs, "InvalidArgs", base::ErrnoText(EINVAL)),
      NewErrorCode(PartialOK, "PartialOK", "Partial OK"),
      NewErrorCode(BadToken, "BadToken", "bad token"),
      NewErrorCode(PermissionDenied, "PermissionDenied", "permission denied"),
      NewErrorCode(UserDisabled, "UserDisabled", "user disabled"),
      NewErrorCode(GetUserFailed, "GetUserFailed ", "get user failed"),
      NewErrorCode(BadOAuthRequest, "BadOAuthRequest", "bad oauth request"),
      NewErrorCode(BadRequestMethod, "BadRequestMethod", "bad request method"),
      NewErrorCode(DataVerificationFail, "DataVerificationFail", "data verification fail"),
      NewErrorCode(TooManyRequests, "TooManyRequests", "too many requests"),
      NewErrorCode(ProcessPanic, "ProcessPanic", "process panic"),
      NewErrorCode(VersionTooOld, "VersionTooOld", "version too old"),
      NewErrorCode(FunctionFail, "FunctionFail", "function fail"),
      NewErrorCode(NotImpl, "NotImpl", "not impl"),
      NewErrorCode(IamAuthFailed, "AccessDenied", "access denied by iam policy"),
      NewErrorCode(400, "InvalidControlCharacter", "control character is not allowed"),
      NewErrorCode(400, "InvalidWormConfiguration", "invalid worm configuration"),
      NewErrorCode(400, "WormAndVersioningConflict", "worm and versioning conflict"),
      NewErrorCode(NetworkError, "NetworkError", "network error"),
      NewErrorCode(TimeoutError, "TimeoutError", "timeout"),
      NewErrorCode(UnexpectedResponse, "UnexpectedResponse", "unexpected response"),
      NewErrorCode(InternalError, "InternalError", "internal error"),
  };
}

uc::Tables MakeUcTables() {
  using namespace uc;
  Tables t{httputil::NewError(700, "too many keys"), httputil::NewError(701, "not found"), {}, {}};
  for (auto e : {EventPut, EventMkfile, EventDelete, EventCopy, EventMove, EventAppend, EventDisable, EventEnable,
                 EventDeleteMarkerCreate, EventFreezeArchive, EventPreDelete, EventRestoreArchive,
                 S3EventObjectCreate, S3EventPut, S3EventCopy, S3EventPost, S3EventCompleteMultipart, S3EventDelete}) {
    t.AllEvents.emplace(e);
  }
  // Put and Post both become "put", and a completed multipart upload becomes "mkfile". The
  // wildcard s3:ObjectCreated:* has no entry, so a lookup must allow for a missing key.
  t.S3eventMapVamuEvent = {{std::string(S3EventPut), std::string(EventPut)},
                           {std::string(S3EventPost), std::string(EventPut)},
                           {std::string(S3EventCopy), std::string(EventCopy)},
                           {std::string(S3EventDelete), std::string(EventDelete)},
                           {std::string(S3EventCompleteMultipart), std::string(EventMkfile)}};
  return t;
}

const RE2& HostPattern() {
  // Quiet keeps RE2 from logging a bad pattern itself; the failure stays in the object for Init to
  // report.
  static const RE2 re(re2::StringPiece(uc::PatternRegex.data(), uc::PatternRegex.size()), RE2::Quiet);
  return re;
}

bool matchSuffix(const uc::stylerewrite::MatchData& d, const std::vector<std::string>& args) {
  // An empty string among args matches every key. For the key "a.jpg", the list {".png", ".jpg"}
  // succeeds on its second entry.
  for (const auto& s : args) {
    if (d.Key.ends_with(s)) return true;
  }
  return false;
}

bool matchAny(const uc::stylerewrite::MatchData&, const std::vector<std::string>&) { return true; }

}  // namespace

const Errors& errors() {
  static const Errors e = MakeErrors();
  return e;
}

namespace uc {

const Tables& tables() {
  static const Tables t = MakeUcTables();
  return t;
}

bool MatchPattern(std::string_view host) {
  // The whole host must match: "*.a.com:80" passes, but a single label such as "localhost" fails,
  // because the pattern asks for at least one dot unless the host is just "*".
  return RE2::FullMatch(re2::StringPiece(host.data(), host.size()), HostPattern());
}

namespace stylerewrite {
const std::map<std::string, MatchFunc>& matchFuncs() {
  static const std::map<std::string, MatchFunc> m = {{"SUFFIX", &matchSuffix}, {"ANY", &matchAny}};
  return m;
}
}  // namespace stylerewrite

}  // namespace uc

void Init() {
  errors();
  uc::tables();
  uc::stylerewrite::matchFuncs();
  if (!HostPattern().ok()) log::Fatal("uc: host pattern does not compile:", HostPattern().error());
}

}  // namespace vamu::api
