// Internal to the client engine (transport.cc): the connection slots ("channels") of a
// transport and their idle pool. This header includes libcurl; nothing outside src/base/http
// includes it.
//
// A channel is one multi handle with one easy handle whose connection cache keeps at most one
// connection. The pool hands a channel to one exchange at a time and takes it back afterwards,
// so no connection cache is ever used by two threads at once. Pool operations are safe from any
// thread; a channel belongs to whoever took it from the pool.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/transport.h"

namespace vamu::base::http::internal {

using Steady = std::chrono::steady_clock;

// The DNS cache and TLS sessions shared, under locks, by the channels of one transport.
class Share {
 public:
  Share();
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p);
  static void Unlock(CURL*, curl_lock_data d, void* p);
  static constexpr size_t kLocks = 16;
  CURLSH* sh_;
  std::array<std::mutex, kLocks> mu_;
};

// One connection slot. libcurl opens and closes the connection's sockets through the channel,
// so it can tell when the TCP connection is up.
//
// The handle's callbacks and error buffer point at the channel, which names the exchange it
// serves; the channel also remembers the per-request options as last set, so that an exchange
// sets again only what differs from the previous exchange of the channel.
struct Channel {
  CURLM* multi;
  CURL* easy;
  std::string key;
  Steady::time_point idleSince;
  std::vector<curl_socket_t> sockets;

  void* exchange = nullptr;  // the exchange the callbacks serve, while one runs
  char errbuf[CURL_ERROR_SIZE] = {};

  // The options as last set on the handle.
  bool keyed = false;  // the options fixed by the key (proxy, protocol version) are set
  std::string url;
  int forbidReuse = -1;             // -1: not set yet
  bool userSet = false;             // basic-auth user and password set
  curl_slist* headers = nullptr;    // the header list set, owned here
  std::string headerLines;          // its lines, each ended by '\n'
  std::string scratch;              // the lines of the next request, built here
  struct BodyShape {
    int mode = -1;
    std::string method;
    curl_off_t size = -1;
    const char* data = nullptr;
    bool operator==(const BodyShape&) const = default;
  } shape;  // what the method and body options were set for

  // A small request body read whole, sent with the headers; reused by every exchange.
  std::unique_ptr<char[]> inlineBody;
  size_t inlineCap = 0;

  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  static curl_socket_t OpenSocket(void* p, curlsocktype, curl_sockaddr* a);
  static int CloseSocket(void* p, curl_socket_t fd);
  // True when one of the connection's sockets has completed its TCP handshake.
  bool TcpConnected() const;
};

// The idle channels of one transport, per key (scheme, host and proxy), within the limits of the
// transport's settings.
class Pool {
 public:
  // Sets the options a new channel keeps for all its exchanges.
  using Configurer = std::function<void(Channel&, const TransportConfig&, CURLSH*)>;

  Pool(TransportConfig cfg, Configurer configure);
  ~Pool();

  const TransportConfig& cfg() const { return cfg_; }
  // An idle channel for key, or a new one.
  std::unique_ptr<Channel> Get(const std::string& key);
  // Takes back a channel whose exchange ended well; it is closed when the limits say so.
  void Put(std::unique_ptr<Channel> ch);
  void CloseIdle();
  // Closes channels idle beyond the limit.
  void Sweep();

 private:
  bool Expired(const Channel& c, Steady::time_point now) const;
  std::unique_ptr<Channel> PopOldestLocked();

  const TransportConfig cfg_;
  const Configurer configure_;
  Share share_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Channel>>> idle_;
  size_t count_ = 0;
};

// Sweeps the pool every second while it lives (for pools with an idle limit).
void WatchIdle(const std::shared_ptr<Pool>& pool);

}  // namespace vamu::base::http::internal
