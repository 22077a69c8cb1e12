// Benchmarks of the upload client against the stand-in platform (its hash checks on, objects
// stored on tmpfs), each beside `curl -T` of the same bytes with the same token to the same
// routes in the same run, with the same number of streams:
//  - upload_put2_64MiB: one-request upload of 64 MiB from memory; curl -T of a tmpfs file;
//  - upload_multipart_2GiB: multipart upload of 2 GiB (8 MiB parts, four in flight) from
//    memory; four curl processes, each sending its share of the parts over one connection,
//    between a curl init and a curl completion;
//  - upload_multipart_2GiB_peak_rss: the peak resident memory of this process after the
//    multipart upload, against four curl processes' peak plus the 8 MiB source block.
// Prints: NAME: ours=X limit=Y unit=U ratio=R
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "bench_util.h"
#include "standin_bench.h"
#include "foundation/io/reader.h"
#include "standin_fixture.h"
#include "storage/etag/tetag.h"
#include "storage/up/uploader.h"
#include "storage/uptoken/auth_policy.h"

namespace {

using namespace vamu;
using namespace vamu::bench;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kPutSize = 64 * kMiB;
constexpr int64_t kBigSize = 2048 * kMiB;
constexpr int64_t kPartSize = 8 * kMiB;
constexpr int kStreams = 4;

// A source of `size` bytes made of one block repeated, served from memory.
class RepeatAt : public base::ReaderAt {
 public:
  RepeatAt(const std::string& block, int64_t size) : block_(block), size_(size) {}
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    size_t n = 0;
    while (n < p.size() && off < size_) {
      int64_t in = off % static_cast<int64_t>(block_.size());
      size_t take = std::min<size_t>(p.size() - n, block_.size() - static_cast<size_t>(in));
      take = std::min<size_t>(take, static_cast<size_t>(size_ - off));
      std::memcpy(p.data() + n, block_.data() + in, take);
      n += take;
      off += static_cast<int64_t>(take);
    }
    return {n, n < p.size() ? base::ErrEOF() : nullptr};
  }

 private:
  const std::string& block_;
  int64_t size_;
};

}  // namespace

