// The three request signers and their transports against signatures computed independently
// (sign_vectors.h, made by make_sign_vectors.py), and on the wire through a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/http/test_server.h"
#include "foundation/bytes/reader.h"
#include "foundation/bytes/seekable/seekable.h"
#include "rpc/rpc/ctx_client.h"
#include "storage/auth/digest.h"
#include "storage/auth/sign_vectors.h"
#include "storage/auth/wrex.h"
#include "storage/auth/wrexmac.h"
#include "storage/conf/v7conf.h"

namespace vamu::auth {
namespace {

namespace http = base::http;
using testvec::kReqAccessKey;
using testvec::kReqSecretKey;

const digest::Mac kDigest{kReqAccessKey, kReqSecretKey};
const wrexmac::Mac kWrexmac{kReqAccessKey, kReqSecretKey};
const wrex::Mac kWrex{kReqAccessKey, kReqSecretKey};

// The inner round tripper of the transport tests: keeps what it was handed and answers with an
// error of its own, which the signing transport must pass back unchanged.
class Recorder : public http::Transport {
 public:
  base::Result<std::unique_ptr<http::Response>> RoundTrip(const base::Context&, http::Request& req) override {
    ++calls;
    authorization = req.header.Values("Authorization") ? *req.header.Values("Authorization")
                                                       : std::vector<std::string>{};
    if (req.body) body = base::ReadAll(*req.body).value;
    return reply;
  }
  int calls = 0;
  std::vector<std::string> authorization;
  std::string body;
  const base::Error reply = base::NewError("recorded");
};

// A body that counts its reads and whether it was closed.
class CountingBody : public base::ReadCloser {
 public:
  explicit CountingBody(std::string data) : r_(std::move(data)) {}
  base::IoResult Read(std::span<char> p) override {
    ++reads;
    return r_.Read(p);
  }
  base::Error Close() override {
    closed = true;
    return nullptr;
  }
  int reads = 0;
  bool closed = false;

