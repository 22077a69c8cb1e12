// Tests of the upload client against the stand-in platform over loopback (both protocols, part
// retries, abort, completion rules, cancellation) and against a scripted server for what the
// stand-in never sends (a hostile upload id) or does not show (request ids, completion bodies).

#include "storage/up/test_bytes.h"
#include "storage/up/uploader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/consul/fake_consul.h"
#include "base/http/test_server.h"
#include "foundation/errors/errors.h"
#include "foundation/io/reader.h"
#include "foundation/xlog/xlog.h"
#include "storage/crypto/md5.h"
#include "storage/etag/tetag.h"
#include "storage/hashreader/hashreader.h"
#include "storage/up/policy.h"
#include "storage/uptoken/auth_policy.h"
#include "standin_fixture.h"

namespace vamu::up {
namespace {

constexpr int64_t P = 64 * 1024;  // part size of these tests

std::string Bytes(size_t n, uint32_t seed = 7) { return testing::Bytes(n, seed); }
using testing::Etag;

// The scope names a single key of the bucket, so callers must pass the very key they upload to.
// The deadline is an hour ahead of the real clock, far longer than a test runs.
std::string Token(const std::string& key, bool insertOnly = false) {
  uptoken::AuthPolicy p;
  p.Scope = "bucket:" + key;
  p.Deadline = static_cast<int64_t>(time(nullptr)) + 3600;
  p.ForceInsertOnly = insertOnly;
  return uptoken::MakeAuthTokenString("ak", "sk", p);
}

// Keeps only the code of the pair. The tables below rely on a null error giving 200.
int Status(const base::Error& err) { return errors::HttpCodeOf(err).first; }

// A source held in memory. It owns its string, so a test may build it from a temporary, and reads
// go by offset, so one instance can serve several uploads.
class StringAt : public base::ReaderAt {
 public:
  explicit StringAt(std::string s) : s_(std::move(s)) {}
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    // Besides reporting the end, this keeps the unsigned subtraction on the next line from
    // wrapping when the offset lies past the end.
    if (off >= static_cast<int64_t>(s_.size())) return {0, base::ErrEOF()};
    size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(off));
    std::copy_n(s_.data() + off, n, p.data());
    // The end is reported together with a short read. With 10 bytes, a span of 8 at offset 6 gives
    // 4 bytes and the end error, while a span of 8 at offset 2 is filled and gives no error.
    return {n, n < p.size() ? base::ErrEOF() : nullptr};
  }

 private:
  std::string s_;
};

// One request of the stand-in's log.
struct Entry {
  uint64_t seq = 0;
  std::string route, method, target;
  int status = 0;
};
// The unnamed pointer only selects the overload for Entry; its value is not read.
inline auto JsonFields(const Entry*) {
  using namespace base::json;
  return std::make_tuple(F("seq", &Entry::seq), F("route", &Entry::route), F("method", &Entry::method), F("target", &Entry::target),
                         F("status", &Entry::status));
}

class UploaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/uploader-test-XXXXXX";
    // mkdtemp fills in the template in place and returns a pointer to it; the assignment copies
    // the text before the local array goes away.
    dir_ = ::mkdtemp(tmpl);
    auto sp = testing::StandinProcess::Start(testing::StandinConfig(dir_));
    ASSERT_EQ(sp.err, nullptr) << base::ErrText(sp.err);
    // Ownership passes to the static pointer, which TearDownTestSuite deletes. If the start
    // failed, the assertion above returns first and the pointer stays null.
    standin_ = sp.value.release();
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so s() is not used on a null
    // pointer after a failed start.
    ASSERT_NE(standin_, nullptr);
    standin_->ClearFaults();
    UploadConfig cfg;
    cfg.UpHosts = {standin_->ports().up[0]};
    cfg.UploadPartSize = P;
    auto u = NewUploader(cfg);
    ASSERT_EQ(u.err, nullptr);
    up_ = u.value;
    // Keeps the cases that go through many attempts short.
    up_.RetryInterval = std::chrono::milliseconds(10);
    // Taken last, so that the log entries a test sees start after its set-up. Tests with several
    // cases move it forward themselves.
    since_ = LastSeq();
  }

  testing::StandinProcess& s() { return *standin_; }
  // The log entries since the test began.
  std::vector<Entry> Log() {
    std::vector<Entry> out;
    EXPECT_EQ(base::json::DecodeLenient(s().Log(since_), out), nullptr);
    return out;
  }
  // Fetches the log anew on each call, so the result covers requests up to this moment and after
  // since_.
  int Count(const std::string& route) {
    int n = 0;
    for (const auto& e : Log()) n += e.route == route;
    return n;
  }
  uint64_t LastSeq() {
    std::vector<Entry> all;
    EXPECT_EQ(base::json::DecodeLenient(s().Log(0), all), nullptr);
    // Relies on the log being in rising order of seq. An empty log gives 0, the same value that
    // asks for the whole log above.
    return all.empty() ? 0 : all.back().seq;
  }

  // Uploads with a token made for the key and no completion options. The notifications are
  // gathered in the order they arrive, which need not be part order, so a caller that compares
  // them sorts first.
  base::Error Multipart(const std::string& key, base::ReaderAt& src, int64_t size,
                        std::vector<std::pair<int64_t, std::string>>* notified = nullptr,
                        const base::Context& ctx = base::Context()) {
    std::mutex mu;
    PutRet ret;
    return up_.Upload(ctx, &ret, Token(key), key, src, size, nullptr,
                      [&](int64_t n, const std::string& etag) {
                        // Parts may finish on different threads, and a vector cannot take
                        // concurrent appends.
                        std::lock_guard g(mu);
                        if (notified) notified->emplace_back(n, etag);
                      },
                      nullptr, EmptyOption());
  }

  static inline std::string dir_;
  static inline testing::StandinProcess* standin_ = nullptr;
  Uploader up_;
  uint64_t since_ = 0;
};

TEST_F(UploaderTest, BothProtocolsStoreTheBytesAtEverySize) {
  // The sizes sit around the part boundary: 0, 1, P - 1 and P make one part, P + 1 makes two and 3
  // * P + 7 makes four.
  for (int64_t size : {int64_t{0}, int64_t{1}, P - 1, P, P + 1, 3 * P + 7}) {
    SCOPED_TRACE(size);
    // Seeding with the size gives each round other content, so bytes left from another round would
    // not match.
    const std::string data = Bytes(static_cast<size_t>(size), static_cast<uint32_t>(size));
    const std::string key = "both/" + std::to_string(size);

    PutRet ret;
    StringAt whole(data);
    // The sequential reader keeps its own position over whole, so the multipart upload below can
    // read the same source again by offset.
    io::Reader seq(whole);
    ASSERT_EQ(up_.Put2(base::Context(), &ret, Token(key + "/put2"), key + "/put2", seq, size, PutExtra()), nullptr);
    EXPECT_EQ(ret.Hash, Etag(data));
    EXPECT_EQ(s().Object("bucket", key + "/put2"), data);

    std::vector<std::pair<int64_t, std::string>> notified;
    ASSERT_EQ(Multipart(key + "/mp", whole, size, &notified), nullptr);
    EXPECT_EQ(s().Object("bucket", key + "/mp"), data);
    // Rounds up: for P + 1 the sum is 2 * P, which gives 2. Size 0 would give 0 by this formula,
    // yet an empty object is still sent as one empty part.
    const int64_t parts = size == 0 ? 1 : (size + P - 1) / P;
    EXPECT_EQ(Count("part"), parts);
    ASSERT_EQ(static_cast<int64_t>(notified.size()), parts);
    // Pairs sort by part number first, which puts notifications from concurrent parts into a fixed
    // order.
    std::sort(notified.begin(), notified.end());
    for (int64_t i = 0; i < parts; ++i) {
      EXPECT_EQ(notified[i].first, i + 1);
      // Each notified etag is the hash of that part's bytes alone. substr shortens the last slice,
      // and for an empty object position 0 equals the size, which is still a valid start.
      EXPECT_EQ(notified[i].second, Etag(std::string_view(data).substr(i * P, P)));
    }
    // Without this the part count of the next size would include the parts of this one.
    since_ = LastSeq();
  }
}

