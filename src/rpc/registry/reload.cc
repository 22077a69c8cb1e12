/*
 * Keeps the load-balanced client in step with the registry. A reload first tries the registry
 * (settings under the service's key prefix, then instances if hosts are needed) and falls back to
 * the cache file when that fails. A good remote result is installed in cfg and underlying under mu
 * and then written to the cache file, whose digest in md5sum lets a local reload skip content
 * already applied. Reloads must go through the single-flight group, because lastCfgIndex and
 * md5sum have no lock.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/base64.h"
#include "base/clock.h"
#include "base/durable_file.h"
#include "base/url/url.h"
#include "foundation/errors/errors.h"
#include "foundation/log/log.h"
#include "rpc/registry/state.h"

namespace vamu::registry {

namespace {

// Returns the 16 raw digest bytes, not hex text; callers encode them for logs and file names. The
// digest serves to detect changed content.
std::string Md5(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), sum, &n, EVP_md5(), nullptr) != 1) log::Panicf("EVP_Digest md5 failed");
  return std::string(reinterpret_cast<const char*>(sum), n);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      Error err = base::PathErr("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A load-balanced client from settings (whose defaults it writes back); the client refuses
// settings it cannot use (no hosts, a host that is not a URL) by throwing, which is caught here.
Result<lb::CtxClient> BuildClient(lb::Config& cfg, const lb::TransportPtr& tr) {
  try {
    return lb::NewCtxClientWithFailover(cfg, nullptr, tr, nullptr, nullptr);
  } catch (const std::exception& e) {
    return base::NewError(std::string("build client: ") + e.what());
  }
}

// Formats codes for the log: {502, 504} gives "[502 504]", an empty list "[]".
std::string JoinCodes(const std::vector<int>& codes) {
  std::string s = "[";
  for (size_t i = 0; i < codes.size(); ++i) s += (i ? " " : "") + std::to_string(codes[i]);
  return s + "]";
}

}  // namespace

// srvKeyPrefix reads the member lc, since l has been moved from by then; lc must therefore stay
// declared before it. A ServiceName of "img" gives "service/img".
State::State(LocalConfig l, std::shared_ptr<KVClient> k, lb::TransportPtr t, lb::CodeErrFunc retry)
    : lc(std::move(l)),
      kv(std::move(k)),
      tr(std::move(t)),
      defShouldRetry(std::move(retry)),
      srvKeyPrefix("service/" + lc.ServiceName) {
  std::tie(ctx, cancel) = base::WithCancel(base::Context());
}

State::~State() { cancel(); }

Config State::NewConfig() const {
  Config c;
  c.LockFileHint = "可创建文件[" + lc.RemoteLock + "]以强制使用本地配置";
  return c;
}

Error State::reload() {
  return group.Do("reload", [this] { return doReload(); });
}

// The reload's error is returned even when a placeholder was installed, so the caller still learns
// of the failure.
Error State::forceReload() {
  log::Info("force reload hosts of ", lc.ServiceName);
  Error err = reload();
  if (err) {
    log::Error("force reload failed:", errors::Detail(err));
    installPlaceholder();
  }
  return err;
}

void State::installPlaceholder() {
  {
    // A client installed by the failed reload (its settings came from the registry, only saving
    // them failed) serves better than a placeholder: keep it.
    std::shared_lock g(mu);
    if (underlying) return;
  }
  std::string name = lc.ServiceName;
  // A service name that would make the host unparsable is query-escaped, since the client refuses
  // hosts that are not URLs.
  if (base::url::Parse("no_[" + name + "]_host_avalable").err) name = base::url::QueryEscape(name);
  // A plain Config has no LockFileHint; remoteReload fills it in when it later starts from this
  // record. The placeholder is not written to the cache file.
  Config c;
  c.LbCfg.Hosts = {"no_[" + name + "]_host_avalable"};
  auto cli = BuildClient(c.LbCfg, tr);
  if (cli.err) {
    log::Error("install placeholder client:", cli.err);
    return;
  }
  std::unique_lock g(mu);
  cfg = std::move(c);
  underlying = std::move(cli.value);
}

void State::startLoop() {
  if (lc.ReloadSecs <= 0) return;
  loop = std::jthread([this] { run(); });
}

// Sleeps before the first reload, so the initial load is up to the caller. Sleep returns false
// once ctx is cancelled, which ends the loop.
void State::run() {
  base::Clock& clock = lc.Clock ? *lc.Clock : base::RealClock();
  const auto period = std::chrono::seconds(lc.ReloadSecs);
  while (clock.Sleep(ctx, period)) {
    // An exception leaving the thread's function would terminate the process; caught here, it
    // costs one round and the loop goes on.
    try {
      if (Error err = reload()) log::Error("reload failed:", errors::Detail(err));
    } catch (const std::exception& e) {
      log::Error("reload failed:", e.what());
    }
  }
}

// A local success hides the remote failure from the caller, leaving it only in the log. When both
// fail, the local error is returned with the remote one as its detail.
Error State::doReload() {
  Error remote = remoteReload();
  if (!remote) return nullptr;
  log::Warn("remoteReload failed", srvKeyPrefix, errors::Detail(remote));
  Error local = localReload();
  if (!local) return nullptr;
  return errors::Info(local, "localReload").Detail(remote);
}

Error State::remoteReload() {
  struct stat st {};
  // The mere existence of the lock file fails the remote reload, which sends doReload to the cache
  // file. Only ENOENT lets it go on; any other stat failure is an error too.
  if (::stat(lc.RemoteLock.c_str(), &st) == 0) return base::NewError("remote is locked");
  if (errno != ENOENT) return errors::Info(base::PathErr("stat", lc.RemoteLock, errno), "stat lock file");

  Config newCfg;
  bool haveClient = false;
  {
    std::shared_lock g(mu);
    // Work is done on a copy, so an error return before the install leaves the live settings
    // untouched.
    newCfg = cfg ? *cfg : NewConfig();
    haveClient = static_cast<bool>(underlying);
  }
  if (newCfg.LockFileHint.empty()) newCfg.LockFileHint = NewConfig().LockFileHint;  // after the placeholder

  auto list = kv->List(ctx, srvKeyPrefix, "");
  if (list.err) return list.err;
  const uint64_t index = list.value.index;
  // An index that went backwards is refused. With lastCfgIndex 40, an answer of 39 is an error, 40
  // means unchanged settings and 41 means new ones.
  if (index < lastCfgIndex) return base::NewError(fmt::format("invalid cfgIndex:{}, last cfgIndex:{}", index, lastCfgIndex));
  const bool updated = index > lastCfgIndex;
  if (updated) {
    log::Infof("host config updated, cfgIndex:{}, lastIndex:{}", index, lastCfgIndex);
    if (Error err = kvPairs2LbConfig(newCfg, list.value.pairs)) return err;
  }

  bool hostsUpdated = false;
  // Instances are queried when new settings name no hosts, or when unchanged settings carry
  // recorded Services, whose instances may have come or gone since.
  if ((updated && newCfg.LbCfg.Hosts.empty()) || (!updated && newCfg.Services)) {
    auto ans = kv->GetServices(ctx, lc.ServiceName, lc.Tag, lc.Datacenter, true);
    // With no passing instance, the query is repeated without the health filter: hosts that may be
    // failing are preferred to none.
    if (!ans.err && ans.value.empty()) ans = kv->GetServices(ctx, lc.ServiceName, lc.Tag, lc.Datacenter, false);
    if (ans.err) return ans.err;
    if (ans.value.empty()) return base::NewError("no host got for service:" + lc.ServiceName);
    hostsUpdated = Changed(newCfg.Services, ans.value);
    if (hostsUpdated) {
      log::Infof("get servers: {} of services:{}", base::json::Encode(ans.value), lc.ServiceName);
      newCfg.Services = ans.value;
    }
    newCfg.LbCfg.Hosts = GetHostsByTag(ans.value, lc.Tag).first;
    if (newCfg.LbCfg.Hosts.empty()) {
      return base::NewError(fmt::format("no host with tag:{} for service:{}", lc.Tag, lc.ServiceName));
    }
  }

  // New settings, or no client yet, need a whole new client; a mere change of instances only swaps
  // the hosts of the current one.
  if (updated || !haveClient) return onRemoteReload(std::move(newCfg), index);
  if (hostsUpdated) return onRemoteReloadHosts(std::move(newCfg));
  return nullptr;
}

Error State::kvPairs2LbConfig(Config& conf, const KVPairs& pairs) const {
  // Starts from defaults, so a key deleted from the registry does not leave its old value behind.
  conf.LbCfg = lb::Config{};
  conf.RetryCodes.clear();
  conf.LbCfg.ShouldRetry = defShouldRetry;
  if (pairs.empty()) {
    log::Infof("empty lb lbCfg in consul for prefix:{}", srvKeyPrefix);
    return nullptr;
  }
  if (Error err = ParseGeneralField(pairs, srvKeyPrefix, conf.LbCfg)) return err;
  auto codes = ParseShouldRetryCodes(pairs, srvKeyPrefix);
  if (codes.err) return codes.err;
  log::Infof("update should retry codes:{} for service:{}", JoinCodes(codes.value), srvKeyPrefix);
  // The codes are copied into the record before the next line moves them into the retry predicate.
  conf.RetryCodes = codes.value;
  if (!codes.value.empty()) conf.LbCfg.ShouldRetry = ShouldRetryWithCodes(std::move(codes.value), defShouldRetry);
  return nullptr;
}

Error State::onRemoteReload(Config conf, uint64_t index) {
  log::Info("remoteReload newCfg: ", LogText(conf));
  if (Error err = updateConf(conf)) return err;
  // The index advances only after the client is installed, so settings that could not be used are
  // tried again at the next reload. It advances before saving, so a failed write does not cause a
  // rebuild.
  lastCfgIndex = index;
  return saveToLocal(conf);
}

Error State::onRemoteReloadHosts(Config conf) {
  log::Info("remoteReloadHosts newCfg: ", LogText(conf));
  if (Error err = updateHosts(conf)) return err;
  return saveToLocal(conf);
}

// conf is not const because BuildClient writes defaults into it; the record kept here and the file
// saved by onRemoteReload then contain them.
Error State::updateConf(Config& conf) {
  auto cli = BuildClient(conf.LbCfg, tr);  // outside the lock: it may resolve names
  if (cli.err) return cli.err;
  std::unique_lock g(mu);
  cfg = conf;
  if (underlying) underlying.CloseIdleConnections();
  underlying = std::move(cli.value);
  return nullptr;
}

Error State::updateHosts(const Config& conf) {
  // Only reloads replace the underlying client, and they run one at a time: the swap can happen
  // outside the lock (it may resolve names), and the record follows once it succeeded.
  lb::CtxClient cur;
  {
    std::shared_lock g(mu);
    cur = underlying;
  }
  if (Error err = cur.UpdateHosts(conf.LbCfg.Hosts, "")) return err;
  std::unique_lock g(mu);
  cfg = conf;
  return nullptr;
}

Error State::saveToLocal(const Config& conf) {
  const std::string data = base::json::Encode(conf);
  const std::string sum = Md5(data);
  const std::string tmp = lc.ConfName + "_" + base::UrlsafeBase64(sum);
  // The file says where requests go: readable by the owner only, also when a stale temporary
  // file of another mode is in the way.
  ::unlink(tmp.c_str());
  if (Error err = base::WriteFileDurably(lc.ConfName, tmp, data, 0600)) {
    ::unlink(tmp.c_str());
    const auto* pe = dynamic_cast<const base::PathError*>(err.get());
    return errors::Info(err, pe && pe->op() == "rename" ? "rename cache file" : "write cache file");
  }
  log::Infof("remoteReload {} remote file is changed, oldmd5: {}, newmd5: {}", lc.ConfName, base::Hex(md5sum),
             base::Hex(sum));
  // Set only after the write succeeded, so that md5sum matches the file and localReload does not
  // install the same content again.
  md5sum = sum;
  return nullptr;
}

Error State::localReload() {
  auto data = ReadFile(lc.ConfName);
  if (data.err) return errors::Info(data.err, "read cache file");
  const std::string sum = Md5(data.value);
  // md5sum starts empty and a digest never is, so the first local reload applies whatever file it
  // finds.
  if (sum == md5sum) return nullptr;
  log::Infof("localReload: {} local file is changed, oldmd5: {}, newmd5: {}", lc.ConfName, base::Hex(md5sum),
             base::Hex(sum));
  Config conf = NewConfig();
  if (Error err = base::json::DecodeLenient(data.value, conf)) return errors::Info(err, "onReload");
  if (conf.LbCfg.Hosts.empty()) return base::NewError("no host exist");
  if (Error err = updateConf(conf)) return err;
  // Recorded last: a file that failed to decode, had no hosts or built no client is examined again
  // next time.
  md5sum = sum;
  return nullptr;
}

}  // namespace vamu::registry
