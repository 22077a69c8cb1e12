// The logger-first face of the plain RPC client: each call takes a request logger where
// CtxClient takes a context, makes the logger's context (which holds the logger, so the request
// id goes out and the reply's "X-Log" entries come back into it) and makes the CtxClient call
// of the same name.
//
// Thread safety: as CtxClient. A logger belongs to one unit of work at a time (see
// foundation/xlog).
#pragma once

#include <memory>
#include <string_view>

#include "foundation/xlog/xlog.h"
#include "rpc/rpc/ctx_client.h"

namespace vamu::rpc {

struct Client {
  std::shared_ptr<const CtxClient> Cli;

  Error Call(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const {
    return Cli->Call(ctx(xl), ret, url);
  }
  template <class T>
  Error CallWithBson(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, const T& data) const {
    return Cli->CallWithBson(ctx(xl), ret, url, data);
  }
  Error CallWithForm(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, const base::url::Values& form) const {
    return Cli->CallWithForm(ctx(xl), ret, url, form);
  }
  template <class T>
  Error CallWithJson(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, const T& data) const {
    return Cli->CallWithJson(ctx(xl), ret, url, data);
  }
  Result<ResponsePtr> Delete(const xlog::LoggerPtr& xl, std::string_view url) const {
    return Cli->Delete(ctx(xl), url);
  }
  Error DeleteCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const {
    return Cli->DeleteCall(ctx(xl), ret, url);
  }
  Result<ResponsePtr> Get(const xlog::LoggerPtr& xl, std::string_view url) const { return Cli->Get(ctx(xl), url); }
  Error GetCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const {
    return Cli->GetCall(ctx(xl), ret, url);
  }
  Error GetCallWithForm(const xlog::LoggerPtr& xl, Ret ret, std::string_view url,
                        const base::url::Values& form) const {
    return Cli->GetCallWithForm(ctx(xl), ret, url, form);
  }
  Result<ResponsePtr> Head(const xlog::LoggerPtr& xl, std::string_view url) const { return Cli->Head(ctx(xl), url); }
  Result<ResponsePtr> PostEx(const xlog::LoggerPtr& xl, std::string_view url) const {
    return Cli->PostEx(ctx(xl), url);
  }
  template <class T>
  Result<ResponsePtr> PostWithBson(const xlog::LoggerPtr& xl, std::string_view url, const T& data) const {
    return Cli->PostWithBson(ctx(xl), url, data);
  }
  Result<ResponsePtr> PostWithCrcCheck(const xlog::LoggerPtr& xl, std::string_view url) const {
    return Cli->PostWithCrcCheck(ctx(xl), url);
  }
  Result<ResponsePtr> PostWithForm(const xlog::LoggerPtr& xl, std::string_view url,
                                   const base::url::Values& form) const {
    return Cli->PostWithForm(ctx(xl), url, form);
  }
  template <class T>
  Result<ResponsePtr> PostWithJson(const xlog::LoggerPtr& xl, std::string_view url, const T& data) const {
    return Cli->PostWithJson(ctx(xl), url, data);
  }
  template <class T>
  Error PutCallWithJson(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, const T& data) const {
    return Cli->PutCallWithJson(ctx(xl), ret, url, data);
  }
  template <class T>
  Result<ResponsePtr> PutWithJson(const xlog::LoggerPtr& xl, std::string_view url, const T& data) const {
    return Cli->PutWithJson(ctx(xl), url, data);
  }

 private:
  static Context ctx(const xlog::LoggerPtr& xl) { return xlog::NewContextFrom(xl); }
};

// A Client over NewCtxClient(client).
Client NewClient(std::shared_ptr<const base::http::Client> client);

// A Client over its own CtxClient on DefaultTransport() (transport.h).
const Client& DefaultClient();

}  // namespace vamu::rpc