int main() {
  const fs::path dir = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
  char tmpl[256];
  std::snprintf(tmpl, sizeof tmpl, "%s/upload-bench-XXXXXX", dir.c_str());
  if (!::mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{work};
  auto sp = testing::StandinProcess::Start(testing::StandinConfig(work));
  if (sp.err) {
    std::fprintf(stderr, "standin: %s\n", base::ErrText(sp.err).c_str());
    return 1;
  }
  const std::string host = sp.value->ports().up[0];

  up::UploadConfig cfg;
  cfg.UpHosts = {host};
  auto u = up::NewUploader(cfg);
  if (u.err) return 1;
  const up::Uploader& uploader = u.value;
  int status = 0;

  // Multipart first, so that the peak resident memory is this upload's.
  {
    const std::string block = bench::RandomBytes(static_cast<size_t>(kPartSize));
    RepeatAt src(block, kBigSize);
    const std::string key = "bench/multipart";
    const std::string token = Token(key);
    auto t0 = std::chrono::steady_clock::now();
    up::PutRet ret;
    base::Error err = uploader.Upload(up::WithUpProcess(base::Context(), kStreams), &ret, token, key, src, kBigSize,
                                      nullptr, nullptr, nullptr, up::EmptyOption());
    double ours = Seconds(t0);
    double peak = PeakRssMiB();
    if (err) {
      std::fprintf(stderr, "multipart upload: %s\n", base::ErrText(err).c_str());
      return 1;
    }

    // The same routes by curl: init, four processes of parts, completion.
    const std::string partFile = work + "/part.bin";
    std::ofstream(partFile, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
    tetag::Digest d;
    d.Write(block);
    const std::string etag = base::UrlsafeBase64(d.Sum());
    const int64_t parts = kBigSize / kPartSize;
    up::CompleteMultipart mp;
    for (int64_t i = 1; i <= parts; ++i) mp.Parts.push_back(up::Part{i, etag});
    const std::string body = base::json::Encode(mp);
    const std::string bodyFile = work + "/complete.json";
    std::ofstream(bodyFile) << body;
    const std::string base = host + "/buckets/bucket/objects/" + base::UrlsafeBase64(key) + "/uploads";

    t0 = std::chrono::steady_clock::now();
    auto init = Run("curl -s -X POST" + CurlHeaders(token, "application/octet-stream") + " '" + base + "'");
    std::string id;
    if (init) {
      size_t p = init->find("\"uploadId\":\"");
      if (p != std::string::npos) id = init->substr(p + 12, init->find('"', p + 12) - p - 12);
    }
    std::string cmd;
    for (int s = 0; s < kStreams; ++s) {
      cmd += "curl -s -X PUT" + CurlHeaders(token, "application/octet-stream");
      for (int64_t i = 1 + s; i <= parts; i += kStreams) cmd += " -T " + partFile + " '" + base + "/" + id + "/" + std::to_string(i) + "'";
      cmd += " > " + work + "/parts" + std::to_string(s) + ".out &\n";
    }
    cmd += "wait";
    bool ok = !id.empty() && Run(cmd).has_value();
    size_t etags = 0;
    for (int s = 0; s < kStreams && ok; ++s) {
      std::ifstream f(work + "/parts" + std::to_string(s) + ".out");
      etags += Count(std::string(std::istreambuf_iterator<char>(f), {}), "\"etag\"");
    }
    auto done = ok ? Run("curl -s -X POST" + CurlHeaders(token, "application/json") + " --data-binary @" + bodyFile +
                         " '" + base + "/" + id + "'")
                   : std::nullopt;
    double curl = Seconds(t0);
    if (!done || etags != static_cast<size_t>(parts) || done->find("\"hash\"") == std::string::npos) {
      std::fprintf(stderr, "curl multipart failed (%zu part replies)\n", etags);
      status = 1;
    }
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    const double curlPeak = static_cast<double>(ru.ru_maxrss) / 1024.0;
    const double mib = static_cast<double>(kBigSize) / kMiB;
    Figure("upload_multipart_2GiB", mib / ours, mib / curl, "MiB/s");
    Figure("upload_multipart_2GiB_peak_rss", peak, kStreams * curlPeak + static_cast<double>(kPartSize) / kMiB, "MiB",
           true);
    fs::remove(partFile);
  }

  // One request of 64 MiB.
  {
    const std::string data = bench::RandomBytes(static_cast<size_t>(kPutSize));
    const std::string key = "bench/put2";
    const std::string token = Token(key);
    double ours = bench::BestSeconds([&] {
      RepeatAt at(data, kPutSize);
      io::Reader r(at);
      if (base::Error err = uploader.Put2(base::Context(), nullptr, token, key, r, kPutSize, up::PutExtra())) {
        std::fprintf(stderr, "put2: %s\n", base::ErrText(err).c_str());
        std::exit(1);
      }
    });
    const std::string file = work + "/put.bin";
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::string cmd = "curl -s -X POST" + CurlHeaders(token, "application/octet-stream") + " -T " + file + " '" +
                            host + "/put/" + std::to_string(kPutSize) + "/key/" + base::UrlsafeBase64(key) + "'";
    bool ok = true;
    double curl = bench::BestSeconds([&] {
      auto out = Run(cmd);
      ok = ok && out && out->find("\"hash\"") != std::string::npos;
    });
    if (!ok) {
      std::fprintf(stderr, "curl put failed\n");
      status = 1;
    }
    const double mib = static_cast<double>(kPutSize) / kMiB;
    Figure("upload_put2_64MiB", mib / ours, mib / curl, "MiB/s");
  }
  return status;
}
