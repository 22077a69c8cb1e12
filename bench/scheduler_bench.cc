// The scheduler's hand-out rate over loopback:
//   scheduler_acquire_report: acquire+report pairs per second from 8 client threads on kept
//     connections against the scheduler's routes (a source of listed tasks, the persist loop
//     writing result files); limit: the same two exchanges, same request and reply sizes, against
//     a trivial server on the same server engine.
// Prints: NAME: ours=X limit=Y unit=U ratio=R
// Usage: bench_scheduler [pairs per thread]   (default 5000)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "foundation/log/log.h"
#include "foundation/httputil/reply.h"
#include "vamuimport/scheduler/routes.h"
#include "vamuimport/scheduler/scheduler.h"
#include "raw_client.h"

namespace {

namespace http = vamu::base::http;
namespace model = vamu::model;
namespace sched = vamu::scheduler;

constexpr int kThreads = 8;

// One kept connection of a worker.
class Conn {
 public:
  explicit Conn(int port) : c_(port) {}
  // The reply's body, or false when the exchange failed or the status was not 200.
  bool Exchange(const std::string& method, const std::string& path, const std::string& body, std::string* reply) {
    return c_.RoundTrip(method + " " + path + " HTTP/1.1\r\nHost: s\r\nUser-Agent: bench\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        reply);
  }

 private:
  vamu::bench::RawClient c_;
};

// The worker's side of one task: acquire, then report it finished.
bool Pair(Conn& c) {
  std::string task, reply;
  if (!c.Exchange("POST", "/acquire", "", &task)) return false;
  size_t at = task.find("\"index\":");
  if (at == std::string::npos || task.size() < 2) return false;
  std::string index = task.substr(at + 8, task.find_first_of(",}", at) - at - 8);
  std::string report = "{\"" + index + "\":{\"status\":2,\"status_code\":200," + task.substr(1) + "}";
  return c.Exchange("POST", "/report", report, &reply) && reply == "{}";
}

// Pairs per second of kThreads clients doing perThread pairs each.
double PairsPerSecond(int port, int perThread) {
  std::atomic<bool> failed{false};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kThreads; ++i) {
    clients.emplace_back([&] {
      Conn c(port);
      for (int n = 0; n < perThread && !failed; ++n) {
        if (!Pair(c)) failed = true;
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed) return 0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kThreads * static_cast<double>(perThread) / secs;
}

// A source of `count` listed objects, fed by a thread of its own as a real listing is.
class BenchSource : public vamu::source::Source {
 public:
  explicit BenchSource(int64_t count) : count_(count) {}
  ~BenchSource() override {
    if (lister_.joinable()) lister_.join();
  }
  void CheckSource() override {}
  std::string GetEigenvalue() override { return "bench"; }
  std::string GetProgressFileName(std::string_view base) override { return std::string(base) + "-bench"; }
  std::string GetSourceBucket() override { return ""; }
  vamu::base::Result<int64_t> GetTaskCount() override { return count_; }
  void ListSource(int64_t, int64_t latestIndex, std::string, bool, vamu::base::Time,
                  std::shared_ptr<vamu::source::TaskQueue> queue) override {
    lister_ = std::thread([this, latestIndex, queue] {
      for (int64_t i = latestIndex + 1; i <= count_; ++i) {
        if (!queue->Push(Listed(i))) return;
      }
      queue->Close();
    });
  }
  void MakeTaskDownloadUrl(model::TaskInfo* t) override {
    t->result.download_url = "http://src.example/objects/" + t->result.src_key;
  }
  static model::TaskInfo Listed(int64_t i) {
    model::TaskInfo t;
    t.result.index = i;
    t.result.key = "photos/2026/12/object-" + std::to_string(i) + ".jpg";
    t.result.size = 1 << 20;
    return t;
  }

 private:
  int64_t count_;
  std::thread lister_;
};

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 5000;
  vamu::log::Std().SetOutputLevel(vamu::log::Lwarn);
  const std::string dir = (std::filesystem::temp_directory_path() / "vamu-bench-scheduler").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  model::Config conf;
  conf.dst_bucket = "dst";
  conf.dst_access_key = "AK";
  conf.dst_secret_key = "SK";
  conf.work_dirs = {dir};
  conf.src.src_type = "http";
  conf.mode = 1;
  conf.rs_host = "rs.example";
  conf.input_chan_size = model::DefaultInputChanSize;  // what a checked configuration holds
  sched::Services services;
  services.fetchBucket = [](const model::Config&) -> vamu::base::Result<sched::BucketRecord> {
    return sched::BucketRecord{"dst", 1234, "tv-east-1"};
  };
  services.bucketRegions = [](const model::Config&, const std::string&) {
    return vamu::base::Result<std::vector<sched::BucketRegion>>(vamu::base::NewError("no service"));
  };
  services.newResourceClient = [](const model::Config&, const std::vector<std::string>&) -> sched::StatFunc {
    return [](const vamu::base::Context&, const vamu::xlog::LoggerPtr&, const std::string&, const std::string&) {
      return vamu::base::Error();
    };
  };
  services.newSource = [&](const model::Src&) { return std::make_unique<BenchSource>(kThreads * perThread); };
  auto [s, err] = sched::NewScheduler(conf, services);
  if (err) {
    std::fprintf(stderr, "NewScheduler: %s\n", vamu::base::ErrText(err).c_str());
    return 1;
  }
  s->Run();
  auto mux = std::make_shared<http::ServeMux>();
  sched::RegisterRoutes(*mux, *s);
  http::ServerConfig sc;
  sc.addr = "127.0.0.1:0";
  http::Server server(sc, mux);
  if (server.Start()) return 1;
  const int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));
  const double ours = PairsPerSecond(port, perThread);

  // The trivial server: the same two exchanges with replies of the same sizes.
  model::TaskInfo sample = s->convertSourceTask(BenchSource::Listed(1));
  sample.result.download_url = "http://src.example/objects/" + sample.result.src_key;
  sample.result.req_id = "AAAAAAAAAAAAAAAA";
  sample.result.worker_ua = "bench";
  sample.last_report_time = 1766000000000000000;
  const std::string taskJson = vamu::base::json::Encode(sample);
  auto rawMux = std::make_shared<http::ServeMux>();
  rawMux->HandleFunc("/acquire", [&](http::ResponseWriter& w, http::Request&) {
    vamu::httputil::ReplyJsonBody(w, 200, taskJson);
  });
  rawMux->HandleFunc("/report", [](http::ResponseWriter& w, http::Request& r) {
    std::vector<char> buf(16384);
    while (!r.body->Read(buf).err) {
    }
    vamu::httputil::ReplyJsonBody(w, 200, "{}");
  });
  http::Server raw(sc, rawMux);
  if (raw.Start()) return 1;
  const double limit = PairsPerSecond(std::stoi(raw.Addr().substr(raw.Addr().rfind(':') + 1)), perThread);

  std::printf("scheduler_acquire_report: ours=%.1f limit=%.1f unit=pairs/s ratio=%.3f\n", ours, limit,
              limit > 0 ? ours / limit : 0.0);
  server.Close();
  s.reset();
  std::filesystem::remove_all(dir);
  return ours > 0 && limit > 0 ? 0 : 1;
}
