// The load-balanced client: HTTP calls spread over a group of equivalent hosts. A call's first
// attempt goes to the next host in round-robin order (from a random start); a failure that the
// retry rule accepts (by default 502, 504, or a failed exchange) sends the next attempt to
// another host drawn at random without repetition, until the try count is used up; the caller
// gets the reply of the last attempt. Hosts may carry circuit breakers (punishment of failing
// hosts), the group may resolve its names itself, ban slow hosts, send through proxies and fall
// over to a second group. Every attempt is sent with the plain RPC client, so it carries the
// caller's request id and user agent, honours the call context and copies the reply's "X-Log"
// entries; a call that takes 20 ms or more adds a timing entry "lb.v2.2/<host>".
//
// The call variants mirror the plain client's (rpc::CtxClient and rpc::Client), with bodies
// that can be sent again: a body given as a base::ReaderAt (or built in memory: JSON, forms) is
// retried on other hosts; one given as a stream (base::ReadCloser) is sent once and closed by
// the call, as the plain client does.
//
//   lb::Config cfg;
//   cfg.Hosts = {"http://10.0.0.1:9000", "http://10.0.0.2:9000"};
//   cfg.TryTimes = 3;
//   lb::Client cli = lb::New(cfg, transport);   // cfg gets its defaults written back
//   Error err = cli.CallWithJson(xl, &reply, "/acquire", request);
//
// Thread safety: clients are cheap handles to shared state and serve many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/http/transport.h"
#include "base/io.h"
#include "base/url/url.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/config.h"
#include "rpc/lb/request.h"
#include "rpc/rpc/ctx_client.h"

namespace vamu::lb {

using rpc::ResponsePtr;
using rpc::Ret;
using TransportPtr = std::shared_ptr<base::http::Transport>;

// The host ("raw" base URL) that gave a reply, and the reply (unread; the caller closes it).
struct HostReply {
  std::string host;
  ResponsePtr resp;
};

// A value to be sent as JSON, of any type the JSON encoder knows; made implicitly, so calls
// read `cli.CallWithJson(ctx, &out, "/path", record)`. Holds a reference: the value must live
// through the call.
class JsonBody {
 public:
  template <class T>
  JsonBody(const T& v)  // NOLINT: implicit on purpose
      : p_(&v), encode_([](const void* p) { return rpc::detail::EncodeJson(*static_cast<const T*>(p)); }) {}
  Result<std::string> Encode() const { return encode_(p_); }

 private:
  const void* p_;
  Result<std::string> (*encode_)(const void*);
};

class Simple;
struct ClientState;

class CtxClient {
 public:
  CtxClient() = default;
  explicit CtxClient(std::shared_ptr<ClientState> s) : s_(std::move(s)) {}

  // Sends the request through the group(s): host, reply and error of the attempt that ended the
  // call. The host is set when an attempt was made, also with an error.
  Result<HostReply> DoWithHostRet(const Context& ctx, Request& req) const;
  Result<ResponsePtr> Do(const Context& ctx, Request& req) const;

