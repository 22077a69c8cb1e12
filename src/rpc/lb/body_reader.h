// The reply body the load-balanced client hands to its caller: it times the reads, and once a
// reply that delivered more than the speed limit's threshold ends (or fails), judges its speed;
// a reply slower than the limit yields a ban error. Closing the body runs the callback with
// that error (none when the reply was not banned), which settles the host's breaker promise,
// then closes the underlying body. Destroying it closes it.
//
// One thread at a time reads and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/config.h"

namespace vamu::lb {

class BodyReader : public base::ReadCloser {
 public:
  using Callback = std::function<void(const Error& banErr)>;
  BodyReader(xlog::LoggerPtr xl, SpeedLimit limit, std::unique_ptr<base::ReadCloser> body, std::string host,
             Callback callback, base::Clock* clock = nullptr);
  ~BodyReader() override { Close(); }

  base::IoResult Read(std::span<char> buf) override;
  Error Close() override;
  const Error& banErr() const { return banErr_; }

 private:
  SpeedLimit limit_;
  std::unique_ptr<base::ReadCloser> body_;
  int64_t offset_ = 0;
  bool judged_ = false;
  bool closed_ = false;
  std::chrono::nanoseconds tr_{0};
  std::string host_;
  xlog::LoggerPtr xl_;
  Error banErr_;
  Callback callback_;
  base::Clock* clock_;
};

}  // namespace vamu::lb
