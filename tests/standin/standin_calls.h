// Hand-made requests for the stand-in platform's tests: a signer written here on OpenSSL (apart
// from the system's own signing code, so the two check each other), upload tokens, and one call
// helper over the engine's HTTP client. Shared by the stand-in test files; one test thread each.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/io.h"
#include "base/json.h"
#include "standin_fixture.h"

namespace vamu::standin_test {

inline std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

inline std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return base::Hex(std::string(reinterpret_cast<char*>(out), n));
}

// "Wrex ak:sig" over the signed text of a management request.
inline std::string Wrex(std::string_view ak, std::string_view sk, std::string_view signedText) {
  return "Wrex " + std::string(ak) + ":" + base::UrlsafeBase64(Hmac(sk, signedText));
}

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An upload token for a policy JSON.
inline std::string UpToken(std::string_view ak, std::string_view sk, const std::string& policyJson) {
  std::string enc = base::UrlsafeBase64(policyJson);
  return std::string(ak) + ":" + base::UrlsafeBase64(Hmac(sk, enc)) + ":" + enc;
}
inline std::string TokenFor(const std::string& scope, const std::string& extra = "") {
  return UpToken("ak", "sk", R"({"scope":")" + scope + R"(","deadline":)" + std::to_string(Now() + 3600) + extra +
                                 "}");
}

struct Answer {
  int status = 0;
  std::string body;
  base::http::Header header;
  std::string error;  // transport failure
  // A member of a JSON object reply.
  std::string Str(const char* name) const {
    auto v = base::json::Parse(body);
    const base::json::Value* m = v.err ? nullptr : v.value.Find(name);
    return m ? m->s : "";
  }
};

// fresh: on a new connection of its own (a kept one that fails is retried by the client).
inline Answer Call(const std::string& method, const std::string& url, std::map<std::string, std::string> headers = {},
                   std::optional<std::string> body = std::nullopt, bool fresh = false) {
  Answer a;
  auto req = body ? base::http::NewRequest(method, url, *body) : base::http::NewRequest(method, url);
  if (req.err) {
    a.error = req.err->text();
    return a;
  }
  for (auto& [k, v] : headers) req.value.header.Set(k, v);
  static base::http::Client shared;
  base::http::Client own;
  if (fresh) own.transport = base::http::NewClientTransport({});
  auto resp = (fresh ? own : shared).Do(base::Context(), req.value);
  if (resp.err) {
    a.error = resp.err->text();
    return a;
  }
  a.status = resp.value->statusCode;
  a.header = resp.value->header;
  auto data = base::ReadAll(*resp.value->body);
  if (data.err) a.error = data.err->text();
  a.body = data.value;
  return a;
}

// A signed management call: the signature covers path, "?query" and, for a form body, the body.
inline Answer Signed(const std::string& method, const std::string& base, const std::string& pathQuery,
                     const std::string& formBody = "", std::string_view sk = "sk", std::string_view ak = "ak") {
  std::string text = pathQuery + "\n" + formBody;
  std::map<std::string, std::string> h{{"Authorization", Wrex(ak, sk, text)},
                                       {"Content-Type", "application/x-www-form-urlencoded"}};
  return Call(method, base + pathQuery, h, formBody);
}

// A test suite with one stand-in for all its tests (faults are cleared before each test).
class StandinSuite : public ::testing::Test {
 protected:
  // Starts the suite's stand-in; config(dir) gives the configuration for a temporary directory.
  static void StartStandin(const std::function<std::string(const std::string&)>& config) {
    char tmpl[] = "/tmp/standin-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto sp = testing::StandinProcess::Start(config(dir_));
    ASSERT_EQ(sp.err, nullptr) << base::ErrText(sp.err);
    sp_ = std::move(sp.value);
  }
  static void TearDownTestSuite() {
    sp_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_NE(sp_, nullptr);
    sp_->ClearFaults();
  }
  static testing::StandinProcess& S() { return *sp_; }

  static inline std::unique_ptr<testing::StandinProcess> sp_;
  static inline std::string dir_;
};

}  // namespace vamu::standin_test
