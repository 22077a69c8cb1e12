// Whole-process import benchmarks: the built program in mode 0 (scheduler and worker in one
// process) imports a local tree on tmpfs into the stand-in platform (its storage on tmpfs too),
// timed from its start until its last upload's reply (the time of its last success line; the run
// ends once its progress line counts every object done). VAMU_BENCH_ONLY (comma-separated words)
// runs only the figures whose names contain one of them.
//  - import_large_64MiB: sixteen 64 MiB objects, four executors (one-request uploads), beside
//    four concurrent curls, each sending four of the same files one after another to the same
//    route (1 GiB, so that the start of the process weighs as in an import of many objects);
//  - import_large_2GiB: one object of VAMU_BENCH_LARGE_MB (2048 by default) in 8 MiB parts over
//    one connection, beside one curl init, one curl sending every part, one curl completion;
//  - import_small_4KiB: VAMU_BENCH_SMALL_COUNT (20000) objects of 4 KiB, 20 executors, in
//    objects per second, beside 20 threads of this process running the same exchanges over the
//    same engines (acquire from a scheduler process over a key file, open and read the file,
//    one-request upload, report), timed from the scheduler's start;
//  - worker_rss_cache, worker_rss_nocache: the process's peak resident memory with 20 executors
//    on 20 concurrent objects of VAMU_BENCH_RSS_MB (2048 by default) in parts, with and without
//    the part cache, beside limits of 400 and 100 MiB, into a stand-in that keeps no bytes.
// Prints: NAME: ours=X limit=Y unit=U ratio=R
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "base/base64.h"
#include "base/http/client.h"
#include "bench_util.h"
#include "foundation/io/reader.h"
#include "standin_bench.h"
#include "standin_fixture.h"
#include "storage/etag/tetag.h"
#include "storage/up/uploader.h"
#include "storage/uptoken/auth_policy.h"
#include "vamuimport/model/task.h"
#include "vamuimport/worker/local_file.h"
#include "vamuimport/worker/scheduler_client.h"

