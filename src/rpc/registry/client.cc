/*
 * Builds the handles of the registry-fed client and forwards their calls. NewCtxClientWith settles
 * the local settings, checks the agent, makes the shared State, loads it once and starts its loop.
 * After that each getter and each call reads the State's current record or underlying
 * lb::CtxClient under the State's mu, and asks for a reload first when there is none. Call
 * operations fetch that client anew each time and put the local Host into the url, so a handle
 * follows whatever a reload installs. Client sits on top and turns a logger into the context that
 * CtxClient takes.
 */
#include "rpc/registry/client.h"

#include <filesystem>

#include "base/program.h"
#include "foundation/log/log.h"
#include "rpc/registry/state.h"

namespace vamu::registry {

namespace {

// CtxClient's operations have no logger parameter, so the context is what carries the request's
// logger down to them.
Context LoggerContext(const xlog::LoggerPtr& xl) { return xlog::NewContextFrom(xl); }

// Drops spaces and tabs only, and gives an empty view when there is nothing else. The result
// points into the caller's text and must not outlive it.
std::string_view TrimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

// For program "/opt/bin/srv", service "up" and dc "bj" the lock file is
// "/opt/bin/srv.up.bj.remote.lock"; with an empty dc it is "/opt/bin/srv.up.remote.lock". Service
// and datacenter are part of the name so that clients of different services in one program do not
// share a cache file.
Result<LocalPaths> DefaultPaths(const std::string& program, const std::string& service, const std::string& dc) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::path(program).parent_path();
  // A bare program name such as "srv" has no parent path; "." makes it resolve against the working
  // directory.
  if (dir.empty()) dir = ".";
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return base::NewError("abs dir of " + program + ": " + ec.message());
  // Normalising works on the text alone and does not follow symbolic links. It can leave a slash
  // at the end ("/opt/bin/." becomes "/opt/bin/"), which the loop removes; the size test keeps the
  // root "/" from becoming empty.
  std::string base = abs.lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The root directory counts as empty here, so a program in "/" gives "/srv.up" and not
  // "//srv.up".
  std::string stem = (base == "/" ? "" : base) + "/" + fs::path(program).filename().string() + "." + service;
  if (!dc.empty()) stem += "." + dc;
  return LocalPaths{stem + ".remote.lock", stem + ".reload.conf"};
}

// ---- construction -----------------------------------------------------------------------

Result<CtxClient> NewCtxClientWith(LocalConfig& cfg, TransportPtr tr, lb::CodeErrFunc retry) {
  // AgentAddr must be settled before the agent's client is made from it. Both defaults are written
  // to the caller's record and stay there even when a later step fails.
  if (cfg.AgentAddr.empty()) cfg.AgentAddr = DefaultAgentAddr;
  if (cfg.ReloadSecs == 0) cfg.ReloadSecs = ConsulReloadSecs;
  auto kv = NewConsulClient(cfg.AgentAddr);
  if (kv.err) return kv.err;
  // The ping comes before the name check: with a failing ping and an empty service name, the
  // caller gets the ping's error.
  if (Error err = kv.value->Ping(Context(), cfg.NotPanic)) return err;
  if (cfg.ServiceName.empty()) return base::NewError("empty service_name");
  // The program's own path is looked up only when one of the two files is not named, so a caller
  // that names both does not depend on it. A path that the caller did set is kept.
  if (cfg.RemoteLock.empty() || cfg.ConfName.empty()) {
    auto arg0 = base::ProgramArg0();
    auto paths = arg0.err ? Result<LocalPaths>(arg0.err) : DefaultPaths(arg0.value, cfg.ServiceName, cfg.Datacenter);
    // The lines below read paths.value without another check, so they rely on Fatalf not
    // returning.
    if (paths.err) log::Fatalf("registry client of {}: {}", cfg.ServiceName, paths.err);
    if (cfg.RemoteLock.empty()) cfg.RemoteLock = paths.value.RemoteLock;
    if (cfg.ConfName.empty()) cfg.ConfName = paths.value.ConfName;
  }
  // The State is made only after all defaults are in, because Local() and withHost later read the
  // settings from it.
  auto s = std::make_shared<State>(cfg, std::move(kv.value), std::move(tr), std::move(retry));
  // The first load runs before the loop starts, so the returned handle has been through one load
  // attempt. Its outcome is not checked here: a failed load does not fail the construction.
  s->forceReload();
  s->startLoop();
  return CtxClient(std::move(s));
}

Result<Client> NewWith(LocalConfig& cfg, TransportPtr tr, lb::CodeErrFunc retry) {
  auto c = NewCtxClientWith(cfg, std::move(tr), std::move(retry));
  if (c.err) return c.err;
  return Client(std::move(c.value));
}

// ---- settings ---------------------------------------------------------------------------

Config CtxClient::GetConfig() const {
  {
    // The lock's block ends before forceReload is called, so no shared lock is held while a reload
    // runs; a thread holding mu shared would block itself on an exclusive lock of it. The record
    // is returned as a copy, which the caller can use without the lock.
    std::shared_lock g(s_->mu);
    if (s_->cfg) return *s_->cfg;
  }
  s_->forceReload();
  std::shared_lock g(s_->mu);
  // The reload may have left no record, so this looks again. The substitute is not installed,
  // which means that the next GetConfig tries a reload once more.
  return s_->cfg ? *s_->cfg : s_->NewConfig();
}

lb::CtxClient CtxClient::getUnderlying() const {
  {
    // The same two steps as in GetConfig. The client is returned by value and mu is released on
    // return, so a slow request does not hold the lock.
    std::shared_lock g(s_->mu);
    if (s_->underlying) return s_->underlying;
  }
  s_->forceReload();
  std::shared_lock g(s_->mu);
  return s_->underlying;
}

// Each of these getters copies the whole record through GetConfig and may trigger a reload. Two of
// them in a row can see different records; take one GetConfig when hosts and instances must belong
// together.
std::vector<std::string> CtxClient::GetHosts() const { return GetConfig().LbCfg.Hosts; }
lb::Config CtxClient::GetLBCfg() const { return GetConfig().LbCfg; }
std::optional<Services> CtxClient::GetServices() const { return GetConfig().Services; }

void CtxClient::SetLBCfg(const lb::Config& cfg) const {
  std::unique_lock g(s_->mu);
  // NewConfig runs with mu held exclusively, so it must not lock mu itself. Once a record is
  // created here, GetConfig finds it and no longer reloads on its own.
  if (!s_->cfg) s_->cfg = s_->NewConfig();
  s_->cfg->LbCfg = cfg;
}

std::vector<std::string> CtxClient::GetIDs() const {
  std::vector<std::string> ids;
  // No query answer yet and an answer without instances both give an empty list; GetServices tells
  // them apart.
  if (auto svcs = GetServices()) {
    for (const auto& s : *svcs) ids.push_back(s.GetID());
  }
  return ids;
}

std::pair<std::vector<std::string>, std::vector<std::string>> CtxClient::GetHostsByTag(const std::string& tag) const {
  auto svcs = GetServices();
  if (!svcs) return {};
  // The qualified name is needed: inside the class, the member GetHostsByTag hides the free
  // function.
  return registry::GetHostsByTag(*svcs, tag);
}

Config CtxClient::NewConfig() const { return s_->NewConfig(); }
// Here the caller gets the reload's error, which the lazy reloads in GetConfig and getUnderlying
// do not report.
Error CtxClient::Reload() const { return s_->reload(); }
// The reference points into the shared State, so it is valid only while some handle keeps that
// State alive.
const LocalConfig& CtxClient::Local() const { return s_->lc; }

// ---- calls ------------------------------------------------------------------------------

std::string CtxClient::withHost(std::string_view url) const {
  // With Host "a.b", "/x" becomes "-H a.b /x". For "-H old  /x", rest is "old  /x", the blank is
  // found at 3, and what follows is trimmed to "/x", which again gives "-H a.b /x". Without a
  // local Host the text passes through unchanged, including a Host that the caller named.
  const std::string& host = s_->lc.Host;
  if (host.empty()) return std::string(url);
  if (url.starts_with("-H")) {  // the caller named a Host: ours replaces it
    std::string_view rest = TrimLeftBlanks(url.substr(2));
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::string(url);  // malformed: refused as it stands
    url = TrimLeftBlanks(rest.substr(blank + 1));
  }
  return "-H " + host + " " + std::string(url);
}

Result<HostReply> CtxClient::DoWithHostRet(const Context& ctx, lb::Request& req) const {
  return getUnderlying().DoWithHostRet(ctx, req);
}
Result<ResponsePtr> CtxClient::Do(const Context& ctx, lb::Request& req) const { return getUnderlying().Do(ctx, req); }
// The string made by withHost is a temporary that lives until the underlying call has returned.
Result<ResponsePtr> CtxClient::Get(const Context& ctx, std::string_view url) const {
  return getUnderlying().Get(ctx, withHost(url));
}
Error CtxClient::GetCall(const Context& ctx, Ret ret, std::string_view url) const {
  return getUnderlying().GetCall(ctx, ret, withHost(url));
}
Error CtxClient::DeleteCall(const Context& ctx, Ret ret, std::string_view url) const {
  return getUnderlying().DeleteCall(ctx, ret, withHost(url));
}
Result<ResponsePtr> CtxClient::PostEx(const Context& ctx, std::string_view url) const {
  return getUnderlying().PostEx(ctx, withHost(url));
}
Error CtxClient::Call(const Context& ctx, Ret ret, std::string_view url) const {
  return getUnderlying().Call(ctx, ret, withHost(url));
}
// body is taken by value and moved on, so this layer holds no reference to it while the request
// runs.
Result<HostReply> CtxClient::PostWithHostRet(const Context& ctx, std::string_view url, std::string_view bodyType,
                                             std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return getUnderlying().PostWithHostRet(ctx, withHost(url), bodyType, std::move(body), bodyLength);
}
Result<ResponsePtr> CtxClient::PostWith(const Context& ctx, std::string_view url, std::string_view bodyType,
                                        std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return getUnderlying().PostWith(ctx, withHost(url), bodyType, std::move(body), bodyLength);
}
Error CtxClient::CallWith(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                          std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return getUnderlying().CallWith(ctx, ret, withHost(url), bodyType, std::move(body), bodyLength);
}
// The parameters are those of PostWith; what differs, if anything, lies in the underlying
// operation, so each name must stay tied to its own.
Result<ResponsePtr> CtxClient::PostWith64(const Context& ctx, std::string_view url, std::string_view bodyType,
                                          std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return getUnderlying().PostWith64(ctx, withHost(url), bodyType, std::move(body), bodyLength);
}
Error CtxClient::CallWith64(const Context& ctx, Ret ret, std::string_view url, std::string_view bodyType,
                            std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return getUnderlying().CallWith64(ctx, ret, withHost(url), bodyType, std::move(body), bodyLength);
}
Result<HostReply> CtxClient::PutWithHostRet(const Context& ctx, std::string_view url, std::string_view bodyType,
                                            std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return getUnderlying().PutWithHostRet(ctx, withHost(url), bodyType, std::move(body), bodyLength);
}
Result<ResponsePtr> CtxClient::PostWithForm(const Context& ctx, std::string_view url,
                                            const base::url::Values& form) const {
  return getUnderlying().PostWithForm(ctx, withHost(url), form);
}
Error CtxClient::CallWithForm(const Context& ctx, Ret ret, std::string_view url, const base::url::Values& form) const {
  return getUnderlying().CallWithForm(ctx, ret, withHost(url), form);
}
// data goes on as given and the result comes back as it is: this layer adds no retry and no error
// text of its own.
Result<ResponsePtr> CtxClient::PostWithJson(const Context& ctx, std::string_view url, JsonBody data) const {
  return getUnderlying().PostWithJson(ctx, withHost(url), data);
}
Error CtxClient::CallWithJson(const Context& ctx, Ret ret, std::string_view url, JsonBody data) const {
  return getUnderlying().CallWithJson(ctx, ret, withHost(url), data);
}
Error CtxClient::PutWithJson(const Context& ctx, std::string_view url, JsonBody data) const {
  return getUnderlying().PutWithJson(ctx, withHost(url), data);
}

// ---- the request-logger face ------------------------------------------------------------

Error Client::Call(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const {
  // This face takes a logger and no context. A caller with a Context of its own goes through the
  // public member cli instead.
  return cli.Call(LoggerContext(xl), ret, url);
}
Error Client::CallWith(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                       std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return cli.CallWith(LoggerContext(xl), ret, url, bodyType, std::move(body), bodyLength);
}
Error Client::CallWith64(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, std::string_view bodyType,
                         std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return cli.CallWith64(LoggerContext(xl), ret, url, bodyType, std::move(body), bodyLength);
}
Error Client::CallWithForm(const xlog::LoggerPtr& xl, Ret ret, std::string_view url,
                           const base::url::Values& form) const {
  return cli.CallWithForm(LoggerContext(xl), ret, url, form);
}
Error Client::CallWithJson(const xlog::LoggerPtr& xl, Ret ret, std::string_view url, JsonBody data) const {
  return cli.CallWithJson(LoggerContext(xl), ret, url, data);
}
Error Client::DeleteCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const {
  return cli.DeleteCall(LoggerContext(xl), ret, url);
}
Result<ResponsePtr> Client::Do(const xlog::LoggerPtr& xl, lb::Request& req) const {
  return cli.Do(LoggerContext(xl), req);
}
Result<HostReply> Client::DoWithHostRet(const xlog::LoggerPtr& xl, lb::Request& req) const {
  return cli.DoWithHostRet(LoggerContext(xl), req);
}
Result<ResponsePtr> Client::Get(const xlog::LoggerPtr& xl, std::string_view url) const {
  return cli.Get(LoggerContext(xl), url);
}
Error Client::GetCall(const xlog::LoggerPtr& xl, Ret ret, std::string_view url) const {
  return cli.GetCall(LoggerContext(xl), ret, url);
}
// No Host handling is needed in this face, since cli's operations already apply withHost; doing it
// here too would only repeat the replacement.
Result<ResponsePtr> Client::PostEx(const xlog::LoggerPtr& xl, std::string_view url) const {
  return cli.PostEx(LoggerContext(xl), url);
}
Result<ResponsePtr> Client::PostWith(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                     std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return cli.PostWith(LoggerContext(xl), url, bodyType, std::move(body), bodyLength);
}
Result<ResponsePtr> Client::PostWith64(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                       std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return cli.PostWith64(LoggerContext(xl), url, bodyType, std::move(body), bodyLength);
}
Result<ResponsePtr> Client::PostWithForm(const xlog::LoggerPtr& xl, std::string_view url,
                                         const base::url::Values& form) const {
  return cli.PostWithForm(LoggerContext(xl), url, form);
}
Result<HostReply> Client::PostWithHostRet(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                          std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return cli.PostWithHostRet(LoggerContext(xl), url, bodyType, std::move(body), bodyLength);
}
Result<ResponsePtr> Client::PostWithJson(const xlog::LoggerPtr& xl, std::string_view url, JsonBody data) const {
  return cli.PostWithJson(LoggerContext(xl), url, data);
}
Result<HostReply> Client::PutWithHostRet(const xlog::LoggerPtr& xl, std::string_view url, std::string_view bodyType,
                                         std::shared_ptr<base::ReaderAt> body, int64_t bodyLength) const {
  return cli.PutWithHostRet(LoggerContext(xl), url, bodyType, std::move(body), bodyLength);
}
Error Client::PutWithJson(const xlog::LoggerPtr& xl, std::string_view url, JsonBody data) const {
  return cli.PutWithJson(LoggerContext(xl), url, data);
}

}  // namespace vamu::registry
