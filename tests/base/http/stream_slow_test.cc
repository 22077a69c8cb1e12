// 1 GiB through the engines in each direction, checked byte for byte, without either side
// holding the stream in memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>

#include "base/http/test_server.h"
#include "base/http/transport.h"
#include "sanitizers.h"

namespace vamu::base::http {
namespace {

using testing::PatternReader;
using testing::TestServer;

constexpr int64_t kSize = int64_t{1} << 30;

int64_t MaxRssBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<int64_t>(u.ru_maxrss) * 1024;
}

// Reads r to its end, checking the pattern; returns the byte count or -1 on a mismatch.
int64_t ReadChecked(Reader& r, Error* err) {
  std::vector<char> buf(256 * 1024);
  int64_t pos = 0;
  for (;;) {
    auto [n, e] = r.Read(buf);
    if (n > 0 && !PatternReader::Matches(pos, std::span<const char>(buf.data(), n))) return -1;
    pos += static_cast<int64_t>(n);
    if (e == ErrEOF()) return pos;
    if (e) {
      *err = e;
      return pos;
    }
  }
}

TEST(StreamSlowTest, OneGibibyteEachWay) {
  TestServer ts;
  std::atomic<int64_t> received{0};
  ts.mux->HandleFunc("/sink", [&](ResponseWriter& w, Request& r) {
    Error err;
    received = ReadChecked(*r.body, &err);
    w.WriteString(err ? ErrText(err) : "ok");
  });
  ts.mux->HandleFunc("/source", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", std::to_string(kSize));
    PatternReader src(kSize);
    Copy(w, src);
  });
  auto tr = NewClientTransport({});
  int64_t rssBefore = MaxRssBytes();

  // Up: a streamed body of unknown length (sent chunked).
  auto up = NewRequest("PUT", ts.base + "/sink");
  up.value.body = std::make_shared<PatternReader>(kSize);
  up.value.contentLength = -1;
  auto [upResp, upErr] = tr->RoundTrip(Context(), up.value);
  ASSERT_EQ(upErr, nullptr) << ErrText(upErr);
  EXPECT_EQ(ReadAll(*upResp->body).value, "ok");
  EXPECT_EQ(received.load(), kSize);

  // Down: a body of known length.
  auto down = NewRequest("GET", ts.base + "/source");
  auto [downResp, downErr] = tr->RoundTrip(Context(), down.value);
  ASSERT_EQ(downErr, nullptr) << ErrText(downErr);
  EXPECT_EQ(downResp->contentLength, kSize);
  Error readErr;
  EXPECT_EQ(ReadChecked(*downResp->body, &readErr), kSize);
  EXPECT_EQ(readErr, nullptr) << ErrText(readErr);

  // Neither direction buffered the stream. (A sanitizer's shadow memory and quarantine make the
  // figure mean nothing under one.)
  if (!vamu::testing::kSanitized) {
    EXPECT_LT(MaxRssBytes() - rssBefore, int64_t{64} << 20);
  }
}

}  // namespace
}  // namespace vamu::base::http