namespace {

using namespace vamu;
using namespace vamu::bench;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kPartSize = 8 * kMiB;

int64_t EnvInt(const char* name, int64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : dflt;
}

// Whether the figure name is to run: all when VAMU_BENCH_ONLY is unset or empty, else those whose
// name contains one of its comma-separated words.
bool Selected(const std::string& name) {
  const char* only = std::getenv("VAMU_BENCH_ONLY");
  if (!only || !*only) return true;
  std::string words = only;
  for (size_t start = 0; start <= words.size();) {
    size_t end = words.find(',', start);
    if (end == std::string::npos) end = words.size();
    if (end > start && name.find(words.substr(start, end - start)) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

struct Outcome {
  bool ok = false;
  double seconds = 0;
  double peakMiB = 0;
};

// Seconds from t0 to the time of the last of the count success lines of an import's log (its
// lines start with the local time "YYYY/MM/DD HH:MM:SS.micro"); 0 when there are fewer.
double LastSuccessSeconds(const std::string& log, int64_t count, std::chrono::system_clock::time_point t0) {
  const std::string mark = "succeeded to upload index: ";
  int64_t seen = 0;
  double last = 0;
  for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1)) {
    const size_t line = log.rfind('\n', p) == std::string::npos ? 0 : log.rfind('\n', p) + 1;
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(log.c_str() + line, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
      continue;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const double at = static_cast<double>(std::mktime(&tm)) + micros / 1e6;
    last = std::max(last, at);
    ++seen;
  }
  if (seen < count) return 0;
  return last - std::chrono::duration<double>(t0.time_since_epoch()).count();
}

class Bench {
 public:
  Bench(std::string work, testing::StandinProcess& s) : work_(std::move(work)), s_(s) {}

  // Imports work/tree/<tree>/ under prefix name/ in mode 0; done once count objects are stored.
  Outcome Import(const std::string& tree, const std::string& name, int executors, int64_t count, const std::string& more) {
    const int schedPort = testing::FreeLoopbackPort(), webPort = testing::FreeLoopbackPort();
    const std::string sched = "127.0.0.1:" + std::to_string(schedPort);
    const std::string dir = work_ + "/run-" + name;
    fs::create_directories(dir + "/work");
    std::ofstream(dir + "/import.conf")
        << R"({"mode": 0, "is_scheduler": false, "dst_bucket": "bucket", "dst_access_key": "ak", "dst_secret_key": "sk",)"
        << R"( "dst_prefix": ")" << name << R"(/", "work_dirs": ["work"], "uc_host": ")" << s_.ports().uc
        << R"(", "rs_host": ")" << s_.ports().rs << R"(", "src_type": "local", "src_prefix": ")" << work_ << "/tree/"
        << tree << R"(/", "bind_host": ")" << sched << R"(", "scheduler_addr": "http://)" << sched
        << R"(", "web_bind_host": "127.0.0.1:)" << webPort << R"(", "worker_goroutine_num": )" << executors
        << R"(, "worker_rate_limit_mb": 1000000, "dump_progress_intervals": 1, "persist_processed_intervals": 1, "debug_level": 1, "local_file_dir": ")" << dir << R"(/cache", "src_objects_count": )"
        << count << more << "}";
    Outcome o;
    const auto t0 = std::chrono::system_clock::now();
    auto p = testing::BackgroundProcess::Start(dir, {"-f", "import.conf"}, "import.log");
    const pid_t pid = p->pid();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    while (p->Running() && std::chrono::steady_clock::now() < until) {
      const std::string log = p->Log();
      if (log.find("done: " + std::to_string(count) + ",") != std::string::npos) {
        // The import's time ends, as a curl's does, with its last upload's reply: the time of the
        // last success line, not the progress line, which comes only with the next dump.
        o.seconds = LastSuccessSeconds(log, count, t0);
        o.ok = o.seconds > 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    o.peakMiB = PeakRssMiB(std::to_string(pid));
    p->Stop();
    if (!o.ok) std::fprintf(stderr, "import %s did not finish:\n%s\n", name.c_str(), p->Log().c_str());
    fs::remove_all(dir);
    return o;
  }

  // Writes count files of size bytes (block repeated) under work/tree/name/; with link, every
  // file is a hard link of the first.
  void Tree(const std::string& name, int64_t count, int64_t size, const std::string& block, bool link = false) {
    const std::string dir = work_ + "/tree/" + name;
    fs::create_directories(dir);
    for (int64_t i = 0; i < count; ++i) {
      const std::string path = dir + "/o" + std::to_string(i);
      if (link && i > 0) {
        fs::create_hard_link(dir + "/o0", path);
        continue;
      }
      std::ofstream f(path, std::ios::binary);
      for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size()))
        f.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size()))));
    }
  }

  const std::string& work() const { return work_; }
  const std::string& up() const { return s_.ports().up[0]; }
  testing::StandinProcess& standin() { return s_; }

 private:
  std::string work_;
  testing::StandinProcess& s_;
};

// `curl -T` of count files of name's tree to the one-request route over streams connections at
// once: curl s sends files s, s + streams, ... one after another.
double CurlPuts(Bench& b, const std::string& name, int64_t count, int64_t size, int streams) {
  // One token per curl: its scope is the whole bucket, so it serves every key.
  uptoken::AuthPolicy policy;
  policy.Scope = "bucket";
  policy.Deadline = static_cast<int64_t>(time(nullptr)) + 3600;
  const std::string token = uptoken::MakeAuthTokenString("ak", "sk", policy);
  std::string cmd = "pids=\n";
  for (int s = 0; s < streams; ++s) {
    cmd += "curl -sf -X POST" + CurlHeaders(token, "application/octet-stream");
    for (int64_t i = s; i < count; i += streams) {
      const std::string key = "curl-" + name + "/o" + std::to_string(i);
      cmd += " -T " + b.work() + "/tree/" + name + "/o" + std::to_string(i) + " '" + b.up() + "/put/" +
             std::to_string(size) + "/key/" + base::UrlsafeBase64(key) + "'";
    }
    cmd += " > /dev/null & pids=\"$pids $!\"\n";
  }
  cmd += "for p in $pids; do wait $p || exit 1; done";
  const auto t0 = std::chrono::steady_clock::now();
  return Run(cmd) ? Seconds(t0) : 0;
}