 private:
  bytes::Reader r_;
};

// The vector's request, its body streamed (not re-readable) with its length known, or unknown.
http::Request MakeRequest(const testvec::RequestVector& v, bool unknownLength = false) {
  auto r = http::NewRequest(v.method, v.url);
  EXPECT_EQ(r.err, nullptr);
  std::string body = v.body;
  if (!body.empty()) {
    r.value.body = std::make_shared<CountingBody>(body);
    r.value.contentLength = unknownLength ? -1 : static_cast<int64_t>(body.size());
  }
  if (*v.contentType) r.value.header.Set("Content-Type", v.contentType);
  return std::move(r.value);
}

TEST(RequestSignersTest, EverySignerMatchesTheVectorsAndKeepsTheBody) {
  for (const auto& v : testvec::kRequests) {
    for (bool unknownLength : {false, true}) {
      SCOPED_TRACE(std::string(v.name) + (unknownLength ? ", length unknown" : ""));
      auto viaDigest = MakeRequest(v, unknownLength);
      ASSERT_EQ(kDigest.Auth(viaDigest), nullptr);
      EXPECT_EQ(viaDigest.header.Get("Authorization"), v.authorization);

      auto viaWrexmac = MakeRequest(v, unknownLength);
      ASSERT_EQ(kWrexmac.Auth(viaWrexmac), nullptr);
      EXPECT_EQ(viaWrexmac.header.Get("Authorization"), v.authorization);

      // The wrex transport signs and hands on the same request with its whole body.
      auto rec = std::make_shared<Recorder>();
      wrex::Transport t(kWrex, rec);
      auto viaWrex = MakeRequest(v, unknownLength);
      auto r = t.RoundTrip(base::Context(), viaWrex);
      EXPECT_EQ(r.err, rec->reply);
      ASSERT_EQ(rec->calls, 1);
      EXPECT_EQ(rec->authorization, std::vector<std::string>{v.authorization});
      EXPECT_EQ(rec->body, v.body);

    }
  }
}

TEST(RequestSignersTest, SignRequestTakesTheBodyFlagFromItsCaller) {
  const auto& form = testvec::kRequests[4];
  const auto& charset = testvec::kRequests[6];  // a form body under a type that does not qualify
  ASSERT_STREQ(form.name, "form body");
  ASSERT_STREQ(charset.name, "form type with charset");
  auto text = [](const testvec::RequestVector& v, bool incbody) {
    auto req = MakeRequest(v);
    auto r = kWrex.SignRequest(req, incbody);
    EXPECT_EQ(r.err, nullptr);
    return "Wrex " + r.value;
  };
  EXPECT_EQ(text(form, true), form.authorization);
  EXPECT_EQ(text(charset, false), charset.authorization);
  EXPECT_NE(text(charset, true), charset.authorization);
  auto req = MakeRequest(form);
  EXPECT_EQ("Wrex " + kDigest.SignRequest(req, true).value, form.authorization);
}

TEST(RequestSignersTest, EmptyFormBodyDigestRefusesWrexmacSignsWithoutIt) {
  auto emptyForm = [](std::shared_ptr<base::ReadCloser> body) {
    auto r = http::NewRequest("POST", "http://h:1/call");
    r.value.header.Set("Content-Type", std::string(kFormType));
    r.value.body = std::move(body);
    r.value.contentLength = 0;
    return std::move(r.value);
  };
  auto req = emptyForm(std::make_shared<CountingBody>(""));
  EXPECT_EQ(kDigest.Auth(req), seekable::ErrNoBody());
  EXPECT_FALSE(req.header.Has("Authorization"));

  req = emptyForm(std::make_shared<CountingBody>(""));
  ASSERT_EQ(kWrexmac.Auth(req), nullptr);
  EXPECT_EQ(req.header.Get("Authorization"), testvec::kEmptyFormAuthorization);

  // A body that is already re-readable is signed as it stands, even when empty.
  req = emptyForm(std::make_shared<bytes::Reader>(std::string()));
  ASSERT_EQ(kDigest.Auth(req), nullptr);
  EXPECT_EQ(req.header.Get("Authorization"), testvec::kEmptyFormAuthorization);

  // No body at all (the RPC client's Call): signed without one by every rule.
  req = emptyForm(nullptr);
  ASSERT_EQ(kDigest.Auth(req), nullptr);
  EXPECT_EQ(req.header.Get("Authorization"), testvec::kEmptyFormAuthorization);
}

TEST(RequestSignersTest, AdminSignature) {
  const wrexmac::Mac& mac = kWrexmac;
  auto get = http::NewRequest("GET", "http://h:1/admin?x=1").value;
  ASSERT_EQ(mac.AdminAuth(get, "1234/0"), nullptr);
  EXPECT_EQ(get.header.Get("Authorization"), testvec::kAdminAuthorization);

  auto post = http::NewRequest("POST", "http://h:1/admin", std::make_shared<CountingBody>("a=1"), 3).value;
  post.header.Set("Content-Type", std::string(kFormType));
  ASSERT_EQ(mac.AdminAuth(post, "7"), nullptr);
  EXPECT_EQ(post.header.Get("Authorization"), testvec::kAdminFormAuthorization);
  EXPECT_EQ(base::ReadAll(*post.body).value, "a=1");
}

TEST(SigningTransportTest, ReplacesEarlierAuthorizationValues) {
  auto rec = std::make_shared<Recorder>();
  auto t = digest::NewTransport(kDigest, rec);
  EXPECT_EQ(t->NestedObject(), rec);
  auto req = MakeRequest(testvec::kRequests[0]);
  req.header.Add("Authorization", "Wrex old:one");
  req.header.Add("Authorization", "Wrex old:two");
  t->RoundTrip(base::Context(), req);
  EXPECT_EQ(rec->authorization, std::vector<std::string>{testvec::kRequests[0].authorization});
  // Without an inner round tripper the engine's default one is used.
  EXPECT_EQ(wrexmac::NewTransport(wrexmac::Mac{}, nullptr)->NestedObject(), http::DefaultTransport());
}

TEST(SigningTransportTest, SigningFailureSendsNothingAndClosesTheBody) {
  auto saved = seekable::MaxBodyLength;
  seekable::MaxBodyLength = 4;
  auto rec = std::make_shared<Recorder>();
  auto t = wrexmac::NewTransport(kWrexmac, rec);
  auto req = MakeRequest(testvec::kRequests[4], /*unknownLength=*/true);  // a form body of 19 bytes
  auto body = std::dynamic_pointer_cast<CountingBody>(req.body);
  auto r = t->RoundTrip(base::Context(), req);
  seekable::MaxBodyLength = saved;
  EXPECT_EQ(r.err, seekable::ErrTooLargeBody());
  EXPECT_EQ(rec->calls, 0);
  EXPECT_TRUE(body->closed);
  EXPECT_FALSE(req.header.Has("Authorization"));
}

TEST(VerifyCallbackTest, Answers) {
  const wrex::Mac& mac = kWrex;
  // No "Authorization": no, without reading the body.
  auto req = MakeRequest(testvec::kRequests[8]);  // a JSON body
  auto body = std::dynamic_pointer_cast<CountingBody>(req.body);
  auto r = mac.VerifyCallback(req);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(body->reads, 0);

  // The body is covered whatever its type: the vector (signed without it) is refused, a
  // signature over the body is accepted, and one bit off is refused.
  req = MakeRequest(testvec::kRequests[8]);
  req.header.Set("Authorization", testvec::kRequests[8].authorization);
  r = mac.VerifyCallback(req);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.err, nullptr);
  req = MakeRequest(testvec::kRequests[8]);
  auto good = mac.SignRequest(req, true).value;
  req = MakeRequest(testvec::kRequests[8]);
  req.header.Set("Authorization", "Wrex " + good);
  r = mac.VerifyCallback(req);
  EXPECT_TRUE(r.value);
  EXPECT_EQ(r.err, nullptr);
  std::string bad = "Wrex " + good;
  bad[bad.size() - 3] ^= 1;
  req = MakeRequest(testvec::kRequests[8]);
  req.header.Set("Authorization", bad);
  EXPECT_FALSE(mac.VerifyCallback(req).value);

