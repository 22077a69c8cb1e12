// The HTTP engines over loopback, each beside a reference measured in the same run against the
// same server engine:
//   http_put_2GiB: the client engine PUTs a 2 GiB file; limit: `curl -T` of the same file.
//   http_small_4KiB_keepalive: sequential 4 KiB PUTs on one kept connection through the client
//     engine; limit: a raw socket loop sending the same request bytes.
//   http_small_4KiB_keepalive_libcurl: the same requests; limit: a bare libcurl easy-handle loop
//     (what the engine adds to the library it drives).
// Prints one line per figure: NAME: ours=X limit=Y unit=U ratio=R
// Usage: bench_http [MiB] [requests]   (defaults 2048 and 20000)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "raw_client.h"
#include "small_requests.h"

namespace {

namespace http = vamu::base::http;
using vamu::base::Error;
using vamu::base::ErrEOF;
using vamu::base::IoResult;

constexpr int kRounds = 3;

template <class F>
double BestSeconds(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!run()) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// One timed run; a failed run counts as endless.
template <class F>
double Once(F&& run) {
  auto t0 = std::chrono::steady_clock::now();
  if (!run()) return 1e30;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Print(const char* name, double ours, double limit, const char* unit) {
  std::printf("%s: ours=%.1f limit=%.1f unit=%s ratio=%.3f\n", name, ours, limit, unit,
              limit > 0 ? ours / limit : 0.0);
  std::fflush(stdout);
}

// A file read front to back in the pieces the transport asks for.
class FileBody : public vamu::base::ReadCloser {
 public:
  explicit FileBody(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileBody() override { Close(); }
  IoResult Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return {0, vamu::base::Errno(errno)};
    if (n == 0) return {0, ErrEOF()};
    return {static_cast<size_t>(n), nullptr};
  }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return nullptr;
  }

 private:
  int fd_;
};

bool Drain(http::Response& r) {
  static std::vector<char> buf(64 * 1024);  // one buffer for every reply, as a caller keeps one
  for (;;) {
    auto [n, err] = r.body->Read(buf);
    if (err == ErrEOF()) break;
    if (err) return false;
  }
  r.body->Close();
  return r.statusCode == 200;
}


}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 2048;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int64_t size = mib << 20;

  auto mux = std::make_shared<http::ServeMux>();
  mux->HandleFunc("/sink", [](http::ResponseWriter& w, http::Request& r) {
    std::vector<char> buf(256 * 1024);
    while (!r.body->Read(buf).err) {
    }
    w.WriteString("ok");
  });
  vamu::bench::HandleSmall(*mux);
  http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  http::Server server(cfg, mux);
  if (Error err = server.Start()) {
    std::fprintf(stderr, "server: %s\n", vamu::base::ErrText(err).c_str());
    return 1;
  }
  const std::string base = "http://" + server.Addr();
  const int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));
  auto tr = http::NewClientTransport({});

  // The same bytes for both uploads: a sparse file (reads cost no disk).
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-http-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    std::perror("temporary file");
    return 1;
  }
  ::close(fd);

  double ours = BestSeconds([&] {
    auto req = http::NewRequest("PUT", base + "/sink", std::make_shared<FileBody>(path), size);
    auto [resp, err] = tr->RoundTrip(vamu::base::Context(), req.value);
    if (err) std::fprintf(stderr, "engine PUT: %s\n", vamu::base::ErrText(err).c_str());
    return !err && Drain(*resp);
  });
  std::string cmd = "curl -sS -o /dev/null -T '" + path + "' '" + base + "/sink'";
  double limit = BestSeconds([&] { return std::system(cmd.c_str()) == 0; });
  ::unlink(path.c_str());
  double mb = static_cast<double>(size) / 1e6;
  Print("http_put_2GiB", ours > 0 ? mb / ours : 0, limit > 0 ? mb / limit : 0, "MB/s");

  // Small requests on one kept connection; the three loops take turns, so load from elsewhere
  // hits them alike.
  const std::string payload(4096, 's');
  const std::string raw = "PUT /small HTTP/1.1\r\nHost: " + server.Addr() + "\r\nContent-Length: 4096\r\n\r\n" + payload;
  auto oursLoop = [&] {
    for (int i = 0; i < requests; ++i) {
      auto req = http::NewRequest("PUT", base + "/small", payload);
      auto [resp, err] = tr->RoundTrip(vamu::base::Context(), req.value);
      if (err || !Drain(*resp)) return false;
    }
    return true;
  };
  auto rawLoop = [&] {
    vamu::bench::RawClient c(port);
    for (int i = 0; i < requests; ++i) {
      if (!c.RoundTrip(raw)) return false;
    }
    return true;
  };
  auto curlLoop = [&] { return vamu::bench::CurlLoop(base + "/small", payload, requests); };
  double oursSmall = 1e30, rawSmall = 1e30, curlSmall = 1e30;
  for (int round = 0; round < 5; ++round) {
    oursSmall = std::min(oursSmall, Once(oursLoop));
    rawSmall = std::min(rawSmall, Once(rawLoop));
    curlSmall = std::min(curlSmall, Once(curlLoop));
  }
  Print("http_small_4KiB_keepalive", requests / oursSmall, requests / rawSmall, "req/s");
  Print("http_small_4KiB_keepalive_libcurl", requests / oursSmall, requests / curlSmall, "req/s");
  return 0;
}
