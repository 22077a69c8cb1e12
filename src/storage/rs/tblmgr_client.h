// The bucket-record client: fetches a bucket's record (BucketEntry) from the platform's
// bucket-record service with one POST "/bucket/<name>" to one host, one try, signed by the
// transport it is given (the scheduler gives a wrexmac transport with the bucket owner's keys).
//
// The client reaches the service through a Conn, the one call it needs of an RPC client: today
// a plain RPC client bound to the host (NewConn).
//
// Thread safety: a Client and its Conn may be used from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "foundation/xlog/xlog.h"
#include "rpc/rpc/decode.h"
#include "storage/rs/bucket_entry.h"

namespace vamu::tblmgr::v2 {

// "invalid bucket name", "invalid tbls count", "invalid lcc mode" (400 each).
const base::Error& ErrInvalidBucket();
const base::Error& ErrInvalidTblsCount();
const base::Error& ErrInvalidLccMode();

// A POST without a body to path below the service's host; a 2xx reply's JSON goes into ret,
// any other reply is an error that keeps its status and the server's message.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Error Call(const base::Context& ctx, rpc::Ret ret, std::string_view path) const = 0;
};

// A Conn over the plain RPC client: the one host (a URL base such as "http://uc:80"), one try,
// requests sent through t (null: the HTTP engine's default transport).
std::shared_ptr<const Conn> NewConn(std::string host, std::shared_ptr<base::http::Transport> t);

struct Client {
  std::shared_ptr<const Conn> conn;

  // The record of bucket tbl: POST "/bucket/" + tbl (unescaped) with the logger's request id.
  // A name that would change the path ("/", "?", "#" or "..") gives ErrInvalidBucket and an
  // empty record without a request. On a failed call the record holds what was decoded.
  base::Result<BucketEntry> Bucket(const xlog::LoggerPtr& l, std::string_view tbl) const;
};

Client New(std::string host, std::shared_ptr<base::http::Transport> t);

}  // namespace vamu::tblmgr::v2
