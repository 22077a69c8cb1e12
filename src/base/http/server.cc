// The server engine: Boost.Beast parses requests; sockets, time-outs and replies are ours.
//
// Each connection runs on a thread of its own over a non-blocking socket whose reads and writes
// wait with poll() up to their deadline (conn_socket.h); replies go out through ConnWriter
// (conn_writer.h); one watcher thread per server ends a request's context when its client
// hangs up (close_watcher.h).
#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/body_room.h"
#include "base/http/close_watcher.h"
#include "base/http/conn_buffer.h"
#include "base/http/conn_socket.h"
#include "base/http/conn_table.h"
#include "base/http/conn_writer.h"
#include "base/http/errors.h"
#include "base/http/listen_queue.h"
#include "base/http/log_limiter.h"
#include "base/http/server_body.h"
#include "base/text.h"

namespace vamu::base::http {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

using internal::After;
using internal::CloseWatcher;
using internal::ConnPhase;
using internal::ConnWriter;
using internal::ServerBody;
using internal::Deadline;
using internal::Socket;
using internal::WaitFd;

constexpr int64_t kMaxDrain = 256 * 1024;  // unread body drained to keep the connection

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool HasToken(std::string_view header, std::string_view token) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

using internal::Parser;

// Why the body of a request cannot be framed without doubt (so its bytes could be taken for the
// next request, or a size check be passed by a length that does not fit), or null.
const char* FramingError(const Parser& p) {
  bool hasTE = p.get().count(bhttp::field::transfer_encoding) > 0;
  if (hasTE && !p.chunked()) return "Bad Request: unsupported Transfer-Encoding";
  if (hasTE && p.get().count(bhttp::field::content_length) > 0) {
    return "Bad Request: both Transfer-Encoding and Content-Length";
  }
  if (auto cl = p.content_length(); cl && *cl > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return "Bad Request: Content-Length too large";
  }
  return nullptr;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerConfig cfg;
  std::shared_ptr<Handler> handler;
  int listenFd = -1;
  int wakeFd = -1;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;   // no new connections or requests
  bool serving = false;
  bool closed = false;
  internal::ConnTable conns;
  bool roomWanted = false;  // the accept loop waits for a connection to wait on its client
  internal::ListenQueue queue;  // used by the accept loop
  size_t threads = 0;       // connection threads, those idle included
  // Connection threads outlive their connection for a while and take the next one: starting a
  // thread costs far more than handing it a connection (tens of milliseconds under a sanitizer
  // on a loaded machine), and a server that closes connections for room takes one in for each.
  struct Job {
    int fd;
    uint64_t id;
    std::string remote;
  };
  std::deque<Job> jobs;     // connections handed to idle threads, not yet taken
  size_t idleThreads = 0;
  std::condition_variable jobCv;
  std::thread acceptThread;
  internal::LogLimiter roomLog;  // the server was out of room
  std::unique_ptr<internal::BodyRoom> bodyRoom;  // maxHeldBodyBytes

  Context baseCtx;
  CancelFunc cancelAll;
  std::unique_ptr<CloseWatcher> watcher;

  Impl(ServerConfig c, std::shared_ptr<Handler> h) : cfg(std::move(c)), handler(std::move(h)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    baseCtx = ctx;
    cancelAll = cancel;
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watcher = std::make_unique<CloseWatcher>();
    if (!cfg.errorLog) {
      cfg.errorLog = [](std::string_view s) { std::fprintf(stderr, "%.*s\n", static_cast<int>(s.size()), s.data()); };
    }
    bodyRoom = std::make_unique<internal::BodyRoom>(cfg.maxHeldBodyBytes, cfg.heldBodyWait, cfg.errorLog);
  }
  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void Log(std::string_view s) { cfg.errorLog(s); }

  Error Listen() {
    RaiseOpenFileLimit();
    std::lock_guard g(mu);
    if (closing) return ErrServerClosed();
    if (listenFd >= 0) return nullptr;
    std::string host, port;
    std::string_view a = cfg.addr;
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return NewError("http: missing port in address " + cfg.addr);
    host = std::string(a.substr(0, colon));
    port = std::string(a.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty()) port = "80";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 && host.empty()) {
      hints.ai_family = AF_INET;
      rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    }
    if (rc != 0) {
      return std::make_shared<NetError>("listen", "tcp", cfg.addr, NewError(gai_strerror(rc)), false);
    }
    int err = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      int one = 1, zero = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
        // The longest queue the system allows: a client that finds it full has its connection
        // retried only after seconds, a client in it is seen waiting and made room for.
        listenFd = fd;
        queue.SetFd(fd);
        break;
      }
      err = errno;
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (listenFd < 0) return std::make_shared<NetError>("listen", "tcp", cfg.addr, Errno(err), false);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
    addr = AddrText(ss);
    return nullptr;
  }

  Error Serve() {
    if (Error err = Listen()) return err;
    {
      std::lock_guard g(mu);
      if (closing) return ErrServerClosed();
      if (serving) return NewError("http: already serving");
      serving = true;
    }
    return AcceptLoop();
  }

  // Closes connections for the clients that wait in the listen queue (queued of them), one for
  // each client not yet served by a connection already being closed: first connections that have
  // waited shedAfter for their next request (or its head), for any client; then, for each client that
  // has waited shedAfter in the queue, the connection that has waited on its client most in all,
  // whatever its present wait (conn_table.h). Returns when to look again. Called under mu.
  Steady::time_point MakeRoomFor(size_t queued, Steady::time_point now, const std::string& why) {
    const Steady::time_point due = now - cfg.shedAfter;
    size_t shed = 0;
    while (conns.shedPending() < queued && conns.ShedPresentWaitSince(due)) ++shed;
    const size_t waitedLong = queue.CameBy(due);
    while (conns.shedPending() < waitedLong && conns.ShedMostWaited()) ++shed;
    if (shed > 0 || conns.shedPending() == 0) NoteOutOfRoom(why, shed);
    Steady::time_point next = now + milliseconds(100);  // the queue is looked at again
    if (conns.shedPending() > 0 || conns.waitingOnClient() == 0) return next;
    if (auto first = queue.FirstSince()) next = std::min(next, *first + cfg.shedAfter);
    if (auto longest = conns.LongestPresentWaitSince()) next = std::min(next, *longest + cfg.shedAfter);
    return std::max(next, now + milliseconds(1));
  }

  // Logs, at most once a minute, that the server ran out of room (why, and what it did).
  void NoteOutOfRoom(const std::string& why, size_t shed) {
    size_t hits = roomLog.Hit(Steady::now());
    if (hits == 0) return;
    std::string what;
    if (shed > 0) {
      what = "closed " + std::to_string(shed) + " connection(s) that waited longest on their clients";
    } else if (conns.waitingOnClient() == 0) {
      what = "every connection's handler is at work, new clients wait";
    } else {
      what = "new clients wait until the first of them has waited " + std::to_string(cfg.shedAfter.count()) +
             "ms, or a connection has waited as long on its client";
    }
    Log("http: " + why + "; " + what + " (" + std::to_string(hits) + " time(s) since last logged)");
  }

  // Makes room under the cap for the clients that wait in the listen queue (MakeRoomFor), and
  // waits until there is room, or until a connection may be closed for them. False when the
  // server closes meanwhile.
  bool WaitForRoom() {
    std::unique_lock lk(mu);
    while (cfg.maxConns > 0 && conns.size() >= cfg.maxConns && !closing) {
      Steady::time_point now = Steady::now();
      size_t queued = queue.Look(now);
      if (queued == 0) return true;  // gone again: accept finds nobody and waits anew
      Steady::time_point next =
          MakeRoomFor(queued, now, std::to_string(cfg.maxConns) + " connections open, the most allowed");
      // With every handler at work, the first connection to wait on its client is looked at.
      roomWanted = conns.waitingOnClient() == 0;
      cv.wait_until(lk, next, [&] {
        return closing || conns.size() < cfg.maxConns || (roomWanted && conns.waitingOnClient() > 0);
      });
      roomWanted = false;
    }
    return !closing;
  }

  // Out of file descriptors while a client waits: makes room as at the cap and waits a little
  // for a connection to end; false when no connection could ever be closed for it (all at work).
  bool ShedForDescriptor(int err) {
    std::unique_lock lk(mu);
    Steady::time_point now = Steady::now();
    size_t queued = std::max<size_t>(queue.Look(now), 1);  // accept saw one
    size_t before = conns.size();
    Steady::time_point next = MakeRoomFor(queued, now, "accept: " + ErrnoText(err));
    if (conns.shedPending() == 0 && conns.waitingOnClient() == 0) return false;
    cv.wait_until(lk, next, [&] { return closing || conns.size() < before; });
    return true;
  }

  // Sleeps for d, or until the server closes.
  void Backoff(milliseconds d) {
    pollfd p{wakeFd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(d.count()));
  }

  // Accepts until the server closes; serving is set by the caller.
  Error AcceptLoop() {
    Error result = ErrServerClosed();
    int backoffMs = 0;
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        result = std::make_shared<NetError>("accept", "tcp", addr, Errno(errno), false);
        break;
      }
      if (p[1].revents) break;
      if (!(p[0].revents & POLLIN)) continue;
      if (!WaitForRoom()) break;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == ECONNABORTED) queue.Taken();
        if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
        if ((err == EMFILE || err == ENFILE) && ShedForDescriptor(err)) continue;
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        Log("http: accept error: " + ErrnoText(err) + "; retrying in " + std::to_string(backoffMs) + "ms");
        Backoff(milliseconds(backoffMs));
        continue;
      }
      backoffMs = 0;
      queue.Taken();
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Job job{fd, 0, AddrText(ss)};
      {
        std::lock_guard g(mu);
        if (closing) {
          ::close(fd);
          break;
        }
        job.id = conns.Add(fd, Steady::now());
        if (idleThreads > jobs.size()) {
          jobs.push_back(std::move(job));
          jobCv.notify_one();
          continue;
        }
        ++threads;
      }
      uint64_t id = job.id;
      try {
        std::thread([self = shared_from_this(), job = std::move(job)]() mutable { self->ConnThread(std::move(job)); })
            .detach();
      } catch (const std::system_error& e) {
        // Out of threads: this client is turned away; the server goes on.
        {
          std::lock_guard g(mu);
          ::close(fd);
          conns.Remove(id);
          --threads;
          cv.notify_all();
        }
        Log(std::string("http: cannot start a connection thread: ") + e.what() + "; retrying in 100ms");
        Backoff(milliseconds(100));
      }
    }
    std::lock_guard g(mu);
    serving = false;
    ::close(listenFd);
    listenFd = -1;
    cv.notify_all();
    return result;
  }

  void StopAccepting() {
    closing = true;
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    cv.notify_all();
    jobCv.notify_all();
    if (!serving && listenFd >= 0) {
      ::close(listenFd);
      listenFd = -1;
    }
  }

  Error Shutdown(const Context& ctx) {
    std::unique_lock lk(mu);
    StopAccepting();
    conns.ShutdownWaiting();
    if (!ctx.Wait(cv, lk, [&] { return threads == 0 && !serving; })) return ctx.Err();
    return nullptr;
  }

  void Close() {
    {
      std::lock_guard g(mu);
      StopAccepting();
      closed = true;
      conns.ShutdownAll();
    }
    cancelAll();
  }

  void WaitThreads() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return threads == 0 && !serving; });
  }

  // Moves a connection to a phase; false when the server is closing.
  bool SetPhase(uint64_t id, ConnPhase phase) {
    std::lock_guard g(mu);
    conns.Set(id, phase, Steady::now());
    if (roomWanted && conns.waitingOnClient() > 0) cv.notify_all();
    return !closing;
  }

  // Marks a connection blocked on its client, or no longer so.
  void SetBlocked(uint64_t id, bool blocked) {
    std::lock_guard g(mu);
    conns.SetBlocked(id, blocked, Steady::now());
    if (roomWanted && conns.waitingOnClient() > 0) cv.notify_all();
  }

  void ServeConn(int fd, uint64_t id, const std::string& remote) {
    try {
      ServeConnRequests(fd, id, remote);
    } catch (const std::exception& e) {
      Log("http: connection from " + remote + " failed: " + e.what());
    } catch (...) {
      Log("http: connection from " + remote + " failed: unknown exception");
    }
    std::lock_guard g(mu);
    ::close(fd);
    conns.Remove(id);
    cv.notify_all();
  }

  // A connection thread: serves its connection, then the next ones handed to it, until it has
  // been idle for a while or the server closes.
  void ConnThread(Job job) {
    for (;;) {
      ServeConn(job.fd, job.id, job.remote);
      std::unique_lock lk(mu);
      ++idleThreads;
      jobCv.wait_for(lk, std::chrono::seconds(10), [&] { return closing || !jobs.empty(); });
      --idleThreads;
      if (jobs.empty()) {
        --threads;
        cv.notify_all();
        return;
      }
      job = std::move(jobs.front());
      jobs.pop_front();
    }
  }

  void ServeConnRequests(int fd, uint64_t id, const std::string& remote) {
    Socket sock(fd);
    sock.SetWriteStallLimit(cfg.writeStallLimit);
    sock.OnBlocked([this, id](bool blocked) { SetBlocked(id, blocked); });
    boost::beast::flat_buffer buf;  // holds nothing until bytes arrive (conn_buffer.h)
    bool first = true;
    bool linger = false;
    uint64_t watch = watcher->Watch(fd);
    struct Unwatch {
      CloseWatcher* w;
      uint64_t id;
      ~Unwatch() { w->Unwatch(id); }
    } unwatch{watcher.get(), watch};
    for (;;) {
      auto start = Steady::now();  // when the request's head is owed
      if (first) {
        // The first request's head is owed from the start; its bytes are waited for before any
        // buffer is taken for them.
        if (!SetPhase(id, ConnPhase::kHead)) break;
        milliseconds limit = HeaderLimit();
        if (!WaitFd(fd, POLLIN, limit.count() > 0 ? Deadline(start + limit) : std::nullopt)) break;
      } else {
        if (!SetPhase(id, ConnPhase::kWaiting)) break;
        internal::ReleaseIfEmpty(buf);
        if (buf.size() == 0 && !WaitFd(fd, POLLIN, After(IdleLimit()))) break;
        if (!SetPhase(id, ConnPhase::kHead)) break;
        start = Steady::now();
      }
      first = false;
      if (!ServeRequest(sock, buf, id, start, remote, watch, linger)) break;
    }
    if (linger) {
      // Let the client read the reply before its unread request bytes turn the close into a
      // reset: close our side for writing and wait a little for theirs.
      SetBlocked(id, true);
      ::shutdown(fd, SHUT_WR);
      auto until = Steady::now() + milliseconds(500);
      char scratch[4096];
      while (WaitFd(fd, POLLIN, until)) {
        ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
    }
  }

  milliseconds HeaderLimit() const {
    if (cfg.readHeaderTimeout.count() > 0) return cfg.readHeaderTimeout;
    if (cfg.readTimeout.count() > 0) return cfg.readTimeout;
    return cfg.headerTimeLimit;
  }
  milliseconds IdleLimit() const {
    if (cfg.idleTimeout.count() > 0) return cfg.idleTimeout;
    if (cfg.readTimeout.count() > 0) return cfg.readTimeout;
    return cfg.headerTimeLimit;
  }

  void SimpleReply(Socket& sock, int code, std::string_view text) {
    std::string body = std::to_string(code) + " " + std::string(text);
    std::string msg = "HTTP/1.1 " + std::to_string(code) + " " + std::string(ReasonPhrase(code)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    sock.SetWriteDeadline(After(cfg.writeTimeout.count() > 0 ? cfg.writeTimeout : milliseconds(5000)));
    sock.WriteAll(msg);
  }

  // Answers a request refused on its head; the connection closes after it.
  void Refuse(Socket& sock, const Request& req, const Refusal& refusal) {
    sock.SetWriteDeadline(After(cfg.writeTimeout.count() > 0 ? cfg.writeTimeout : milliseconds(5000)));
    ConnWriter w(sock, req, false, cfg.errorLog);
    w.header() = refusal.header;
    w.header().Del("Content-Length");
    w.header().Del("Connection");
    w.header().Set("Content-Length", std::to_string(refusal.body.size()));
    w.WriteHeader(refusal.status);
    if (!refusal.body.empty()) w.WriteString(refusal.body);
    w.Finish();
    w.Settle(nullptr);
  }

  // Serves one request whose head is owed from start; false when the connection must close.
  bool ServeRequest(Socket& sock, boost::beast::flat_buffer& buf, uint64_t id, Steady::time_point start,
                    const std::string& remote, uint64_t watch, bool& linger) {
    milliseconds headerLimit = HeaderLimit();
    sock.SetReadDeadline(headerLimit.count() > 0 ? Deadline(start + headerLimit) : std::nullopt);
    Parser p;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(cfg.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    p.body_limit(cfg.maxBodyBytes > 0 ? cfg.maxBodyBytes : std::numeric_limits<std::uint64_t>::max());
    internal::LimitChunkExtensions(p);
    internal::LimitBuffer(buf, internal::HeadBufferLimit(cfg.maxHeaderBytes));
    error_code ec;
    try {
      bhttp::read_header(sock, buf, p, ec);
    } catch (const std::length_error&) {
      // Beast cannot hold a field name or value over 64 KiB, whatever the header limit.
      SimpleReply(sock, 431, "Request Header Fields Too Large");
      linger = true;
      return false;
    } catch (const std::exception&) {
      SimpleReply(sock, 400, "Bad Request");
      linger = true;
      return false;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        SimpleReply(sock, 431, "Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        SimpleReply(sock, 413, "Request Entity Too Large");
        linger = true;
      } else if (ec != net::error::eof && ec != net::error::timed_out && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message && ec != net::error::connection_reset) {
        SimpleReply(sock, 400, "Bad Request");
      }
      return false;
    }
    (void)SetPhase(id, ConnPhase::kServing);  // a closing server still answers (Connection: close)
    p.eager(true);
    auto& msg = p.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.requestURI = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remoteAddr = remote;
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    req.header.Del("Host");
    auto u = url::ParseRequestURI(req.requestURI);
    if (u.err || (msg.version() >= 11 && !msg.count(bhttp::field::host))) {
      SimpleReply(sock, 400, u.err ? "Bad Request" : "Bad Request: missing required Host header");
      return false;
    }
    req.url = std::move(u.value);
    if (const char* bad = FramingError(p)) {
      // Read any other way, the body would be taken for the next request.
      SimpleReply(sock, 400, bad);
      linger = true;
      return false;
    }
    if (auto cl = p.content_length()) {
      req.contentLength = static_cast<int64_t>(*cl);
    } else {
      req.contentLength = p.chunked() ? -1 : 0;
    }
    if (cfg.admit) {
      if (std::optional<Refusal> refusal = cfg.admit(req)) {
        Refuse(sock, req, *refusal);
        linger = true;
        return false;
      }
    }
    internal::BodyHold hold(bodyRoom.get());
    bool keepAlive = msg.keep_alive();
    bool needContinue = msg.version() >= 11 && !p.is_done() &&
                        HasToken(std::string(msg[bhttp::field::expect]), "100-continue");

    auto [ctx, cancel] = WithCancel(baseCtx);
    req.ctx = ctx;
    auto body = std::make_shared<ServerBody>(sock, buf, p, remote, needContinue, cancel, &hold, ctx,
                                             internal::BodyBufferLimit(cfg.maxHeaderBytes));
    req.body = body;
    sock.SetReadDeadline(cfg.readTimeout.count() > 0 ? Deadline(start + cfg.readTimeout) : std::nullopt);
    sock.SetWriteDeadline(After(cfg.writeTimeout));

    bool closing;
    {
      std::lock_guard g(mu);
      closing = this->closing;
    }
    ConnWriter w(sock, req, keepAlive && !closing, cfg.errorLog);
    body->SetWriter(&w);
    watcher->Arm(watch, cancel);
    bool threw = false;
    bool reset = false;
    try {
      handler->ServeHTTP(w, req);
    } catch (const ResetConnection&) {
      reset = true;
    } catch (const std::exception& e) {
      threw = true;
      Log("http: handler failed serving " + remote + " " + req.method + " " + Quote(req.requestURI) + ": " + e.what());
    } catch (...) {
      threw = true;
      Log("http: handler failed serving " + remote + " " + req.method + " " + Quote(req.requestURI) +
          ": unknown exception");
    }
    watcher->Disarm(watch);
    cancel();
    body->Close();  // the body reads from this connection's state: no reads after the handler
    hold.Release();
    if (reset) {
      struct linger lg{1, 0};
      ::setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      w.Settle(NewError("http: the handler reset the connection"));
      return false;
    }
    Error lost;
    if (threw) {
      w.Reset500();
      w.ForceClose();
      lost = NewError("http: the handler failed");
    } else if (body->refused()) {
      // The server's own refusal, as if made before the handler ran.
      if (w.Replace(503, "Service Unavailable: too many request bodies at once")) {
        lost = NewError("http: no room to hold the request body");
      }
    }
    // A body left unread. A handler that read none of it refused the request on its head (or the
    // client holds it back for a "100 Continue" never sent): the reply goes at once and the
    // connection closes without reading it. A little left by a handler that read the rest is
    // drained after the reply, to keep the connection.
    bool bodyOk = !body->failed();
    if (!bodyOk) w.ForceClose();
    bool drain = false;
    if (bodyOk && !body->done()) {
      drain = body->asked() && !body->awaitingContinue() && req.contentLength >= 0 &&
              req.contentLength <= kMaxDrain;
      if (!drain) w.ForceClose();
    }
    w.Finish();
    w.Settle(lost);
    if (drain && !w.closeAfter()) {
      // A courtesy to the client, so kept short, and never past the request's own read limit;
      // the connection waits on its client meanwhile.
      SetBlocked(id, true);
      std::vector<char> scratch(32 * 1024);
      Deadline limit = After(milliseconds(5000));
      if (cfg.readTimeout.count() > 0) limit = std::min(*limit, start + cfg.readTimeout);
      sock.SetReadDeadline(limit);
      ServerBody rest(sock, buf, p, remote, false, nullptr, nullptr, Context(),
                      internal::BodyBufferLimit(cfg.maxHeaderBytes));
      while (!p.is_done()) {
        if (rest.Read(scratch).err) break;
      }
      SetBlocked(id, false);
    }
    if (!bodyOk || !p.is_done()) linger = true;
    return !w.closeAfter() && bodyOk && p.is_done();
  }
};

ServerConfig StrictServerConfig(std::string addr) {
  // The body's limit is a total, not a minimum rate: a rate lets a trickle hold a connection for
  // as long as the body cap allows, a total bounds every client. The requests these servers take
  // are small (a worker's largest, a heartbeat of at most 100 tasks, is some hundreds of KiB,
  // which 60 s carries at a few KB/s), so a real worker on a slow link still fits well.
  ServerConfig cfg;
  cfg.addr = std::move(addr);
  cfg.readHeaderTimeout = std::chrono::seconds(10);
  cfg.readTimeout = std::chrono::seconds(60);
  cfg.idleTimeout = std::chrono::seconds(60);
  cfg.maxHeaderBytes = 64 * 1024;
  return cfg;
}

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 && lim.rlim_max == RLIM_INFINITY) {
      lim.rlim_cur = 1 << 20;  // the kernel's usual ceiling (fs.nr_open)
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

Server::Server(ServerConfig cfg, std::shared_ptr<Handler> handler)
    : impl_(std::make_shared<Impl>(std::move(cfg), std::move(handler))) {}

Server::~Server() {
  impl_->Close();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  impl_->WaitThreads();
}

Error Server::Listen() { return impl_->Listen(); }

std::string Server::Addr() const {
  std::lock_guard g(impl_->mu);
  return impl_->addr;
}

Error Server::Serve() { return impl_->Serve(); }
Error Server::ListenAndServe() { return impl_->Serve(); }

Error Server::Start() {
  if (Error err = impl_->Listen()) return err;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->closing) return ErrServerClosed();
    if (impl_->serving) return NewError("http: already serving");
    impl_->serving = true;
  }
  impl_->acceptThread = std::thread([impl = impl_] { impl->AcceptLoop(); });
  return nullptr;
}

Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }
uint64_t Server::HeldBodyBytes() const { return impl_->bodyRoom->held(); }
void Server::Close() { impl_->Close(); }

}  // namespace vamu::base::http
