// The framed-stream decoder: sequential decoding in pieces of any size, random access, range
// decoding, and framing followed by unframing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/crc32util/crc32util.h"
#include "fuzz_util.h"

using namespace vamu;
using namespace vamu::crc32util;

namespace {

// Holds only a view: the string behind it must outlive this reader.
struct MemAt : base::ReaderAt {
  explicit MemAt(std::string_view d) : data(d) {}
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    if (off < 0) return {0, base::NewError("negative offset")};
    // The sign test has to come first: cast to unsigned, a negative offset turns into a huge one
    // and would be reported as end of data.
    if (static_cast<uint64_t>(off) >= data.size()) return {0, base::ErrEOF()};
    // A short read carries the end of data with it. With 10 bytes and offset 7, a buffer of 5 gets
    // 3 bytes and EOF, while a buffer of 3 gets 3 bytes and no error.
    size_t n = std::min(p.size(), data.size() - static_cast<size_t>(off));
    std::copy_n(data.data() + off, n, p.data());
    return {n, n < p.size() ? base::ErrEOF() : nullptr};
  }
  std::string_view data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  // The lower bound of 1 matters: a step of 0 would keep the framing loop below from ever
  // advancing. The order of these Consume calls also fixes what a saved input means, so changing
  // it changes what the corpus exercises.
  size_t step = fdp.ConsumeIntegralInRange<size_t>(1, 70000);
  int64_t from = fdp.ConsumeIntegral<int64_t>();
  int64_t to = fdp.ConsumeIntegral<int64_t>();
  int64_t off = fdp.ConsumeIntegral<int64_t>();
  size_t want = fdp.ConsumeIntegralInRange<size_t>(0, 3 * BufSize);
  std::string framed = fdp.ConsumeRemainingBytesAsString();

  // Sequential: every byte handed out comes from a chunk whose checksum matched.
  fuzz::StringReader in(framed, step);
  SimpleDecoder dec(in);
  std::string plain;
  std::vector<char> buf(step);
  base::Error err;
  for (;;) {
    auto r = dec.Read(buf);
    plain.append(buf.data(), r.n);
    VAMU_FUZZ_CHECK(r.n <= buf.size());
    if (r.err) {
      err = r.err;
      break;
    }
  }
  // Holds for a clean end only: after any other error the decoder may have stopped early, leaving
  // plain shorter.
  if (err == base::ErrEOF()) VAMU_FUZZ_CHECK(static_cast<int64_t>(plain.size()) == DecodeSize(framed.size()));

  // Random access and ranges over the same bytes.
  CrcBytes mem(framed);
  std::vector<char> out(want);
  auto r = mem.ReadAt(out, off);
  VAMU_FUZZ_CHECK(r.n <= out.size());
  // Compared only when the sequential pass decoded everything; otherwise plain may lack bytes that
  // a read at a later offset still finds.
  if (err == base::ErrEOF() && r.n > 0) {
    VAMU_FUZZ_CHECK(off >= 0 && static_cast<uint64_t>(off) + r.n <= plain.size());
    VAMU_FUZZ_CHECK(plain.compare(off, r.n, out.data(), r.n) == 0);
  }
  (void)mem.Seek(off, static_cast<base::Whence>(step % 3));
  (void)mem.Read(out);
  MemAt at(framed);
  fuzz::StringWriter w;
  (void)DecodeRange(w, at, {}, from, to);
  (void)EncodeSize(off);
  (void)DecodeSize(off);

  // Framing what was given, then unframing it, gives it back.
  fuzz::StringWriter framedOut;
  {
    EncodeWriter enc(framedOut);
    size_t pos = 0;
    while (pos < framed.size()) {
      // The last piece may be short: 10 bytes with a step of 4 go out as 4, 4 and 2.
      size_t n = std::min(step, framed.size() - pos);
      VAMU_FUZZ_CHECK(!enc.Write(std::span<const char>(framed.data() + pos, n)).err);
      pos += n;
    }
    VAMU_FUZZ_CHECK(!enc.Close());
  }
  // Measured only once Close has succeeded and the encoder is gone. Empty input is covered too: no
  // Write happens and the size must equal EncodeSize(0).
  VAMU_FUZZ_CHECK(static_cast<int64_t>(framedOut.out.size()) == EncodeSize(framed.size()));
  fuzz::StringReader back(framedOut.out, step);
  SimpleDecoder dec2(back);
  auto all = base::ReadAll(dec2);
  VAMU_FUZZ_CHECK(!all.err && all.value == framed);
  return 0;
}
