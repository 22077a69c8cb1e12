// The bucket-record client: fetches a bucket's record (BucketEntry) from the platform's
// bucket-record service with one POST "/bucket/<name>" to one host, one try, signed by the
// transport it is given (the scheduler gives a wrexmac transport with the bucket owner's keys),
// through the load-balanced client.
//
// Thread safety: a Client may be used from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/client.h"
#include "storage/rs/bucket_entry.h"

namespace vamu::tblmgr::v2 {

// "invalid bucket name", "invalid tbls count", "invalid lcc mode" (400 each).
const base::Error& ErrInvalidBucket();
const base::Error& ErrInvalidTblsCount();
const base::Error& ErrInvalidLccMode();

struct Client {
  // The service's one host, one try.
  lb::CtxClient Conn;

  // The record of bucket tbl: POST "/bucket/" + tbl (unescaped) with the logger's request id.
  // A name that would change the path ("/", "?", "#" or "..") gives ErrInvalidBucket and an
  // empty record without a request. On a failed call the record holds what was decoded.
  base::Result<BucketEntry> Bucket(const xlog::LoggerPtr& l, std::string_view tbl) const;
};

// A client of the service at host (a base URL such as "http://uc:80"), requests sent through t
// (null: the engine's default transport).
Client New(std::string host, std::shared_ptr<base::http::Transport> t);

}  // namespace vamu::tblmgr::v2
