/*
 * Inflates a gzip body as it is read, pulling compressed bytes from the inner reader in chunks of
 * up to 16 KiB. Each pass of Read refills the input if it is used up, checks for the end, then
 * inflates into the caller's buffer, returning as soon as there is output. Progress lives in the
 * zlib stream and a few flags, so one call resumes where the last stopped.
 */
#include "base/http/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace vamu::base::http::internal {

namespace {

class GzipBody : public ReadCloser {
 public:
  explicit GzipBody(std::unique_ptr<ReadCloser> inner) : inner_(std::move(inner)), in_(16 * 1024) {}
  ~GzipBody() override {
    if (started_) inflateEnd(&z_);
  }

  IoResult Read(std::span<char> buf) override {
    // Once Fail has stored an error, end of stream included, later reads repeat it without
    // touching zlib or the inner reader.
    if (err_) return {0, err_};
    // Without output room inflate could report Z_BUF_ERROR with input left, which counts as
    // corrupt data below.
    if (buf.empty()) return {0, nullptr};
    for (;;) {
      if (z_.avail_in == 0 && !innerDone_) {
        auto [n, err] = inner_->Read(in_);
        // The end may arrive together with bytes; those are still inflated before the end is acted
        // on.
        if (err == ErrEOF()) {
          innerDone_ = true;
        } else if (err && n == 0) {
          return Fail(err);
        } else if (err) {
          pending_ = err;
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
        if (n == 0 && !innerDone_) continue;
      }
      if (z_.avail_in == 0 && innerDone_) {
        // Nothing at all, or the end of a complete member, is a clean end.
        if (!started_ || memberEnded_) return Fail(ErrEOF());
        return Fail(ErrUnexpectedEOF());
      }
      if (!started_) {
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Fail(NewError("gzip: out of memory"));
        started_ = true;
      } else if (memberEnded_) {
        inflateReset(&z_);  // another member follows
      }
      memberEnded_ = false;
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      // avail_out is narrower than size_t on 64-bit systems, so one pass is capped at 1 GiB.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t n = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf.data());
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
      } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && n == 0 && z_.avail_in > 0)) {
        return Fail(NewError("gzip: invalid compressed data"));
      }
      if (n > 0) return {n, nullptr};
      if (pending_ && z_.avail_in == 0) return Fail(pending_);
    }
  }

  Error Close() override { return inner_->Close(); }

 private:
  IoResult Fail(Error err) {
    err_ = std::move(err);
    return {0, err_};
  }

  std::unique_ptr<ReadCloser> inner_;
  std::vector<char> in_;
  z_stream z_{};
  bool started_ = false, memberEnded_ = false, innerDone_ = false;
  Error err_, pending_;
};

}  // namespace

std::unique_ptr<ReadCloser> NewGzipBody(std::unique_ptr<ReadCloser> inner) {
  return std::make_unique<GzipBody>(std::move(inner));
}

}  // namespace vamu::base::http::internal
