// The HTTP server engine's request parsing: the input is sent as it stands over a loopback
// connection to a server in this process (pipelined requests included), the client's side is
// then shut for writing, and the server must answer and close within a bounded time.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/handler.h"
#include "base/http/server.h"
#include "foundation/rpcsvc/formutil/formutil.h"
#include "fuzz_util.h"

using namespace vamu;
using namespace vamu::base::http;
using namespace std::chrono_literals;

namespace {

// Reads the body to its end; "/form" routes parse their form values instead.
class EchoHandler : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.url.path.rfind("/form", 0) == 0) {
      auto [forms, err] = formutil::ReadForms(r);
      w.header().Set("X-Form-Keys", std::to_string(forms.all.map().size()));
      if (err) w.WriteHeader(400);
      return;
    }
    size_t total = 0;
    char buf[1024];
    for (;;) {
      auto [n, err] = r.body ? r.body->Read(buf) : base::IoResult{0, base::ErrEOF()};
      total += n;
      if (err) break;
    }
    w.header().Set("X-Body-Bytes", std::to_string(total));
    w.WriteString(r.method + " " + r.url.path + " " + r.url.rawQuery + " " + r.host);
  }
};

Server& TheServer() {
  static Server* s = [] {
    ServerConfig cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.readTimeout = 3000ms;
    cfg.writeTimeout = 3000ms;
    cfg.maxHeaderBytes = 8 << 10;
    cfg.maxBodyBytes = 64 << 10;
    cfg.errorLog = [](std::string_view) {};
    auto* srv = new Server(cfg, std::make_shared<EchoHandler>());
    if (base::Error err = srv->Start()) {
      std::fprintf(stderr, "server: %s\n", base::ErrText(err).c_str());
      std::abort();
    }
    return srv;
  }();
  return *s;
}

int Connect(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  VAMU_FUZZ_CHECK(fd >= 0);
  // Closed with a reset, so that a long run does not use up the local ports in TIME_WAIT.
  struct linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect to the server");
    std::abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  int fd = Connect(TheServer().Addr());
  // Sends while reading the replies, so neither side's buffer can fill and stall the other.
  size_t sent = 0;
  bool shut = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[16384];
  for (;;) {
    if (sent == size && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "the server neither answered nor closed the connection in time\n");
      std::abort();
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else {
        sent = size;  // the server closed its side: stop sending
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return 0;
}
