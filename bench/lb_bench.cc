// The load-balanced client on small exchanges over loopback:
//   lb_small_4KiB: sequential 4 KiB PUTs through the load-balanced client with one host and its
//     breaker (a replayable body, the request id and user agent of every call, the reply read
//     and closed); limit: a bare libcurl easy-handle loop sending the same requests (same
//     request id and user agent headers) to the same server engine.
// Prints: NAME: ours=X limit=Y unit=U ratio=R
// Usage: bench_lb [requests]   (default 20000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"
#include "small_requests.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/client.h"
#include "rpc/rpc/transport.h"
#include "rpc/rpc/user_agent.h"

namespace {

namespace http = vamu::base::http;
namespace lb = vamu::lb;

template <class F>
double Once(F&& run) {
  auto t0 = std::chrono::steady_clock::now();
  if (!run()) return 1e30;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto mux = std::make_shared<http::ServeMux>();
  vamu::bench::HandleSmall(*mux);
  http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  http::Server server(cfg, mux);
  if (vamu::base::Error err = server.Start()) {
    std::fprintf(stderr, "server: %s\n", vamu::base::ErrText(err).c_str());
    return 1;
  }
  const std::string base = "http://" + server.Addr();

  lb::Config lc;
  lc.Hosts = {base};
  lc.TryTimes = 2;
  lc.BreakerConfig.BreakerEnable = true;  // the adaptive breaker of the host
  auto cli = lb::NewCtxClient(lc, vamu::rpc::NewTransportTimeout(std::chrono::seconds(5), std::chrono::seconds(0)));
  const std::string payload(4096, 's');
  auto body = lb::NewBytesBody(payload);
  auto xl = vamu::xlog::NewDummy();
  vamu::base::Context ctx = vamu::xlog::NewContext(vamu::base::Context(), xl);
  std::vector<char> buf(64 * 1024);

  auto oursLoop = [&] {
    for (int i = 0; i < requests; ++i) {
      auto r = cli.PutWith(ctx, "/small", "", body, static_cast<int64_t>(payload.size()));
      if (r.err || r.value->statusCode != 200) {
        std::fprintf(stderr, "lb PUT: %s\n", vamu::base::ErrText(r.err).c_str());
        return false;
      }
      while (!r.value->body->Read(buf).err) {
      }
      r.value->body->Close();
    }
    return true;
  };
  const std::vector<std::string> same = {"X-Reqid: " + xl->ReqId(), "User-Agent: " + vamu::rpc::GetUserAgent()};
  auto curlLoop = [&] { return vamu::bench::CurlLoop(base + "/small", payload, requests, same); };
  double ours = 1e30, curl = 1e30;
  for (int round = 0; round < 5; ++round) {
    ours = std::min(ours, Once(oursLoop));
    curl = std::min(curl, Once(curlLoop));
  }
  double o = requests / ours, l = requests / curl;
  std::printf("lb_small_4KiB: ours=%.1f limit=%.1f unit=req/s ratio=%.3f\n", o, l, l > 0 ? o / l : 0.0);
  return 0;
}
