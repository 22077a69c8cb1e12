/*
 * Fetches a bucket record by name: New fixes one host and a single try, and Bucket screens the
 * name before calling through that connection.
 */
#include "storage/rs/tblmgr_client.h"

#include "foundation/httputil/httputil.h"

namespace vamu::tblmgr::v2 {

// Within v2 this hides the function of the same name in tblmgr, so Bucket returns this separate
// object.
const base::Error& ErrInvalidBucket() {
  static const base::Error e = httputil::NewError(400, "invalid bucket name");
  return e;
}
const base::Error& ErrInvalidTblsCount() {
  static const base::Error e = httputil::NewError(400, "invalid tbls count");
  return e;
}
const base::Error& ErrInvalidLccMode() {
  static const base::Error e = httputil::NewError(400, "invalid lcc mode");
  return e;
}

base::Result<BucketEntry> Client::Bucket(const xlog::LoggerPtr& l, std::string_view tbl) const {
  // Must precede the call, because the name is joined to the path as is.
  if (!PathSafeBucket(tbl)) return base::Error(ErrInvalidBucket());
  BucketEntry entry;
  base::Error err = Conn.Call(xlog::NewContextFrom(l), &entry, "/bucket/" + std::string(tbl));
  return {std::move(entry), std::move(err)};
}

Client New(std::string host, std::shared_ptr<base::http::Transport> t) {
  lb::Config cfg;
  cfg.Hosts = {std::move(host)};
  cfg.TryTimes = 1;
  return Client{lb::NewCtxClient(cfg, std::move(t))};
}

}  // namespace vamu::tblmgr::v2