// With no bytes to read, an upload could skip reading its source altogether, and the callback,
// where the caller's final check lives, would never run. Both protocols must therefore read to the
// end even at size 0.
TEST_F(UploaderTest, AnEmptyObjectRunsTheHashingReadersEndStep) {
  for (bool multipart : {false, true}) {
    SCOPED_TRACE(multipart);
    int calls = 0;
    auto hr = hashreaderat::NewMd5ReaderAt(std::make_shared<StringAt>(""), 0, P, "d41d8cd98f00b204e9800998ecf8427e",
                                           [&](const std::string&) -> base::Error {
                                             ++calls;
                                             return nullptr;
                                           });
    ASSERT_EQ(hr.err, nullptr);
    const std::string key = multipart ? "empty/mp" : "empty/put2";
    if (multipart) {
      ASSERT_EQ(Multipart(key, *hr.value, 0), nullptr);
    } else {
      io::Reader seq(*hr.value);
      ASSERT_EQ(up_.Put2(base::Context(), nullptr, Token(key), key, seq, 0, PutExtra()), nullptr);
    }
    // A lower bound, because only the fact that the end step ran matters here, not how often.
    EXPECT_GE(calls, 1);
    EXPECT_EQ(base::Hex(hr.value->Md5Sum()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(s().Object("bucket", key), "");
  }
}

TEST_F(UploaderTest, PartFailuresAreRetriedOrAbortTheUpload) {
  struct Case {
    const char* fault;
    int status;  // 0: the upload succeeds
    int parts;   // part requests sent
    int aborts;
  };
  // Read together, the rows give the part rules: 503, 406, a reset connection and a wrong MD5 are
  // tried again, up to five attempts in all, while 400 and 401 end the upload at the first answer.
  // A failed part leads to an abort, and an abort that succeeds leaves the part's error as the
  // result.
  const Case cases[] = {
      {R"({"route":"part","count":2,"status":503})", 0, 3, 0},
      {R"({"route":"part","count":1,"wrong_md5":true,"after":true})", 0, 2, 0},
      {R"({"route":"part","count":1,"status":406})", 0, 2, 0},
      {R"({"route":"part","count":1,"reset":true})", 0, 2, 0},
      {R"({"route":"part","count":1,"status":401})", 401, 1, 1},
      {R"({"route":"part","count":5,"status":503})", 503, 5, 1},
      // The abort fails too (not with a 4xx): tried ten times, and its error is returned.
      {R"([{"route":"part","count":1,"status":400},{"route":"abort","count":10,"status":612}])", 612, 1, 10},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    since_ = LastSeq();
    ASSERT_TRUE(s().AddFault(c.fault));
    // A key per case, since the check for a stored object would otherwise find the one from an
    // earlier case.
    const std::string key = "partfail/" + std::to_string(i++);
    // 1000 bytes fit in one part, so the number of part requests equals the number of attempts.
    const std::string data = Bytes(1000);
    StringAt src(data);
    base::Error err = Multipart(key, src, static_cast<int64_t>(data.size()));
    // The table writes success as 0, whereas Status gives 200 for it.
    EXPECT_EQ(Status(err), c.status == 0 ? 200 : c.status) << base::ErrText(err);
    EXPECT_EQ(Count("part"), c.parts);
    EXPECT_EQ(Count("abort"), c.aborts);
    // Completion may be sent only once the part has succeeded; an aborted upload must not reach
    // it.
    EXPECT_EQ(Count("complete"), c.status == 0 ? 1 : 0);
    EXPECT_EQ(s().Object("bucket", key).has_value(), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(s().Object("bucket", key), data);
    }
    // SetUp clears faults once per test, not per case, so a fault that was not used up would leak
    // into the next row.
    s().ClearFaults();
  }
}

TEST_F(UploaderTest, CompletionRetriesAndItsEntryRules) {
  struct Case {
    const char* fault;
    int status;
    int completes;
    bool stored;
  };
  // A 503 is tried again, while 579 and 401 are returned after a single attempt. For 612 and 614
  // the meaning depends on whether an earlier attempt came before them.
  const Case cases[] = {
      {R"({"route":"complete","count":2,"status":503})", 0, 3, true},
      {R"({"route":"complete","count":1,"status":579})", 579, 1, false},
      {R"({"route":"complete","count":1,"status":401})", 401, 1, false},
      // A first answer of 614 or 612 is that error, not a stored object.
      {R"({"route":"complete","count":1,"status":614})", 614, 1, false},
      {R"({"route":"complete","count":1,"status":612})", 612, 1, false},
      // After an attempt whose outcome is unknown they mean the object was stored.
      {R"([{"route":"complete","count":1,"status":503},{"route":"complete","count":1,"status":614}])", 0, 2, false},
      {R"({"route":"complete","count":1,"after":true,"status":503})", 0, 2, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    since_ = LastSeq();
    ASSERT_TRUE(s().AddFault(c.fault));
    const std::string key = "complete/" + std::to_string(i++);
    // Five bytes over the part size make two parts, so the completion has to list more than one.
    const std::string data = Bytes(P + 5);
    StringAt src(data);
    base::Error err = Multipart(key, src, static_cast<int64_t>(data.size()));
    EXPECT_EQ(Status(err), c.status == 0 ? 200 : c.status) << base::ErrText(err);
    EXPECT_EQ(Count("complete"), c.completes);
    EXPECT_EQ(s().Object("bucket", key).has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(s().Object("bucket", key), data);
    }
    s().ClearFaults();
  }
  // An insert-only upload of a key that exists: its first answer 614 is returned.
  since_ = LastSeq();
  ASSERT_TRUE(s().PutObject("bucket", "complete/exists", "old"));
  StringAt src(Bytes(10));
  PutRet ret;
  // The token is made with ForceInsertOnly set, which is what turns the existing key into a
  // refusal.
  base::Error err = up_.Upload(base::Context(), &ret, Token("complete/exists", true), "complete/exists", src, 10,
                               nullptr, nullptr, nullptr, EmptyOption());
  EXPECT_EQ(Status(err), 614);
  // The old content must survive a refused upload.
  EXPECT_EQ(s().Object("bucket", "complete/exists"), "old");
}

TEST_F(UploaderTest, CancellationEndsTheUploadWithoutCompletion) {
  // Each delayed part would take 20 seconds and the count of 8 covers all three parts, so an
  // upload that ends soon after 300 ms ended because of the cancellation.
  ASSERT_TRUE(s().AddFault(R"({"route":"part","count":8,"delay_ms":20000})"));
  const std::string data = Bytes(3 * P);
  StringAt src(data);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The init-capture gives the thread its own copy of cancel instead of capturing the structured
  // binding.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  std::vector<std::pair<int64_t, std::string>> notified;
  base::Error err = Multipart("cancel/1", src, static_cast<int64_t>(data.size()), &notified, ctx);
  canceller.join();
  // Cancellation has a status of its own, 499, which keeps it apart from transport failures at
  // 599.
  EXPECT_EQ(Status(err), 499) << base::ErrText(err);
  // No part reply had arrived by then, so a notification here would report a part that was not
  // stored.
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(Count("complete"), 0);
  EXPECT_FALSE(s().Object("bucket", "cancel/1").has_value());
}

TEST_F(UploaderTest, SilentRepliesEndAtTheTransportsStallLimitAsTransportFailures) {
  // The worker's upload transport has no reply-header limit, only the no-progress limit; here a
  // short one.
  base::http::TransportConfig tc;
  tc.stallTimeout = std::chrono::milliseconds(500);
  UploadConfig cfg;
  cfg.UpHosts = {s().ports().up[0]};
  cfg.UploadPartSize = P;
  cfg.Transport = base::http::NewClientTransport(tc);
  auto u = NewUploader(cfg);
  ASSERT_EQ(u.err, nullptr);
  // Replaces the fixture's uploader, so that Multipart below also goes through the transport with
  // the short limit.
  up_ = u.value;
  up_.RetryInterval = std::chrono::milliseconds(10);

  // One request whose reply never comes: a transport failure (599), which the caller retries.
  ASSERT_TRUE(s().AddFault(R"({"route":"put","hang":true})"));
  const std::string data = Bytes(1000);
  StringAt whole(data);
  io::Reader seq(whole);
  base::Error err = up_.Put2(base::Context(), nullptr, Token("silent/put2"), "silent/put2", seq, 1000, PutExtra());
  EXPECT_EQ(Status(err), 599) << base::ErrText(err);
  // Other transport failures carry 599 too; the text shows that it was the stall limit that ended
  // the exchange.
  EXPECT_NE(base::ErrText(err).find("exchange stalled"), std::string::npos) << base::ErrText(err);

  // A part reply and a completion reply that never come are tried again: the upload completes.
  since_ = LastSeq();
  ASSERT_TRUE(s().AddFault(R"([{"route":"part","hang":true},{"route":"complete","hang":true}])"));
  const std::string big = Bytes(2 * P + 5);
  StringAt src(big);
  ASSERT_EQ(Multipart("silent/mp", src, static_cast<int64_t>(big.size())), nullptr);
  EXPECT_EQ(s().Object("bucket", "silent/mp"), big);
  // Sizes P, P and 5 make three parts, and the one that hung is sent a second time. The completion
  // likewise takes one silent attempt and one answered one.
  EXPECT_EQ(Count("part"), 4);
  EXPECT_EQ(Count("complete"), 2);
}

// A source whose reads fail past an offset with a status-carrying error, as the part cache and
// the hashing reader's checks do.
class FailingAt : public base::ReaderAt {
 public:
  std::atomic<int> starts{0};  // reads at offset 0: one per attempt
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    if (off == 0) ++starts;
    // A read succeeds only if it ends at byte 100 or before: 10 bytes at offset 90 pass, 11 bytes
    // there fail. The failure hands over no bytes, so a 1000-byte upload cannot get through.
    if (off + static_cast<int64_t>(p.size()) > 100) return {0, httputil::NewError(400, "source check failed")};
    std::fill(p.begin(), p.end(), 'x');
    return {p.size(), nullptr};
  }
};

// The caller tells a bad source from a bad service by status and text, so the reader's error must
// not be wrapped or turned into a transport failure by either protocol.
TEST_F(UploaderTest, BodyReaderErrorsComeOutUnchanged) {
  FailingAt src;
  base::Error err = Multipart("bodyerr/mp", src, 1000);
  EXPECT_EQ(Status(err), 400);
  EXPECT_EQ(base::ErrText(err), "source check failed");
  EXPECT_EQ(src.starts, 1);  // a 400 is not retried
  // The upload had already been started on the service when the source failed, so it has to be
  // aborted.
  EXPECT_EQ(Count("abort"), 1);

  io::Reader seq(src);
  err = up_.Put2(base::Context(), nullptr, Token("bodyerr/put2"), "bodyerr/put2", seq, 1000, PutExtra());
  EXPECT_EQ(Status(err), 400);
  EXPECT_EQ(base::ErrText(err), "source check failed");
  EXPECT_FALSE(s().Object("bucket", "bodyerr/put2").has_value());
}

TEST_F(UploaderTest, PathsCarryEncodedKeysAndVariables) {
  StringAt src("abc");
  io::Reader seq(src);
  PutExtra extra;
  // Only the first pair belongs in the path: y lacks the x: prefix and x:empty has no value.
  extra.Params = {{"x:foo", "bar"}, {"y", "z"}, {"x:empty", ""}};
  ASSERT_EQ(up_.Put2(base::Context(), nullptr, Token("a"), "a", seq, 3, extra), nullptr);
  ASSERT_EQ(Multipart("a/b", src, 3), nullptr);
  std::vector<std::string> targets;
  for (const auto& e : Log()) {
    // The service picks the upload id, so the target is cut right after the 9 characters of
    // "/uploads/". The init request ends without that last slash and is kept whole.
    size_t id = e.target.find("/uploads/");
    targets.push_back(e.method + " " + (id == std::string::npos ? e.target : e.target.substr(0, id + 9)));
  }
  // The first line is the single put, the rest are init, part and completion. Keys and variable
  // values travel as URL-safe base64, so the slash in a/b becomes part of YS9i and cannot split
  // the path; the variable's name stays as it is.
  EXPECT_EQ(targets, (std::vector<std::string>{"POST /put/3/x:foo/YmFy/key/YQ==",
                                               "POST /buckets/bucket/objects/YS9i/uploads",
                                               "PUT /buckets/bucket/objects/YS9i/uploads/",
                                               "POST /buckets/bucket/objects/YS9i/uploads/"}));
}

TEST_F(UploaderTest, WithoutHostsTheRegistryNamesThem) {
  testing::FakeConsul agent;
  agent.Put("service/up/hosts", "[\"" + s().ports().up[0] + "\"]");
  UploadConfig cfg;
  cfg.LocalConfig.AgentAddr = agent.addr();
  cfg.LocalConfig.ServiceName = "up";
  cfg.LocalConfig.ReloadSecs = -1;
  cfg.LocalConfig.NotPanic = true;
  // Both files go under the suite's directory, so they are removed with it.
  cfg.LocalConfig.ConfName = dir_ + "/up.reload.conf";
  cfg.LocalConfig.RemoteLock = dir_ + "/up.remote.lock";
  auto u = NewUploader(cfg);
  ASSERT_EQ(u.err, nullptr) << base::ErrText(u.err);
  EXPECT_EQ(u.value.UploadPartSize, DefaultUploadPartSize);
  StringAt src("via registry");
  io::Reader seq(src);
  // This uses the new uploader, not up_, whose host was given directly and would prove nothing
  // about the registry.
  ASSERT_EQ(u.value.Put2(base::Context(), nullptr, Token("reg"), "reg", seq, 12, PutExtra()), nullptr);
  EXPECT_EQ(s().Object("bucket", "reg"), "via registry");
}

TEST(ParseUptoken, PiecesAndEncodings) {
  const std::string policy = base::UrlsafeBase64(R"({"scope":"bkt:k","deadline":7})");
  struct Case {
    std::string token;
    std::string scope;  // empty: an error
  };
  // The policy is the last piece. Three or five pieces are accepted, four are refused, and the
  // last piece must be base64 that holds JSON.
  const Case cases[] = {
      {"ak:sig:" + policy, "bkt:k"},
      {"a:b:c:sig:" + policy, "bkt:k"},
      {"ak:x:sig:" + policy, ""},
      {"ak:sig:!!!!", ""},
      {"ak:sig:" + base::UrlsafeBase64("not json"), ""},
  };
  for (const Case& c : cases) {
    auto p = ParseUptoken(c.token);
    EXPECT_EQ(p.err == nullptr, !c.scope.empty()) << c.token;
    if (!c.scope.empty()) {
      EXPECT_EQ(p.value.Scope, c.scope);
      EXPECT_EQ(p.value.Expires, 7u);
      // The bucket is the part of the scope before the colon: bkt from bkt:k.
      EXPECT_EQ(up::ScopeBucket(p.value), "bkt");
    } else if (p.err) {
      // Error texts tend to end up in logs, so they must not repeat the signature piece of the
      // token.
      EXPECT_EQ(base::ErrText(p.err).find("sig"), std::string::npos);
    }
  }
  EXPECT_EQ(base::ErrText(ParseUptoken("a:b:c:d").err), "invalid uptoken");
}

// A scripted upload service: records what arrives, answers the init with the given id and each
// part with the MD5 of its body.
struct Scripted {
  struct Seen {
    std::string method, target, reqid, auth, forwarded, body;
  };
  explicit Scripted(std::string uploadId) : id(std::move(uploadId)) {
    // One handler takes every path, so unexpected requests are recorded as well. It captures this,
    // so the object must stay where it was built.
    srv.mux->HandleFunc("/", [this](base::http::ResponseWriter& w, base::http::Request& r) {
      Seen s{r.method, r.requestURI, r.header.Get("X-Reqid"), r.header.Get("Authorization"),
             r.header.Get("X-Forwarded-For") + ":" + r.header.Get("X-Forwarded-Port"),
             r.body ? base::ReadAll(*r.body).value : ""};
      std::string reply = "{}";
      // Only the init target ends in "/uploads"; a completion goes on with the id and gets the
      // empty object.
      if (s.method == "POST" && s.target.ends_with("/uploads")) reply = R"({"uploadId":")" + id + R"("})";
      if (s.method == "PUT") {
        int now = ++inFlight;
        // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once
        // now is stored or a value at least as high is there: with now at 2 and another thread
        // having just stored 3, it stops and leaves 3.
        for (int m = maxInFlight; now > m && !maxInFlight.compare_exchange_weak(m, now);) {
        }
        // Holds the request open so that parts sent side by side overlap and show in the maximum.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inFlight;
        crypto::Md5 md5;
        md5.Write(s.body);
        // The etag repeats the part's body, which lets a test see in the completion which part
        // each etag belongs to. The MD5 is computed from the bytes received, so it matches an
        // intact part.
        reply = R"({"etag":"E)" + s.body + R"(","md5":")" + base::Hex(md5.Sum()) + R"("})";
      }
      {
        // Handlers can run at the same time. The entry is added before the reply is written, so a
        // client that has its answer can count on finding the request here, and the move comes
        // after the last use of the body.
        std::lock_guard g(mu);
        seen.push_back(std::move(s));
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.WriteString(reply);
    });
  }
  std::string id;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  base::http::testing::TestServer srv;
  std::mutex mu;
  std::vector<Seen> seen;
};

// The id becomes a path segment of later requests, so a slash, a question mark, a hash sign or an
// empty id would change which target they reach.
TEST(UploaderWire, HostileUploadIdsAreRefused) {
  for (const char* id : {"../x", "a/b", "a?b", "a#b", ""}) {
    SCOPED_TRACE(id);
    Scripted svc(id);
    UploadConfig cfg;
    cfg.UpHosts = {svc.srv.base};
    auto u = NewUploader(cfg);
    ASSERT_EQ(u.err, nullptr);
    StringAt src("abc");
    base::Error err = u.value.Upload(base::Context(), nullptr, Token("k"), "k", src, 3, nullptr, nullptr, nullptr,
                                     EmptyOption());
    EXPECT_NE(err, nullptr);
    std::lock_guard g(svc.mu);
    // Not even an abort may be sent, because its path would carry the id too.
    EXPECT_EQ(svc.seen.size(), 1u);  // the init only
  }
}

TEST(UploaderWire, PartsInFlightAreBoundedByTheContext) {
  for (int c : {1, 2}) {
    SCOPED_TRACE(c);
    Scripted svc("ID");
    UploadConfig cfg;
    cfg.UpHosts = {svc.srv.base};
    // One byte per part turns the 8-byte source into 8 parts, more than either limit.
    cfg.UploadPartSize = 1;
    auto u = NewUploader(cfg);
    ASSERT_EQ(u.err, nullptr);
    StringAt src("abcdefgh");
    std::atomic<int> notified{0};
    ASSERT_EQ(u.value.Upload(WithUpProcess(base::Context(), c), nullptr, Token("k"), "k", src, 8, nullptr,
                             [&](int64_t, const std::string&) { ++notified; }, nullptr, EmptyOption()),
              nullptr);
    EXPECT_EQ(notified, 8);
    EXPECT_GE(svc.maxInFlight, 1);
    // This is the bound under test. Whether two parts really overlap depends on timing, so the
    // lower bound asks only for one.
    EXPECT_LE(svc.maxInFlight, c);
  }
  // A number below 1 is refused before anything is sent.
  Scripted svc("ID");
  UploadConfig cfg;
  cfg.UpHosts = {svc.srv.base};
  auto u = NewUploader(cfg);
  StringAt src("a");
  // The caller gets a 400 and not even the init goes out.
  EXPECT_EQ(Status(u.value.Upload(WithUpProcess(base::Context(), 0), nullptr, Token("k"), "k", src, 1, nullptr,
                                  nullptr, nullptr, EmptyOption())),
            400);
  std::lock_guard g(svc.mu);
  EXPECT_TRUE(svc.seen.empty());
}

TEST(UploaderWire, RequestIdsHeadersAndTheCompletionBody) {
  Scripted svc("ID1");
  UploadConfig cfg;
  cfg.UpHosts = {svc.srv.base};
  // Splits the source into the parts "ab" and "c", whose etags Eab and Ec appear in the completion
  // body.
  cfg.UploadPartSize = 2;
  auto u = NewUploader(cfg);
  ASSERT_EQ(u.err, nullptr);
  StringAt src("abc");
  auto xl = xlog::NewLogger("RID");
  CompleteMultipart mp;
  mp.Metadata = {{"a", "1"}};
  mp.MimeType = "text/plain";
  // The second token differs only so that the headers can tell the two apart; the scripted service
  // does not check tokens.
  const std::string first = Token("k"), second = first + "x";
  int refreshed = 0;
  base::Error err = u.value.Upload(xlog::NewContext(base::Context(), xl), nullptr, first, "k", src, 3, &mp, nullptr,
                                   [&]() -> base::Result<std::string> {
                                     ++refreshed;
                                     return second;
                                   },
                                   Option{"10.0.0.1", "8080"});
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(mp.Metadata, (std::map<std::string, std::string>{{"a", "1"}}));  // the caller's map unchanged
  std::lock_guard g(svc.mu);
  // One init, two parts and one completion.
  ASSERT_EQ(svc.seen.size(), 4u);
  // Parts may arrive in either order, so their ids are compared as a set. Each is the logger's id
  // with the part number added, while init and completion carry the plain id.
  std::set<std::string> partIds;
  for (const auto& s : svc.seen) {
    EXPECT_EQ(s.forwarded, "10.0.0.1:8080");
    if (s.method == "PUT") {
      partIds.insert(s.reqid);
      EXPECT_EQ(s.auth, "UpToken " + first);
    } else {
      EXPECT_EQ(s.reqid, "RID");
    }
  }
  EXPECT_EQ(partIds, (std::set<std::string>{"RID.1", "RID.2"}));
  // The completion is sent after both parts were answered, and requests are recorded before their
  // answer, so it is the last entry.
  const auto& done = svc.seen.back();
  EXPECT_EQ(done.target, "/buckets/bucket/objects/aw==/uploads/ID1");
  // The refreshed token is used for the completion, while the parts above still carried the first
  // one.
  EXPECT_EQ(done.auth, "UpToken " + second);
  // The body lists parts by number whatever order they finished in, and the metadata key gains its
  // prefix only here, not in the caller's map.
  EXPECT_EQ(done.body,
            R"({"parts":[{"partNumber":1,"etag":"Eab"},{"partNumber":2,"etag":"Ec"}],"fname":"",)"
            R"("mimeType":"text/plain","metadata":{"x-zr-meta-a":"1"},"customVars":null})");
}

}  // namespace
}  // namespace vamu::up
