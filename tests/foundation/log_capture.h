// Captures what log::Std() writes, for tests; restores standard error and the info level after.
#pragma once

#include <mutex>
#include <string>

#include "foundation/log/log.h"

namespace vamu::testing {

class StringWriter : public base::Writer {
 public:
  base::IoResult Write(std::span<const char> d) override {
    std::lock_guard g(mu);
    s.append(d.data(), d.size());
    return {d.size(), nullptr};
  }
  std::mutex mu;
  std::string s;
};

struct LogCapture {
  LogCapture() { log::Std().SetOutput(&w); }
  ~LogCapture() {
    static log::FdWriter err(2);
    log::Std().SetOutput(&err);
    log::Std().SetOutputLevel(log::Linfo);
  }
  StringWriter w;
};

}  // namespace vamu::testing
