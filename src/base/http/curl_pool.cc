/*
 * Lends out curl handle pairs by key and keeps returned ones idle, so that their connections can
 * be reused. Get hands ownership to the caller and Put takes it back; in between the pool holds no
 * reference to the channel. Each key's list is ordered by the time of return, with the newest at
 * the back: Get takes from the back, while expiry and eviction take from the front. Channels are
 * destroyed after the pool's mutex is released, since closing connections can take time. A
 * background thread sweeps the pools registered with WatchIdle.
 */
#include "base/http/curl_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace vamu::base::http::internal {

Share::Share() {
  sh_ = curl_share_init();
  curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
  curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
  // curl hands this pointer back to the lock functions, so the Share must stay at one address
  // while handles use it.
  curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Share::~Share() { curl_share_cleanup(sh_); }

void Share::Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
  static_cast<Share*>(p)->mu_[static_cast<size_t>(d) % kLocks].lock();
}

void Share::Unlock(CURL*, curl_lock_data d, void* p) {
  static_cast<Share*>(p)->mu_[static_cast<size_t>(d) % kLocks].unlock();
}

Channel::Channel() : multi(curl_multi_init()), easy(curl_easy_init()) {
  // Each channel caches at most one connection, so counting idle channels bounds the idle
  // connections.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

// Cleaning up the handles may still close sockets through CloseSocket, which edits the sockets
// list; as a member, that list outlives this body.
Channel::~Channel() {
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);  // after the handle that used it
}

curl_socket_t Channel::OpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Channel*>(p)->sockets.push_back(fd);
  return fd;
}

int Channel::CloseSocket(void* p, curl_socket_t fd) {
  auto& v = static_cast<Channel*>(p)->sockets;
  v.erase(std::remove(v.begin(), v.end(), fd), v.end());
  return ::close(fd);
}

bool Channel::TcpConnected() const {
  for (curl_socket_t fd : sockets) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // getpeername fails on a socket whose connect has not completed, which tells a connection
    // still being made from an established one.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) return true;
  }
  return false;
}

Pool::Pool(TransportConfig cfg, Configurer configure) : cfg_(std::move(cfg)), configure_(std::move(configure)) {}

Pool::~Pool() { CloseIdle(); }

std::unique_ptr<Channel> Pool::Get(const std::string& key) {
  std::vector<std::unique_ptr<Channel>> stale;  // closed outside the lock
  std::unique_ptr<Channel> ch;
  {
    std::lock_guard g(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      auto now = Steady::now();
      auto& list = it->second;
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        --count_;
        // If the newest has expired, the older ones have too, so the loop then empties the list
        // and a new channel is made.
        if (Expired(*c, now)) {
          stale.push_back(std::move(c));
          continue;
        }
        ch = std::move(c);
        break;
      }
      if (list.empty()) idle_.erase(it);
    }
  }
  if (!ch) {
    ch = std::make_unique<Channel>();
    ch->key = key;
    // Only new channels are configured; a reused one keeps its earlier settings. This runs without
    // the lock.
    configure_(*ch, cfg_, share_.get());
  }
  return ch;
}

void Pool::Put(std::unique_ptr<Channel> ch) {
  if (cfg_.disableKeepAlives) return;
  std::unique_ptr<Channel> evicted;  // closed outside the lock, as ch is when refused
  std::lock_guard g(mu_);
  auto& list = idle_[ch->key];
  // A refused channel is destroyed on return. The list is not empty here, so no empty list is left
  // in the map.
  if (cfg_.maxIdleConnsPerHost > 0 && static_cast<int>(list.size()) >= cfg_.maxIdleConnsPerHost) return;
  if (cfg_.maxIdleConns > 0 && count_ >= static_cast<size_t>(cfg_.maxIdleConns)) evicted = PopOldestLocked();
  ch->idleSince = Steady::now();
  // Looked up again because PopOldestLocked may have erased this key's list, as when it held the
  // only idle channel and the total limit is 1.
  idle_[ch->key].push_back(std::move(ch));
  ++count_;
}

void Pool::CloseIdle() {
  // Declared before the guard so that it is destroyed after it, which closes the channels outside
  // the lock.
  std::map<std::string, std::deque<std::unique_ptr<Channel>>> all;
  std::lock_guard g(mu_);
  all.swap(idle_);
  count_ = 0;
}

void Pool::Sweep() {
  if (cfg_.idleConnTimeout.count() <= 0) return;
  std::vector<std::unique_ptr<Channel>> stale;
  auto now = Steady::now();
  std::lock_guard g(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // The front has been idle longest, so the first one still within the limit ends the search of
    // this list.
    while (!list.empty() && Expired(*list.front(), now)) {
      stale.push_back(std::move(list.front()));
      list.pop_front();
      --count_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

bool Pool::Expired(const Channel& c, Steady::time_point now) const {
  return cfg_.idleConnTimeout.count() > 0 && now - c.idleSince >= cfg_.idleConnTimeout;
}

// The caller holds mu_. Comparing only the fronts is enough, as each is the oldest of its key.
std::unique_ptr<Channel> Pool::PopOldestLocked() {
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->second.empty()) continue;
    if (oldest == idle_.end() || it->second.front()->idleSince < oldest->second.front()->idleSince) oldest = it;
  }
  if (oldest == idle_.end()) return nullptr;
  auto c = std::move(oldest->second.front());
  oldest->second.pop_front();
  if (oldest->second.empty()) idle_.erase(oldest);
  --count_;
  return c;
}

namespace {

// One thread closes idle connections past their limit, for every transport that has one.
class Janitor {
 public:
  static Janitor& Get() {
    static Janitor* j = new Janitor();  // lives for the process
    return *j;
  }
  void Add(const std::shared_ptr<Pool>& p) {
    std::lock_guard g(mu_);
    pools_.push_back(p);
  }

 private:
  Janitor() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // The strong references keep each pool alive during its sweep, and go before the next sleep
      // so that they do not prolong its life. Sweeping after mu_ is released keeps Add from
      // waiting on connections being closed.
      std::vector<std::shared_ptr<Pool>> live;
      {
        std::lock_guard g(mu_);
        for (auto it = pools_.begin(); it != pools_.end();) {
          if (auto p = it->lock()) {
            live.push_back(std::move(p));
            ++it;
          } else {
            it = pools_.erase(it);
          }
        }
      }
      for (auto& p : live) p->Sweep();
    }
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

}  // namespace

// The first call starts the thread. Only a weak reference is kept, and with a sweep about once a
// second an idle channel may outlast its limit by about that long.
void WatchIdle(const std::shared_ptr<Pool>& pool) { Janitor::Get().Add(pool); }

}  // namespace vamu::base::http::internal
