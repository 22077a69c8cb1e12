// The hashing reader over 1 GiB in memory, read by 4 threads that take 8 MiB parts in turn and
// read each in 256 KiB pieces (as an upload body is read), beside the same bytes hashed on one
// thread with OpenSSL: MD5 and then the content hash (SHA-1 of every 4 MiB block), back to back;
// and beside MD5 alone. Prints two lines:
//   hash_reader: ours=X limit=Y unit=MB/s ratio=R          (limit: MD5 + content hash in a row)
//   hash_reader_vs_md5: ours=X limit=Y unit=MB/s ratio=R   (limit: MD5 alone)
// Usage: bench_hash_reader [MiB]   (default 1024)
#include <openssl/evp.h>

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
#include "storage/hashreader/hashreader.h"

namespace {

constexpr int64_t kPart = 8 << 20;
constexpr size_t kPiece = 256 << 10;
constexpr size_t kBlock = 4 << 20;
constexpr int kThreads = 4;
constexpr int kRounds = 3;

volatile unsigned char g_sink;

class MemAt : public vamu::base::ReaderAt {
 public:
  explicit MemAt(const std::string& d) : d_(d) {}
  vamu::base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    size_t n = std::min(p.size(), d_.size() - static_cast<size_t>(off));
    std::memcpy(p.data(), d_.data() + off, n);
    return {n, n < p.size() ? vamu::base::ErrEOF() : nullptr};
  }

 private:
  const std::string& d_;
};

void Digest(const EVP_MD* md, std::span<const char> data, size_t piece) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, md, nullptr);
  for (size_t off = 0; off < data.size(); off += piece) {
    EVP_DigestUpdate(ctx, data.data() + off, std::min(piece, data.size() - off));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  g_sink = out[0];
  EVP_MD_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string data = vamu::bench::RandomBytes(mib << 20);
  const std::span<const char> all(data.data(), data.size());
  const int64_t size = static_cast<int64_t>(data.size());
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);

  auto md5Only = [&] { Digest(md5, all, 1 << 20); };
  auto md5ThenEtag = [&] {
    Digest(md5, all, 1 << 20);
    for (size_t off = 0; off < all.size(); off += kBlock) Digest(sha1, all.subspan(off, std::min(kBlock, all.size() - off)), 1 << 20);
  };
  auto ours = [&] {
    auto r_err_ = vamu::hashreaderat::NewMd5ReaderAt(std::make_shared<MemAt>(data), size, kPart, "");
    auto& r = r_err_.value;
    auto& err = r_err_.err;
    if (err) std::abort();
    std::atomic<int64_t> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        std::vector<char> buf(kPiece);
        for (int64_t part; (part = next++) * kPart < size;) {
          const int64_t end = std::min(size, (part + 1) * kPart);
          for (int64_t off = part * kPart; off < end;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(kPiece, end - off));
            auto res = r->ReadAt(std::span<char>(buf.data(), n), off);
            if (res.err || res.n != n) std::abort();
            off += static_cast<int64_t>(n);
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    if (r->Md5Sum().size() != 16) std::abort();
  };

  md5Only();  // warm the pages once
  double md5Secs = 1e30, bothSecs = 1e30, oursSecs = 1e30;
  for (int i = 0; i < 2; ++i) {  // interleaved, so drift affects all alike
    md5Secs = std::min(md5Secs, vamu::bench::BestSeconds(md5Only, kRounds));
    bothSecs = std::min(bothSecs, vamu::bench::BestSeconds(md5ThenEtag, kRounds));
    oursSecs = std::min(oursSecs, vamu::bench::BestSeconds(ours, kRounds));
  }
  EVP_MD_free(md5);
  EVP_MD_free(sha1);

  const double mb = static_cast<double>(data.size()) / 1e6;
  const double o = mb / oursSecs, both = mb / bothSecs, m = mb / md5Secs;
  std::printf("hash_reader: ours=%.1f limit=%.1f unit=MB/s ratio=%.3f\n", o, both, o / both);
  std::printf("hash_reader_vs_md5: ours=%.1f limit=%.1f unit=MB/s ratio=%.3f\n", o, m, o / m);
  return 0;
}
