// The registry-fed client: a load-balanced client (lb::CtxClient) whose settings and hosts come
// from a Consul agent — the key/value pairs under "service/<name>" (see config.h) and the
// registered instances of the service — reloaded every ReloadSecs seconds.
//
// A reload reads the registry; when its index has grown it applies the stored settings and
// builds a new underlying client; when only the instances changed it swaps the host list of the
// current client in place (kept hosts keep their connections and breaker state); when nothing
// changed it does nothing. Every configuration installed from the registry is saved to a cache
// file (mode 0600, through a temporary file and a rename). When the registry cannot be read,
// refuses the settings, or a lock file exists, the cache file is used instead (and only applied
// when its content changed). When neither works at construction, a placeholder host
// "no_[<service>]_host_avalable" is installed and every call fails until a reload succeeds.
//
//   registry::LocalConfig lc;
//   lc.ServiceName = "up";
//   auto [cli, err] = registry::NewWith(lc, transport, nullptr);  // lc gets its defaults
//   err = cli.CallWithJson(xl, &ret, "/path", body);
//
// Call operations mirror lb::CtxClient's and build their requests with the local Host when it
// is set (Do and DoWithHostRet send the caller's request as built). Client is the request-logger
// face and implements lb::IClient.
//
// Thread safety: clients are cheap handles to shared state and serve many threads at once.
// Reloads (from construction, the loop, Reload and lazy reloads) never overlap: a caller that
// arrives during one waits for it and shares its result. The reload thread ends, and a reload in
// progress is cancelled, when the last handle to a client is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/lb/client.h"
#include "rpc/registry/config.h"
#include "rpc/registry/local_config.h"

