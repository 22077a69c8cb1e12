/*
 * Holds process-wide tables and objects that are built on first use and handed out by reference.
 * Each accessor keeps a function-local static, so concurrent first calls still build it once. Both
 * containers in Errors are filled from one table of rows, and the number-to-name zone map is
 * derived from the name-to-number one, so a new entry is made in one place. Init touches the
 * accessors early, which moves the cost of building to start-up.
 */
#include "rpc/dravin/dravin.h"

#include "rpc/rpc/transport.h"

namespace vamu::dravin {

namespace {

// One error as plain literals, which lets the table be constexpr; Make turns it into an error
// object. The code isn't limited to the standard HTTP range, as 612 and 631 show.
struct Row {
  const char* name;
  const char* msg;
  int code;
};

// Status 400 unless given.
constexpr Row kRows[] = {
    {"ErrTovixAuthNeeded", "only allow tovix auth", 401},
    {"ErrIamAuthError", "access denied by iam policy", 403},
    {"ErrNeedWritePermission", "write permission needed for dst bucket", 403},
    {"ErrSameSrcDst", "src and dst bucket should not in same zone", 400},
    {"ErrNameTooLong", "name too long", 400},
    {"ErrNotEnoughBkts", "not enough buckets", 400},
    {"ErrInvalidDstBktArgs", "invalid dst_bkt_args", 400},
    {"ErrInvalidDelBefore", "invalid del_before,should >= 0", 400},
    {"ErrInvalidId", "invalid id", 400},
    {"ErrInvalidArgs", "invalid argument", 400},
    {"ErrInvalidStatus", "invalid status", 400},
    {"ErrOperateDualSyncSeparately", "dualsync task can not be operate separately", 400},
    {"ErrInvalidZone", "invalid zone", 400},
    {"ErrInvalidType", "invalid type", 400},
    {"ErrIncorrectZone", "incorrect zone", 400},
    {"ErrFileExists", "file exists", 400},
    {"ErrFileNotFound", "file not found", 404},
    {"ErrSrcDomainNotFound", "src domain not found", 404},
    {"ErrNoSuchBucket", "no such bucket", 631},
    {"ErrSizeNotMatch", "size not match", 400},
    {"ErrHashNotMatch", "hash not match", 400},
    {"ErrCondNotMatch", "cond not match", 400},
    {"ErrHashCheckFailed", "hash check failed", 406},
    {"ErrTaskNotFound", "task not found", 404},
    {"ErrStatusNotMatch", "status not match", 400},
    {"ErrCircledTask", "The entity is existed or this task will form the circled Task", 409},
    {"ErrPermissionDenied", "permission denied", 403},
    {"ErrTaskExists", "task already exists", 612},
    {"ErrTaskAlreadyEnabled", "task already enabled", 400},
    {"ErrTaskAlreadyDisabled", "task already disabled", 400},
    {"ErrGetFileFailed", "get file failed", 478},
    {"ErrMethodNotSupported", "method not supported", 405},
    {"ErrInvalidDualSyncTask", "invalid dualsync task", 500},
    {"ErrNotImplement", "not implement", 501},
    {"ErrNotImplementEtag", "not implement etag", 501},
    {"ErrServiceUnavailable", "service temporarily unavailable", 503},
    {"ErrScheServiceNotAvailable", "service not available", 503},
    {"ErrInvalidMd5", "invalid md5", 400},
    {"ErrInvalidCrc64", "invalid crc64", 400},
    {"ErrInvalidEtag", "invalid etag", 400},
    {"ErrInvalidStrategy", "invalid strategy", 400},
    {"ErrZoneNotSupported", "zone not supported", 400},
    {"ErrNilDstBucketArgs", "nil DstBucketArgs", 400},
    {"ErrSyncDelArgsNotMatch", "sync_del_args not match", 400},
    {"ErrUidNotMatch", "uid not match", 400},
    {"ErrConflictSyncAndMultiRegion", "sync and multiregion are conflict", 400},
    {"ErrEmptyFetchUrl", "fetch url cannot be empty", 400},
    {"ErrTooManyFetchUrl", "fetch url contains too many urls", 400},
    {"ErrInvalidFetchUrl", "fetch url is invalid", 400},
    {"ErrEmptyBucket", "bucket cannot be empty", 400},
    {"ErrEmptyCallbackBody", "callbackbody cannot be empty", 400},
    {"ErrInvalidFileType", "file_type is invalid", 400},
    {"ErrM3U8KeyNotFound", "key should not empty when fetch m3u8 file", 400},
    {"ErrInvalidM3U8Url", "invalid m3u8 url", 400},
    {"ErrUserDisabled", "user disabled", 419},
    {"ErrOwnerDisabled", "owner disabled", 420},
};

Errors Make() {
  // The first member is a plain error without a status code, so it's made here and not from a row;
  // the two containers start empty.
  Errors e{base::NewError("unexpected size"), {}, {}};
  for (const Row& r : kRows) {
    // The string_view makes this compare characters, where two bare char pointers would compare
    // addresses. This one row also gets the code string "AccessDenied" beside its status and
    // message.
    auto v = std::string_view(r.name) == "ErrIamAuthError" ? httputil::NewErrorCode(r.code, "AccessDenied", r.msg)
                                                          : httputil::NewError(r.code, r.msg);
    // The list keeps the order of the rows, while byName finds the same error by its name.
    e.coded.push_back(v);
    e.byName.emplace(r.name, v);
  }
  return e;
}

}  // namespace

const Errors& errors() {
  static const Errors e = Make();
  return e;
}

const std::map<std::string, int>& TovixZoneMap() {
  // The numbers must stay distinct, because TovixZoneMapR uses them as keys.
  static const std::map<std::string, int> m = {{"z0", 0}, {"z1", 1}, {"z2", 2}, {"na0", 3}, {"as0", 4}};
  return m;
}

const std::map<int, std::string>& TovixZoneMapR() {
  static const std::map<int, std::string> m = [] {
    std::map<int, std::string> r;
    // emplace keeps the first entry for a number, so if two names shared one, the alphabetically
    // earlier name would win and the other would have no way back.
    for (const auto& [name, n] : TovixZoneMap()) r.emplace(n, name);
    return r;
  }();
  return m;
}

Latency& UpLatency() {
  // Callers get a mutable reference to this one object, so whatever they change is seen across the
  // process; DownLatency has its own.
  static Latency l;
  return l;
}

Latency& DownLatency() {
  static Latency l;
  return l;
}

const std::shared_ptr<base::http::ClientTransport>& DefaultTimeoutTr() {
  // Users share this single transport instead of building their own, and a copy of the pointer
  // keeps it alive.
  static const auto t =
      rpc::NewTransportTimeoutWithConnsPool(std::chrono::seconds(5), std::chrono::seconds(5), 50);
  return t;
}

// Calling this twice does no extra work, since the statics are built once, and the accessors also
// work without it. The order of the calls is free: TovixZoneMapR builds the map it depends on by
// itself.
void Init() {
  errors();
  TovixZoneMapR();
  UpLatency();
  DownLatency();
  DefaultTimeoutTr();
}

}  // namespace vamu::dravin
