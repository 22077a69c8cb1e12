/*
 * Totals the bytes and the time spent inside the body's own reads, so the pauses a caller makes
 * between reads do not lower the speed. The error that ends the body triggers one verdict, and
 * Close reports it.
 */
#include "rpc/lb/body_reader.h"

#include <limits>

namespace vamu::lb {

BodyReader::BodyReader(xlog::LoggerPtr xl, SpeedLimit limit, std::unique_ptr<base::ReadCloser> body,
                       std::string host, Callback callback, base::Clock* clock)
    : limit_(limit), body_(std::move(body)), host_(std::move(host)), xl_(xl ? std::move(xl) : xlog::NewDummy()),
      callback_(std::move(callback)), clock_(clock ? clock : &base::RealClock()) {}

base::IoResult BodyReader::Read(std::span<char> buf) {
  auto t0 = clock_->SteadyNow();
  base::IoResult r = body_->Read(buf);
  tr_ += clock_->SteadyNow() - t0;
  offset_ += static_cast<int64_t>(r.n);
  // The end of the stream counts as an error here too. With 1000 bytes in 2 s the speed is 500,
  // which a BanHostBelowBps of 501 bans and 500 does not.
  if (r.err && !judged_ && offset_ > limit_.CalcSpeedSizeThresholdB) {
    judged_ = true;
    double secs = std::chrono::duration<double>(tr_).count();
    double speed = secs > 0 ? static_cast<double>(offset_) / secs : std::numeric_limits<double>::infinity();
    if (static_cast<double>(limit_.BanHostBelowBps) > speed) {
      banErr_ = base::NewError(log::Format("ban host({}) below Bps: speed({:f}) < banHostsBelowBps({})", host_,
                                           speed, limit_.BanHostBelowBps));
      xl_->Error(banErr_);
    }
  }
  return r;
}

Error BodyReader::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  if (callback_) callback_(banErr_);
  return body_->Close();
}

}  // namespace vamu::lb
