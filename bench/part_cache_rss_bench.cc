// Peak resident memory of 20 concurrent 2 GiB streams through the part cache with 8 MiB
// sections (kept in pooled memory, framed), each stream read section by section in 256 KiB
// pieces and every section released once read, as a multipart upload does. Prints one line:
//   part_cache_rss: ours=X limit=400 unit=MiB ratio=R   (R = limit / ours)
// Usage: bench_part_cache_rss [streams] [MiB per stream]   (default 20 2048)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "bench_util.h"
#include "storage/partcache/partcache.h"

namespace {

constexpr int64_t kSection = 8 << 20;
constexpr size_t kPiece = 256 << 10;
constexpr double kLimitMiB = 400;

// A one-pass stream of n bytes, made by repeating a block.
class Generated : public vamu::base::Reader {
 public:
  Generated(const std::string& block, int64_t n) : block_(block), left_(n) {}
  vamu::base::IoResult Read(std::span<char> p) override {
    if (left_ == 0) return {0, vamu::base::ErrEOF()};
    size_t at = static_cast<size_t>(pos_ % static_cast<int64_t>(block_.size()));
    size_t n = std::min({p.size(), block_.size() - at, static_cast<size_t>(left_)});
    std::memcpy(p.data(), block_.data() + at, n);
    pos_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    return {n, nullptr};
  }

 private:
  const std::string& block_;
  int64_t pos_ = 0, left_;
};

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 20;
  const int64_t size = (argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 2048) << 20;
  const std::string block = vamu::bench::RandomBytes(1 << 20);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int s = 0; s < streams; ++s) {
    ts.emplace_back([&] {
      vamu::hashreaderat::CacheReaderAt cache(std::make_shared<Generated>(block, size), "", size, kSection, 0);
      std::vector<char> buf(kPiece);
      for (int64_t sec = 0; sec * kSection < size; ++sec) {
        const int64_t end = std::min(size, (sec + 1) * kSection);
        for (int64_t off = sec * kSection; off < end;) {
          size_t n = static_cast<size_t>(std::min<int64_t>(kPiece, end - off));
          auto r = cache.ReadAt(std::span<char>(buf.data(), n), off);
          if (r.err || r.n != n || buf[0] != block[static_cast<size_t>(off) % block.size()]) bad++;
          off += static_cast<int64_t>(n);
        }
        cache.ClosePart(sec);
      }
      cache.Close();
    });
  }
  for (auto& t : ts) t.join();
  if (bad) {
    std::fprintf(stderr, "part_cache_rss: %d bad reads\n", bad.load());
    return 1;
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  const double peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::printf("part_cache_rss: ours=%.1f limit=%.0f unit=MiB ratio=%.3f\n", peakMiB, kLimitMiB, kLimitMiB / peakMiB);
  return 0;
}