  // Calls that return the reply.
  Result<ResponsePtr> Get(const Context& ctx, std::string_view url) const;
  Result<ResponsePtr> Head(const Context& ctx, std::string_view url) const;
  Result<ResponsePtr> Delete(const Context& ctx, std::string_view url) const;
  Result<ResponsePtr> PostEx(const Context& ctx, std::string_view url) const;  // no body, no Content-Type
  // body with "Content-Type" bodyType and length bodyLength (-1: unknown).
  Result<HostReply> PostWithHostRet(const Context& ctx, std::string_view url, std::string_view bodyType,
                                    std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Result<HostReply> PutWithHostRet(const Context& ctx, std::string_view url, std::string_view bodyType,
                                   std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Result<ResponsePtr> PostWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                               std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Result<ResponsePtr> PostWith64(const Context& ctx, std::string_view url, std::string_view bodyType,
                                 std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Result<ResponsePtr> PutWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                              std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  // Streamed bodies: sent once (never retried), closed by the call.
  Result<ResponsePtr> PostWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                               std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  Result<ResponsePtr> PutWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                              std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  Result<ResponsePtr> PostWithForm(const Context& ctx, std::string_view url, const base::url::Values& form) const;
  Result<ResponsePtr> PostWithJson(const Context& ctx, std::string_view url, JsonBody data) const;
  Result<HostReply> PostWithJsonAndHostRet(const Context& ctx, std::string_view url, JsonBody data) const;

  // Decoded calls: a 2xx reply decoded into ret, any other reply an rpc::ErrorInfo.
  Error Call(const Context& ctx, Ret ret, std::string_view url) const;  // POST, no body
  Error GetCall(const Context& ctx, Ret ret, std::string_view url) const;
  Error GetCallWithForm(const Context& ctx, Ret ret, std::string_view url, const base::url::Values& form) const;
  Error DeleteCall(const Context& ctx, Ret ret, std::string_view url) const;
  Error CallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                 std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Error CallWith64(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                   std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Error CallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                 std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const;
  Error CallWithForm(const Context& ctx, Ret ret, std::string_view url, const base::url::Values& form) const;
  Error CallWithJson(const Context& ctx, Ret ret, std::string_view url, JsonBody data) const;
  Result<std::string> CallWithJsonAndHostRet(const Context& ctx, Ret ret, std::string_view url,
                                             JsonBody data) const;
  // A PUT of JSON decoded without a target: only the status decides.
  Error PutWithJson(const Context& ctx, std::string_view url, JsonBody data) const;
  Error PutCallWithJson(const Context& ctx, Ret ret, std::string_view url, JsonBody data) const;
  // As Call, with every value of header added under its name.
  Error CallWithHeader(const Context& ctx, Ret ret, std::string_view url, const base::http::Header& header) const;

  // Management.
  Config GetLBCfg() const;  // the primary group's filled-in settings
  // The Host value of each current host of the primary group, in order.
  std::vector<std::string> GetHosts() const;
  Error UpdateHosts(const std::vector<std::string>& addrs, const std::string& domain = "") const;
  // Does nothing and succeeds when there is no failover group.
  Error UpdateFailoverHosts(const std::vector<std::string>& addrs, const std::string& domain = "") const;
  void CloseIdleConnections() const;

  explicit operator bool() const { return s_ != nullptr; }

 private:
  Result<HostReply> send(const Context& ctx, std::string_view method, std::string_view url,
                         std::string_view bodyType, std::shared_ptr<base::ReaderAt> body, int64_t length) const;
  Result<HostReply> sendOnce(const Context& ctx, std::string_view method, std::string_view url,
                             std::string_view bodyType, std::shared_ptr<base::ReadCloser> body, int64_t length) const;
  Error decode(const Context& ctx, Ret ret, Result<HostReply> r) const;
  std::shared_ptr<ClientState> s_;
};

// The group client as the upload client holds it (implemented by Client and by the
// registry-fed client): calls take a request logger.
class IClient {
 public:
  virtual ~IClient() = default;
  virtual Error Call(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const = 0;
  virtual Error CallWith(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                         std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const = 0;
  virtual Error CallWith64(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                           std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const = 0;
  virtual Error CallWithForm(const xlog::LoggerPtr& xl, Ret ret, std::string_view url,
                             const base::url::Values& form) const = 0;
  virtual Error CallWithJson(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, JsonBody data) const = 0;
  virtual Error DeleteCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const = 0;
  virtual Result<ResponsePtr> Do(const xlog::LoggerPtr& xl, Request& req) const = 0;
  virtual Result<ResponsePtr> Get(const xlog::LoggerPtr& xl, std::string_view url) const = 0;
  virtual Error GetCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const = 0;
  virtual Config GetLBCfg() const = 0;
  virtual Result<ResponsePtr> PostEx(const xlog::LoggerPtr& xl, std::string_view url) const = 0;
  virtual Result<ResponsePtr> PostWith(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                       std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const = 0;
  virtual Result<ResponsePtr> PostWith64(const xlog::LoggerPtr& xl, std::string_view url,
                                         std::string_view bodyType, std::shared_ptr<base::ReaderAt> body,
                                         int64_t bodyLength) const = 0;
  virtual Result<ResponsePtr> PostWithForm(const xlog::LoggerPtr& xl, std::string_view url,
                                           const base::url::Values& form) const = 0;
  virtual Result<HostReply> PostWithHostRet(const xlog::LoggerPtr& xl, std::string_view url,
                                            std::string_view bodyType, std::shared_ptr<base::ReaderAt> body,
                                            int64_t bodyLength) const = 0;
  virtual Result<ResponsePtr> PostWithJson(const xlog::LoggerPtr& xl, std::string_view url, JsonBody data) const = 0;
  virtual Result<HostReply> PutWithHostRet(const xlog::LoggerPtr& xl, std::string_view url,
                                           std::string_view bodyType, std::shared_ptr<base::ReaderAt> body,
                                           int64_t bodyLength) const = 0;
  virtual Error PutWithJson(const xlog::LoggerPtr& xl, std::string_view url, JsonBody data) const = 0;
};

// The logger-first face: each call makes the logger's context and calls the CtxClient
// operation of the same name.
class Client : public IClient {
 public:
  Client() = default;
  explicit Client(CtxClient cli) : cli(std::move(cli)) {}

  Error Call(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const override {
    return cli.Call(ctx(xl), ret, url);
  }
  Error CallWith(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                 std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override {
    return cli.CallWith(ctx(xl), ret, url, bodyType, std::move(body), bodyLength);
  }
  Error CallWith(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                 std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
    return cli.CallWith(ctx(xl), ret, url, bodyType, std::move(body), bodyLength);
  }
  Error CallWith64(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                   std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override {
    return cli.CallWith64(ctx(xl), ret, url, bodyType, std::move(body), bodyLength);
  }
  Error CallWithForm(const xlog::LoggerPtr& xl, Ret ret, std::string_view url,
                     const base::url::Values& form) const override {
    return cli.CallWithForm(ctx(xl), ret, url, form);
  }
  Error CallWithJson(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, JsonBody data) const override {
    return cli.CallWithJson(ctx(xl), ret, url, data);
  }
  Error DeleteCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const override {
    return cli.DeleteCall(ctx(xl), ret, url);
  }
  Result<ResponsePtr> Do(const xlog::LoggerPtr& xl, Request& req) const override { return cli.Do(ctx(xl), req); }
  Result<HostReply> DoWithHostRet(const xlog::LoggerPtr& xl, Request& req) const {
    return cli.DoWithHostRet(ctx(xl), req);
  }
  Result<ResponsePtr> Get(const xlog::LoggerPtr& xl, std::string_view url) const override {
    return cli.Get(ctx(xl), url);
  }
  Error GetCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const override {
    return cli.GetCall(ctx(xl), ret, url);
  }
  Config GetLBCfg() const override { return cli.GetLBCfg(); }
  Result<ResponsePtr> PostEx(const xlog::LoggerPtr& xl, std::string_view url) const override {
    return cli.PostEx(ctx(xl), url);
  }
  Result<ResponsePtr> PostWith(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                               std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override {
    return cli.PostWith(ctx(xl), url, bodyType, std::move(body), bodyLength);
  }
  Result<ResponsePtr> PostWith(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                               std::shared_ptr<base::ReadCloser> body, int64_t bodyLength) const {
    return cli.PostWith(ctx(xl), url, bodyType, std::move(body), bodyLength);
  }
  Result<ResponsePtr> PostWith64(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                 std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override {
    return cli.PostWith64(ctx(xl), url, bodyType, std::move(body), bodyLength);
  }
  Result<ResponsePtr> PostWithForm(const xlog::LoggerPtr& xl, std::string_view url,
                                   const base::url::Values& form) const override {
    return cli.PostWithForm(ctx(xl), url, form);
  }
  Result<HostReply> PostWithHostRet(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                    std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override {
    return cli.PostWithHostRet(ctx(xl), url, bodyType, std::move(body), bodyLength);
  }
  Result<ResponsePtr> PostWithJson(const xlog::LoggerPtr& xl, std::string_view url, JsonBody data) const override {
    return cli.PostWithJson(ctx(xl), url, data);
  }
  Result<HostReply> PutWithHostRet(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                   std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override {
    return cli.PutWithHostRet(ctx(xl), url, bodyType, std::move(body), bodyLength);
  }
  Error PutWithJson(const xlog::LoggerPtr& xl, std::string_view url, JsonBody data) const override {
    return cli.PutWithJson(ctx(xl), url, data);
  }

  std::vector<std::string> GetHosts() const { return cli.GetHosts(); }
  Error UpdateHosts(const std::vector<std::string>& addrs, const std::string& domain = "") const {
    return cli.UpdateHosts(addrs, domain);
  }
  Error UpdateFailoverHosts(const std::vector<std::string>& addrs, const std::string& domain = "") const {
    return cli.UpdateFailoverHosts(addrs, domain);
  }
  void CloseIdleConnections() const { cli.CloseIdleConnections(); }

  CtxClient cli;

 private:
  static Context ctx(const xlog::LoggerPtr& xl) { return xlog::NewContextFrom(xl); }
};

// Construction, for settings that are the program's own. Empty client.Hosts is fatal (logged at
// panic level: "client hosts should not be empty"), and so is a host that does not parse
// (ParseHost); a host that parses but that no call can reach (a placeholder that makes every call
// fail) builds a client whose calls fail. The
// defaults are written into the caller's records. A null transport: NewTransport(cfg.Transport)
// when the settings name one, else DefaultTransport() (transport.h).
CtxClient NewCtxClient(Config& cfg, TransportPtr transport = nullptr);
// With failover settings that have hosts, a second group that takes over when the first fails
// (policy.ShouldFailover) or when the default breaker (policy.BreakerConfig) refuses.
CtxClient NewCtxClientWithFailover(Config& client, Config* failover, TransportPtr clientTr,
                                   TransportPtr failoverTr, FailoverPolicy* policy);
Client New(Config& cfg, TransportPtr transport = nullptr);
Client NewWithFailover(Config& client, Config* failover, TransportPtr clientTr, TransportPtr failoverTr,
                       FailoverPolicy* policy);

// The checked forms, for hosts that come from a peer: what the panicking forms end the process
// for comes back as the error, and so does every host that CheckHost refuses (CheckHosts' texts
// for the hosts of either group, "s.resloveDns failed: ..." for a first resolution,
// "NewTransport: ..." for the proxies of cfg.Transport); no client is made.
Result<CtxClient> NewCtxClientChecked(Config& cfg, TransportPtr transport = nullptr);
Result<CtxClient> NewCtxClientWithFailoverChecked(Config& client, Config* failover, TransportPtr clientTr,
                                                  TransportPtr failoverTr, FailoverPolicy* policy);
Result<Client> NewChecked(Config& cfg, TransportPtr transport = nullptr);

// Whether a client can send calls to host: it must parse (ParseHost's error, "invalid host
// <host>: <cause>"), be an http or https URL with a host name ("invalid host <host>: not an http
// or https URL with a host"; every call is sent over http or https only) that a resolver can take
// ("...: a host name longer than 253 bytes"), and hold no second scheme after its own, as a scheme
// put in front of a URL that already had one gives it ("http://HTTP://x" parses with host "HTTP"
// and path "//x": "...: a second scheme after the first"). The host is shown as LogUrl shows it
// (no password or query, cut for log lines), so the error can be logged whole.
Error CheckHost(std::string_view host);
// Whether calls can reach the hosts of a list from a peer: "client hosts should not be empty" for
// an empty list, else CheckHost's error for the first host that fails it.
Error CheckHosts(const std::vector<std::string>& hosts);

}  // namespace vamu::lb
