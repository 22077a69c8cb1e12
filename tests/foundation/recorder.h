// A ResponseWriter that records what a handler wrote, for tests.
#pragma once

#include <optional>
#include <string>

#include "base/http/handler.h"

namespace vamu::testing {

class Recorder : public base::http::ResponseWriter {
 public:
  base::http::Header& header() override { return h; }
  void WriteHeader(int status) override {
    if (code == 0) {
      code = status;
      sent = h;
    }
  }
  base::IoResult Write(std::span<const char> data) override {
    if (code == 0) WriteHeader(200);
    body.append(data.data(), data.size());
    return {data.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }
  int status() const override { return code; }
  std::optional<base::Context> CloseNotify() const override { return closeNotify; }
  base::http::ResponseWriter* Unwrap() override { return inner; }

  base::http::Header h;
  base::http::Header sent;  // the headers as they were when the status was written
  int code = 0;
  std::string body;
  std::optional<base::Context> closeNotify;
  base::http::ResponseWriter* inner = nullptr;
};

}  // namespace vamu::testing
