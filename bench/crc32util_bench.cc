// CRC32-framed streams beside zlib's raw CRC-32 over the same plain bytes, measured in the same
// run: framing with the writer, unframing with the sequential decoder, and random-access reads
// of framed bytes in memory. The limit of each is the checksum alone, which every one of them
// must compute once per byte. Prints one line each:
//   crc32util_encode: ours=X limit=Y unit=MB/s ratio=R
// Usage: bench_crc32util [MiB]   (default 256)
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "bench_util.h"
#include "foundation/crc32util/crc32util.h"

namespace {

using vamu::bench::BestSeconds;
using vamu::crc32util::chunkLen;

constexpr size_t kPiece = 1 << 20;  // what a caller typically hands over or asks for

volatile uint32_t g_sink;

// Takes the framed bytes and keeps only a byte of each write, as a socket would take them.
struct Sink : vamu::base::Writer {
  vamu::base::IoResult Write(std::span<const char> d) override {
    g_sink = static_cast<uint32_t>(d.back());
    return {d.size(), nullptr};
  }
};

struct MemReader : vamu::base::Reader {
  explicit MemReader(std::string_view d) : data(d) {}
  vamu::base::IoResult Read(std::span<char> p) override {
    if (pos == data.size()) return {0, vamu::base::ErrEOF()};
    size_t n = std::min(p.size(), data.size() - pos);
    __builtin_memcpy(p.data(), data.data() + pos, n);
    pos += n;
    return {n, nullptr};
  }
  std::string_view data;
  size_t pos = 0;
};

void Report(const char* name, size_t bytes, double oursSecs, double limitSecs) {
  double ours = bytes / oursSecs / 1e6, limit = bytes / limitSecs / 1e6;
  std::printf("%s: ours=%.1f limit=%.1f unit=MB/s ratio=%.3f\n", name, ours, limit, ours / limit);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::string plain = vamu::bench::RandomBytes(mib << 20);
  std::string framed;
  {
    struct Collect : vamu::base::Writer {
      vamu::base::IoResult Write(std::span<const char> d) override {
        out->append(d.data(), d.size());
        return {d.size(), nullptr};
      }
      std::string* out;
    } c;
    c.out = &framed;
    vamu::crc32util::EncodeWriter w(c);
    w.Write(plain);
    w.Close();
  }

  // The limit: zlib's CRC-32 of every payload-sized piece of the plain bytes.
  auto rawCrc = [&] {
    uint32_t x = 0;
    for (size_t off = 0; off < plain.size(); off += chunkLen) {
      size_t n = std::min<size_t>(chunkLen, plain.size() - off);
      x ^= static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(plain.data() + off), n));
    }
    g_sink = x;
  };
  auto encode = [&] {
    Sink sink;
    vamu::crc32util::EncodeWriter w(sink);
    for (size_t off = 0; off < plain.size(); off += kPiece) {
      w.Write(std::span<const char>(plain).subspan(off, std::min(kPiece, plain.size() - off)));
    }
    w.Close();
  };
  std::string out(kPiece, '\0');
  auto decode = [&] {
    MemReader in(framed);
    vamu::crc32util::SimpleDecoder dec(in);
    for (;;) {
      auto [n, err] = dec.Read(out);
      if (err) break;
      g_sink = static_cast<uint32_t>(out[n - 1]);
    }
  };
  auto readAt = [&] {
    vamu::crc32util::CrcBytes r(framed);
    for (int64_t off = 0; off < r.Len(); off += kPiece) {
      auto [n, err] = r.ReadAt(out, off);
      g_sink = static_cast<uint32_t>(out[0]) + n;
    }
  };

  rawCrc();  // warm the pages and the caches once
  double limitSecs = 1e30, encSecs = 1e30, decSecs = 1e30, atSecs = 1e30;
  for (int i = 0; i < 2; ++i) {  // interleaved, so drift affects all alike
    limitSecs = std::min(limitSecs, BestSeconds(rawCrc));
    encSecs = std::min(encSecs, BestSeconds(encode));
    decSecs = std::min(decSecs, BestSeconds(decode));
    atSecs = std::min(atSecs, BestSeconds(readAt));
  }
  Report("crc32util_encode", plain.size(), encSecs, limitSecs);
  Report("crc32util_decode", plain.size(), decSecs, limitSecs);
  Report("crc32util_readat", plain.size(), atSecs, limitSecs);
  return 0;
}