// One object of size bytes (block repeated) in parts by curl over one connection: init, every
// part, completion.
double CurlMultipart(Bench& b, const std::string& block, int64_t size) {
  const std::string key = "curl-large/one";
  const std::string token = Token(key);
  const std::string partFile = b.work() + "/part.bin";
  std::ofstream(partFile, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
  tetag::Digest d;
  d.Write(block);
  up::CompleteMultipart mp;
  const int64_t parts = size / kPartSize;
  for (int64_t i = 1; i <= parts; ++i) mp.Parts.push_back(up::Part{i, base::UrlsafeBase64(d.Sum())});
  const std::string bodyFile = b.work() + "/complete.json";
  std::ofstream(bodyFile) << base::json::Encode(mp);
  const std::string base = b.up() + "/buckets/bucket/objects/" + base::UrlsafeBase64(key) + "/uploads";
  const auto t0 = std::chrono::steady_clock::now();
  auto init = Run("curl -s -X POST" + CurlHeaders(token, "application/octet-stream") + " '" + base + "'");
  std::string id;
  if (init) {
    size_t p = init->find("\"uploadId\":\"");
    if (p != std::string::npos) id = init->substr(p + 12, init->find('"', p + 12) - p - 12);
  }
  std::string cmd = "curl -sf -X PUT" + CurlHeaders(token, "application/octet-stream");
  for (int64_t i = 1; i <= parts; ++i) cmd += " -T " + partFile + " '" + base + "/" + id + "/" + std::to_string(i) + "'";
  cmd += " > /dev/null";
  bool ok = !id.empty() && Run(cmd);
  auto done = ok ? Run("curl -s -X POST" + CurlHeaders(token, "application/json") + " --data-binary @" + bodyFile +
                       " '" + base + "/" + id + "'")
                 : std::nullopt;
  const double s = Seconds(t0);
  return done && done->find("\"hash\"") != std::string::npos ? s : 0;
}

// The raw loop of small objects: a scheduler process hands out the tasks of a key file of the
// tree's files; threads acquire, read, upload and report until every task is handed out.
double RawSmallLoop(Bench& b, const std::string& tree, int threads, int64_t count) {
  const std::string dir = b.work() + "/run-raw";
  fs::create_directories(dir + "/work");
  {
    std::ofstream keys(dir + "/keys");
    for (int64_t i = 0; i < count; ++i) {
      const std::string path = b.work() + "/tree/" + tree + "/o" + std::to_string(i);
      keys << R"({"key": "o)" << i << R"(", "local_path": ")" << path << R"(", "size": )" << fs::file_size(path) << "}\n";
    }
  }
  const int schedPort = testing::FreeLoopbackPort();
  const std::string sched = "127.0.0.1:" + std::to_string(schedPort);
  std::ofstream(dir + "/sched.conf")
      << R"({"mode": 1, "is_scheduler": true, "dst_bucket": "bucket", "dst_access_key": "ak", "dst_secret_key": "sk",)"
      << R"( "dst_prefix": "raw/", "work_dirs": ["work"], "uc_host": ")" << b.standin().ports().uc << R"(", "rs_host": ")"
      << b.standin().ports().rs << R"(", "src_type": "local", "src_prefix": ")" << b.work() << "/tree/" << tree
      << R"(/", "key_file": "keys", "bind_host": ")" << sched << R"(", "debug_level": 1, "src_objects_count": )" << count
      << "}";
  up::UploadConfig cfg;
  cfg.UpHosts = {b.up()};
  auto u = up::NewUploader(cfg);
  if (u.err) return 0;
  auto client = worker::New("http://" + sched);
  // The worker's own source settings, under which it opens each task's local file.
  model::Src src;
  src.src_type = "local";
  src.src_prefix = b.work() + "/tree/" + tree;
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  auto p = testing::BackgroundProcess::Start(dir, {"-f", "sched.conf"}, "sched.log");
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      auto xl = xlog::NewDummy();
      for (int tries = 0; !failed;) {
        auto task = client->Acquire(xl);
        if (task.err) {
          if (worker::IsAllDone(task.err)) return;
          // Not listening yet, or the listing is behind.
          if (++tries > 3000) failed = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        model::TaskInfo& t = task.value;
        worker::LocalOpen f = worker::OpenLocalFile(t.result.local_path, src);
        if (f.err) {
          failed = true;
          return;
        }
        io::Reader r(*f.file);
        if (u.value.Put2(base::Context(), nullptr, Token(t.result.key), t.result.key, r, f.size,
                                  up::PutExtra())) {
          failed = true;
          return;
        }
        t.status = model::SuccessStatus;
        t.status_code = model::SuccessMigrateCode;
        if (client->Report(xl, t)) failed = true;
        ++done;
      }
    });
  }
  for (auto& t : ts) t.join();
  const double s = Seconds(t0);
  p->Stop();
  fs::remove_all(dir);
  if (failed || done != count) {
    std::fprintf(stderr, "raw loop: %lld of %lld done\n", static_cast<long long>(done.load()), static_cast<long long>(count));
    return 0;
  }
  return s;
}

}  // namespace