  // A signed request without a body: no, with the "no body" error.
  req = MakeRequest(testvec::kRequests[0]);
  req.header.Set("Authorization", testvec::kRequests[0].authorization);
  r = mac.VerifyCallback(req);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.err, seekable::ErrNoBody());
}

TEST(WrexPackageTest, SignFallsBackToTheDefaultCredentials) {
  wrex::Mac mac{"dak", "dsk"};
  v7conf::ACCESS_KEY = "dak";
  v7conf::SECRET_KEY = "dsk";
  EXPECT_EQ(wrex::Sign(nullptr, "data"), mac.Sign("data"));
  EXPECT_EQ(wrex::SignWithData(nullptr, "data"), mac.SignWithData("data"));
  v7conf::ACCESS_KEY.clear();
  v7conf::SECRET_KEY.clear();
  EXPECT_EQ(wrex::Sign(&mac, "data"), (digest::Mac{"dak", "dsk"}.Sign("data")));
  EXPECT_EQ(wrex::Sign(nullptr, "data").substr(0, 1), ":");
}

// What the loopback server saw of the last request.
struct Seen {
  std::mutex mu;
  std::string authorization, target, body;
};

TEST(SigningTransportTest, WireRequestCarriesTheSignatureOfWhatIsSent) {
  http::testing::TestServer srv;
  auto seen = std::make_shared<Seen>();
  srv.mux->HandleFunc("/", [seen](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard g(seen->mu);
    seen->authorization = r.header.Get("Authorization");
    seen->target = r.requestURI;
    seen->body = r.body ? base::ReadAll(*r.body).value : "";
    w.WriteHeader(200);
  });
  auto client = std::make_shared<http::Client>();
  client->transport = wrex::NewTransport(kWrex, nullptr);
  rpc::CtxClient cli(client);
  for (int i : {2, 5}) {  // an escaped path with a raw query; a form body with a query
    const auto& v = testvec::kRequests[i];
    SCOPED_TRACE(v.name);
    std::string url = std::string(v.url).replace(0, 10, srv.base);
    base::Result<rpc::ResponsePtr> r;
    if (*v.body) {
      base::url::Values form;
      form.Add("k", "v");
      r = cli.PostWithForm(base::Context(), url, form);
    } else {
      r = cli.Get(base::Context(), url);
    }
    ASSERT_EQ(r.err, nullptr) << base::ErrText(r.err);
    std::lock_guard g(seen->mu);
    EXPECT_EQ(seen->authorization, v.authorization);
    EXPECT_EQ(seen->target, std::string(v.url).substr(10));
    EXPECT_EQ(seen->body, v.body);
  }
}

}  // namespace
}  // namespace vamu::auth
