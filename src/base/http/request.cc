/*
 * Builds client requests and the in-memory bodies they carry, and disposes of unwanted response
 * bodies. The NewRequest overload without a body checks the method and URL; the other two call it
 * first and add a body and its length only when it succeeds.
 */
#include "base/http/request.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vamu::base::http {

namespace {

class NopCloserBody : public ReadCloser {
 public:
  explicit NopCloserBody(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  IoResult Read(std::span<char> buf) override { return r_->Read(buf); }
  Error Close() override { return nullptr; }

 private:
  std::shared_ptr<Reader> r_;
};

// Each reader has its own offset over a shared, immutable text, so several can read the same body
// independently without copying it.
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}
  IoResult Read(std::span<char> buf) override {
    // The end is reported by a separate call with zero bytes, after the last data has been
    // returned without an error.
    if (off_ >= s_->size()) return {0, ErrEOF()};
    size_t n = std::min(buf.size(), s_->size() - off_);
    std::memcpy(buf.data(), s_->data() + off_, n);
    off_ += n;
    return {n, nullptr};
  }
  Error Close() override { return nullptr; }

 private:
  std::shared_ptr<const std::string> s_;
  size_t off_ = 0;
};

bool ValidMethod(std::string_view m) { return ValidHeaderName(m); }

}  // namespace

std::shared_ptr<ReadCloser> NopCloser(std::shared_ptr<Reader> r) {
  return std::make_shared<NopCloserBody>(std::move(r));
}

std::shared_ptr<ReadCloser> StringBody(std::string data) {
  return std::make_shared<StringReader>(std::make_shared<const std::string>(std::move(data)));
}

Result<Request> NewRequest(std::string_view method, std::string_view rawUrl) {
  Request req;
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return Error(NewError("http: invalid method " + std::string(method)));
  req.method = std::string(method);
  auto u = url::Parse(rawUrl);
  if (u.err) return u.err;
  req.url = std::move(u.value);
  return req;
}

Result<Request> NewRequest(std::string_view method, std::string_view rawUrl, std::string body) {
  auto r = NewRequest(method, rawUrl);
  if (r.err) return r;
  auto data = std::make_shared<const std::string>(std::move(body));
  r.value.contentLength = static_cast<int64_t>(data->size());
  // An empty text leaves body and getBody null with length 0, the same as a request made without a
  // body.
  if (!data->empty()) {
    r.value.body = std::make_shared<StringReader>(data);
    // The lambda shares ownership of the text, so a replay works even after the first reader is
    // gone.
    r.value.getBody = [data]() -> Result<std::shared_ptr<ReadCloser>> {
      return std::shared_ptr<ReadCloser>(std::make_shared<StringReader>(data));
    };
  }
  return r;
}

Result<Request> NewRequest(std::string_view method, std::string_view rawUrl,
                           std::shared_ptr<ReadCloser> body, int64_t contentLength) {
  auto r = NewRequest(method, rawUrl);
  if (r.err) return r;
  r.value.body = std::move(body);
  // A null body forces the length to 0, whatever the caller passed, even -1.
  r.value.contentLength = r.value.body ? contentLength : 0;
  return r;
}

void DrainAndClose(Response& resp, int64_t limit) {
  if (!resp.body) return;
  std::vector<char> buf(32 * 1024);
  int64_t left = limit;
  while (left > 0) {
    // Never asks for more than remains: with a limit of 40000, a full first read of 32768 leaves
    // 7232 for the next. A limit of zero or less skips reading and just closes.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto [n, err] = resp.body->Read(std::span<char>(buf.data(), want));
    left -= static_cast<int64_t>(n);
    if (err) break;
  }
  resp.body->Close();
}

}  // namespace vamu::base::http