int main() {
  const fs::path shm = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
  char tmpl[256];
  std::snprintf(tmpl, sizeof tmpl, "%s/import-bench-XXXXXX", shm.c_str());
  if (!::mkdtemp(tmpl)) return 1;
  struct Cleanup {
    std::string d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{tmpl};
  auto sp = testing::StandinProcess::Start(testing::StandinConfig(cleanup.d));
  if (sp.err) {
    std::fprintf(stderr, "standin: %s\n", base::ErrText(sp.err).c_str());
    return 1;
  }
  Bench b(cleanup.d, *sp.value);
  const std::string block = RandomBytes(static_cast<size_t>(kPartSize));
  int status = 0;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    status = 1;
  };

  if (Selected("import_large_64MiB")) {
    constexpr int kObjects = 16, kStreams = 4;
    constexpr int64_t kSize = 64 * kMiB;
    b.Tree("mid", kObjects, kSize, block);
    Outcome ours = b.Import("mid", "mid", kStreams, kObjects, "");
    double curl = CurlPuts(b, "mid", kObjects, kSize, kStreams);
    const double mb = static_cast<double>(kObjects * kSize) / 1e6;
    if (!ours.ok || curl <= 0) fail("import_large_64MiB");
    else Figure("import_large_64MiB", mb / ours.seconds, mb / curl, "MB/s");
    fs::remove_all(b.work() + "/tree/mid");
  }
  if (Selected("import_large_2GiB")) {
    const int64_t size = EnvInt("VAMU_BENCH_LARGE_MB", 2048) / 8 * kPartSize;
    b.Tree("large", 1, size, block);
    Outcome ours = b.Import("large", "large", 1, 1, R"(, "worker_resumable_up_size": )" + std::to_string(size));
    double curl = CurlMultipart(b, block, size);
    const double mb = static_cast<double>(size) / 1e6;
    if (!ours.ok || curl <= 0) fail("import_large_2GiB");
    else Figure("import_large_2GiB", mb / ours.seconds, mb / curl, "MB/s");
    fs::remove_all(b.work() + "/tree/large");
  }
  if (Selected("import_small_4KiB")) {
    const int64_t count = EnvInt("VAMU_BENCH_SMALL_COUNT", 20000);
    b.Tree("small", count, 4096, block);
    Outcome ours = b.Import("small", "small", 20, count, "");
    double raw = RawSmallLoop(b, "small", 20, count);
    if (!ours.ok || raw <= 0) fail("import_small_4KiB");
    else Figure("import_small_4KiB", static_cast<double>(count) / ours.seconds, static_cast<double>(count) / raw, "objects/s");
    fs::remove_all(b.work() + "/tree/small");
  }
  if (Selected("worker_rss_cache") || Selected("worker_rss_nocache")) {
    // 20 objects of 2 GiB do not fit in memory: this stand-in keeps records and digests only.
    const std::string dropDir = cleanup.d + "/drop";
    auto dropping = testing::StandinProcess::Start(testing::StandinConfig(dropDir, R"("drop_bytes":true)"));
    if (dropping.err) {
      std::fprintf(stderr, "standin: %s\n", base::ErrText(dropping.err).c_str());
      return 1;
    }
    Bench d(cleanup.d, *dropping.value);
    constexpr int kObjects = 20;
    const int64_t size = EnvInt("VAMU_BENCH_RSS_MB", 2048) / 8 * kPartSize;
    d.Tree("rss", kObjects, size, block, true);
    for (bool cache : {true, false}) {
      const std::string name = cache ? "worker_rss_cache" : "worker_rss_nocache";
      if (!Selected(name)) continue;
      Outcome o = d.Import("rss", name, kObjects, kObjects,
                           std::string(R"(, "enable_cache": )") + (cache ? "true" : "false") +
                               R"(, "worker_resumable_up_size": )" + std::to_string(size));
      if (!o.ok) fail(name.c_str());
      else Figure(name.c_str(), o.peakMiB, cache ? 400 : 100, "MiB", true);
    }
  }
  return status;
}
