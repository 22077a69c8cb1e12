// The content hash of 1 GiB held in memory beside OpenSSL's SHA-1 of the same bytes, measured in
// the same run and fed in the same pieces. Prints one line:
//   etag_content_hash: ours=X limit=Y unit=MB/s ratio=R
// Usage: bench_etag [MiB]   (default 1024)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "bench_util.h"
#include "storage/etag/tetag.h"

namespace {

constexpr size_t kPiece = 1 << 20;  // what a reader typically hands over
constexpr int kRounds = 5;

using vamu::bench::RandomBytes;

template <class F>
double BestSeconds(F&& run) {
  return vamu::bench::BestSeconds(run, kRounds);
}

volatile unsigned char g_sink;

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string data = RandomBytes(mib << 20);
  const std::span<const char> all(data.data(), data.size());

  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto sha1 = [&] {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    for (size_t off = 0; off < all.size(); off += kPiece) {
      auto p = all.subspan(off, std::min(kPiece, all.size() - off));
      EVP_DigestUpdate(ctx, p.data(), p.size());
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    g_sink = out[0];
  };
  auto ours = [&] {
    vamu::tetag::Digest d = vamu::tetag::New();
    for (size_t off = 0; off < all.size(); off += kPiece) {
      d.Write(all.subspan(off, std::min(kPiece, all.size() - off)));
    }
    g_sink = static_cast<unsigned char>(d.Sum()[1]);
  };

  sha1();  // warm the pages and the caches once
  double limitSecs = 1e30, oursSecs = 1e30;
  for (int i = 0; i < 2; ++i) {  // interleaved, so drift affects both alike
    limitSecs = std::min(limitSecs, BestSeconds(sha1));
    oursSecs = std::min(oursSecs, BestSeconds(ours));
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);

  const double mb = static_cast<double>(data.size()) / 1e6;
  const double oursRate = mb / oursSecs, limitRate = mb / limitSecs;
  std::printf("etag_content_hash: ours=%.1f limit=%.1f unit=MB/s ratio=%.3f\n", oursRate, limitRate,
              oursRate / limitRate);
  return 0;
}
