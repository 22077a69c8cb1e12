#include "storage/rs/tblmgr_client.h"

#include "foundation/httputil/httputil.h"
#include "rpc/rpc/ctx_client.h"

namespace vamu::tblmgr::v2 {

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

namespace {

class plainConn : public Conn {
 public:
  plainConn(std::string host, std::shared_ptr<base::http::Transport> t) : host_(std::move(host)) {
    auto client = std::make_shared<base::http::Client>();
    client->transport = std::move(t);
    cli_ = rpc::NewCtxClient(std::move(client));
  }
  base::Error Call(const base::Context& ctx, rpc::Ret ret, std::string_view path) const override {
    return cli_.callRet(ctx, ret, cli_.PostEx(ctx, host_ + std::string(path)));
  }

 private:
  std::string host_;
  rpc::CtxClient cli_;
};

}  // namespace

std::shared_ptr<const Conn> NewConn(std::string host, std::shared_ptr<base::http::Transport> t) {
  return std::make_shared<plainConn>(std::move(host), std::move(t));
}

base::Result<BucketEntry> Client::Bucket(const xlog::LoggerPtr& l, std::string_view tbl) const {
  if (!PathSafeBucket(tbl)) return base::Error(ErrInvalidBucket());
  BucketEntry entry;
  base::Error err = conn->Call(xlog::NewContextFrom(l), &entry, "/bucket/" + std::string(tbl));
  return {std::move(entry), std::move(err)};
}

Client New(std::string host, std::shared_ptr<base::http::Transport> t) {
  return Client{NewConn(std::move(host), std::move(t))};
}

}  // namespace vamu::tblmgr::v2