namespace vamu::registry {

using base::Context;
using lb::HostReply;
using lb::JsonBody;
using lb::ResponsePtr;
using lb::Ret;
using lb::TransportPtr;

// The default lock file and cache file of a program file, a service and a datacenter:
// "<absolute dir of program>/<program base name>.<service>[.<dc>].remote.lock" and
// ".reload.conf". An error when the directory cannot be made absolute.
struct LocalPaths {
  std::string RemoteLock;
  std::string ConfName;
};
Result<LocalPaths> DefaultPaths(const std::string& program, const std::string& service, const std::string& dc);

struct State;

class CtxClient {
 public:
  CtxClient() = default;
  explicit CtxClient(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Settings. GetConfig reloads first when there is no current record.
  Config GetConfig() const;
  std::vector<std::string> GetHosts() const;
  lb::Config GetLBCfg() const;
  // Replaces the settings of the current record (created when missing); the underlying client is
  // not rebuilt.
  void SetLBCfg(const lb::Config& cfg) const;
  std::optional<Services> GetServices() const;
  std::vector<std::string> GetIDs() const;
  // The hosts of the current instances that carry tag, and the others (both empty without
  // instances).
  std::pair<std::vector<std::string>, std::vector<std::string>> GetHostsByTag(const std::string& tag) const;
  // A record holding only the lock-file hint.
  Config NewConfig() const;

  // Runs one reload now, as the reload loop does.
  Error Reload() const;
  // The filled-in local settings.
  const LocalConfig& Local() const;

  // Calls (see lb::CtxClient).
  Result<HostReply> DoWithHostRet(const Context& ctx, lb::Request& req) const;
  Result<ResponsePtr> Do(const Context& ctx, lb::Request& req) const;
  Result<ResponsePtr> Get(const Context& ctx, std::string_view url) const;
  Error GetCall(const Context& ctx, Ret ret, std::string_view url) const;
  Error DeleteCall(const Context& ctx, Ret ret, std::string_view url) const;
  Result<ResponsePtr> PostEx(const Context& ctx, std::string_view url) const;
  Error Call(const Context& ctx, Ret ret, std::string_view url) const;
  Result<HostReply> PostWithHostRet(const Context& ctx, std::string_view url, std::string_view bodyType,
                                    std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Result<ResponsePtr> PostWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                               std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Error CallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                 std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Result<ResponsePtr> PostWith64(const Context& ctx, std::string_view url, std::string_view bodyType,
                                 std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Error CallWith64(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                   std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Result<HostReply> PutWithHostRet(const Context& ctx, std::string_view url, std::string_view bodyType,
                                   std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const;
  Result<ResponsePtr> PostWithForm(const Context& ctx, std::string_view url, const base::url::Values& form) const;
  Error CallWithForm(const Context& ctx, Ret ret, std::string_view url, const base::url::Values& form) const;
  Result<ResponsePtr> PostWithJson(const Context& ctx, std::string_view url, JsonBody data) const;
  Error CallWithJson(const Context& ctx, Ret ret, std::string_view url, JsonBody data) const;
  Error PutWithJson(const Context& ctx, std::string_view url, JsonBody data) const;

  explicit operator bool() const { return s_ != nullptr; }

 private:
  lb::CtxClient getUnderlying() const;
  // url with the local Host in front ("-H host url"), when one is set.
  std::string withHost(std::string_view url) const;
  std::shared_ptr<State> s_;
};

// The request-logger face: each call makes the logger's context and calls the CtxClient
// operation of the same name.
class Client : public lb::IClient {
 public:
  Client() = default;
  explicit Client(CtxClient c) : cli(std::move(c)) {}

  Error Call(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const override;
  Error CallWith(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                 std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override;
  Error CallWith64(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                   std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override;
  Error CallWithForm(const xlog::LoggerPtr& xl, Ret ret, std::string_view url,
                     const base::url::Values& form) const override;
  Error CallWithJson(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, JsonBody data) const override;
  Error DeleteCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const override;
  Result<ResponsePtr> Do(const xlog::LoggerPtr& xl, lb::Request& req) const override;
  Result<HostReply> DoWithHostRet(const xlog::LoggerPtr& xl, lb::Request& req) const;
  Result<ResponsePtr> Get(const xlog::LoggerPtr& xl, std::string_view url) const override;
  Error GetCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const override;
  lb::Config GetLBCfg() const override { return cli.GetLBCfg(); }
  Result<ResponsePtr> PostEx(const xlog::LoggerPtr& xl, std::string_view url) const override;
  Result<ResponsePtr> PostWith(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                               std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override;
  Result<ResponsePtr> PostWith64(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                 std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override;
  Result<ResponsePtr> PostWithForm(const xlog::LoggerPtr& xl, std::string_view url,
                                   const base::url::Values& form) const override;
  Result<HostReply> PostWithHostRet(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                    std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override;
  Result<ResponsePtr> PostWithJson(const xlog::LoggerPtr& xl, std::string_view url, JsonBody data) const override;
  Result<HostReply> PutWithHostRet(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                   std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const override;
  Error PutWithJson(const xlog::LoggerPtr& xl, std::string_view url, JsonBody data) const override;

  Config GetConfig() const { return cli.GetConfig(); }
  std::vector<std::string> GetHosts() const { return cli.GetHosts(); }
  void SetLBCfg(const lb::Config& cfg) const { cli.SetLBCfg(cfg); }
  std::optional<Services> GetServices() const { return cli.GetServices(); }
  std::vector<std::string> GetIDs() const { return cli.GetIDs(); }
  std::pair<std::vector<std::string>, std::vector<std::string>> GetHostsByTag(const std::string& tag) const {
    return cli.GetHostsByTag(tag);
  }

  CtxClient cli;
};

// Fills the AgentAddr and ReloadSecs defaults into cfg, makes the agent's client (an unusable
// address is an error), pings the agent (see KVClient::Ping), refuses an empty ServiceName
// ("empty service_name"), fills the RemoteLock and ConfName defaults (stops the process when the
// program's directory cannot be made absolute), reloads once and starts the reload loop.
// retry, when given, is the retry rule of the underlying client, extended by the registry's
// "should_retry_codes".
Result<CtxClient> NewCtxClientWith(LocalConfig& cfg, TransportPtr tr, lb::CodeErrFunc retry);
Result<Client> NewWith(LocalConfig& cfg, TransportPtr tr, lb::CodeErrFunc retry);

}  // namespace vamu::registry
