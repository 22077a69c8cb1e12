/*
 * Checks the OSS bucket client against a fake server running beside the test and against the
 * ali-oss library run as a Node peer. The peer first confirms that the fake server behaves as a
 * real client expects, and then supplies signed URLs to compare with ours. The fake server records
 * the target of every request, so tests can check the exact encoding on the wire as well as the
 * parsed results. Tests that need the peer begin with VAMU_SKIP_WITHOUT_PEERS; the others use the
 * fake server alone.
 */
#include "base/oss/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "peers/fake_oss.h"
#include "peers/node_peer.h"

namespace vamu::base::oss {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

// In seconds, as the fake clock takes it; the peer scripts get it multiplied by 1000, in
// milliseconds.
constexpr int64_t kSigningSecond = 1'800'000'000;

// A null clock leaves the default of Options in place. A clock that is given is passed on as a
// bare pointer, so the caller must keep it alive as long as the bucket signs with it.
Bucket MakeBucket(const std::string& endpoint, const std::string& name, const std::string& sk = "SECRET",
                  Clock* clock = nullptr) {
  Options opts;
  if (clock) opts.clock = clock;
  auto [c, err] = Client::New(endpoint, "AKID", sk, opts);
  EXPECT_EQ(err, nullptr) << ErrText(err);
  return c->GetBucket(name);
}

// An HTTP error status is no failure here: the body is returned and the caller may look at status.
// Without a response the result is empty and status is left untouched.
std::string Fetch(const std::string& u, int* status = nullptr) {
  auto [resp, err] = http::Client().Get(Context(), u);
  EXPECT_EQ(err, nullptr) << ErrText(err);
  if (!resp) return "";
  if (status) *status = resp->statusCode;
  return ReadAll(*resp->body).value;
}

// Every key below prefix, page by page of maxKeys.
std::vector<std::string> ListAll(const Bucket& b, const std::string& prefix, int maxKeys) {
  std::vector<std::string> keys;
  std::string marker;
  // The cap of ten pages turns a marker that does not advance into a test failure instead of an
  // endless loop. An error also ends the listing, with the keys gathered so far.
  for (int pages = 0; pages < 10; ++pages) {
    auto [page, err] = b.ListObjects(Context(), {marker, prefix, maxKeys});
    EXPECT_EQ(err, nullptr) << ErrText(err);
    for (const auto& o : page.contents) keys.push_back(o.key);
    if (err || !page.isTruncated) return keys;
    marker = page.nextMarker;
  }
  ADD_FAILURE() << "the listing does not end";
  return keys;
}

TEST(FakeOss, AliOssClientAgreesWithIt) {
  VAMU_SKIP_WITHOUT_PEERS();
  peers::FakeOss oss("AKID", "SECRET");
  oss.AddBucket("bkt");
  // The first page of two keys ends on a key with a blank and a plus sign.
  for (const char* k : {"p/1", "p/2 +x", "p/3", "q/1"}) oss.Put("bkt", k, std::string("body of ") + k);
  nlohmann::json args{{"port", oss.port()}, {"bucket", "bkt"},    {"ak", "AKID"},       {"sk", "SECRET"},
                      {"prefix", "p/"},     {"getKey", "p/2 +x"}, {"signKey", "p/1"}};
  auto lines = peers::RunPeer("oss_check.js", {args.dump()});
  ASSERT_EQ(lines.size(), 1u);
  auto seen = nlohmann::json::parse(lines[0]);
  // The prefix p/ keeps q/1 out, so three keys make one full page of two and a last page of one.
  EXPECT_EQ(seen["pages"][0]["keys"], nlohmann::json({"p/1", "p/2 +x"}));
  EXPECT_EQ(seen["pages"][0]["next"], "p/2 +x");
  EXPECT_EQ(seen["pages"][0]["truncated"], true);
  EXPECT_EQ(seen["pages"][1]["keys"], nlohmann::json({"p/3"}));
  EXPECT_EQ(seen["pages"][1]["truncated"], false);
  // These are the keys as they stand in the reply before decoding: a blank is "+", a real plus
  // sign is %2B and a slash is %2F.
  EXPECT_EQ(seen["encoded"], nlohmann::json({"p%2F1", "p%2F2+%2Bx", "p%2F3"}));
  EXPECT_EQ(seen["get"], "body of p/2 +x");
  // ali-oss sends the blank of that marker as "%20", as our client does.
  EXPECT_THAT(oss.targets(), ::testing::Contains(HasSubstr("&marker=p%2F2%20%2Bx&")));
  EXPECT_EQ(seen["signed"]["status"], 200);
  EXPECT_EQ(seen["signed"]["body"], "body of p/1");
  EXPECT_EQ(seen["wrongSecret"], "SignatureDoesNotMatch");
}

TEST(OssClient, SignedUrlsMatchAliOss) {
  VAMU_SKIP_WITHOUT_PEERS();
  // The time is frozen because the expiry in a signed URL is counted from now; both sides must
  // start from the same second to produce equal text.
  FakeClock clock{std::chrono::system_clock::time_point{} + seconds(kSigningSecond)};
  const std::vector<std::string> keys{"plain", "a b/c+d=e&f.txt", "./x/../y", "ü/日本", "a//b"};
  // Signed for an IP endpoint (bucket in the path); ali-oss signs for localhost.
  Bucket b = MakeBucket("http://127.0.0.1:9000", "bkt", "SECRET", &clock);
  std::vector<std::string> ours;
  for (const auto& k : keys) {
    auto [u, err] = b.SignURL(k, "GET", seconds(432000));
    ASSERT_EQ(err, nullptr);
    ours.push_back(u);
  }
  auto theirs = peers::RunPeer("oss_sign.js", {nlohmann::json(keys).dump()},
                               {{"PORT", "9000"}, {"BUCKET", "bkt"}, {"AK", "AKID"}, {"SK", "SECRET"},
                                {"EXPIRES", "432000"}, {"NOW", std::to_string(kSigningSecond * 1000)}});
  // Only the host is swapped, so path, expiry and signature are still compared in full. This works
  // because the signature does not cover the host.
  for (auto& u : theirs) u.replace(u.find("localhost"), 9, "127.0.0.1");
  EXPECT_EQ(ours, theirs);
  // A host name endpoint puts the bucket in the host.
  Bucket hosted = MakeBucket("https://oss.example.com", "bkt", "SECRET", &clock);
  EXPECT_THAT(hosted.SignURL("k", "GET", seconds(60)).value, HasSubstr("https://bkt.oss.example.com/k?"));
}

TEST(OssClient, ListsPagesAndFetchesSignedUrlsFromTheFakeServer) {
  peers::FakeOss oss("AKID", "SECRET");
  oss.AddBucket("bkt");
  for (int i = 0; i < 5; ++i) oss.Put("bkt", "p/" + std::to_string(i), "v" + std::to_string(i));
  oss.Put("bkt", "p/./dot/../x", "dots");
  oss.Put("bkt", "z", "outside");
  Bucket b = MakeBucket(oss.endpoint(), "bkt");
  // Six keys at two a page take three requests. The dotted key comes first because "." sorts
  // before "0" in byte order.
  EXPECT_THAT(ListAll(b, "p/", 2), ElementsAre("p/./dot/../x", "p/0", "p/1", "p/2", "p/3", "p/4"));
  // Both marker and prefix go out, also when empty.
  auto [all, err] = b.ListObjects(Context(), {});
  ASSERT_EQ(err, nullptr);
  // Five numbered keys, the dotted one and z; with no prefix nothing is left out.
  EXPECT_EQ(all.contents.size(), 7u);
  EXPECT_EQ(oss.targets().back(), "/bkt/?encoding-type=url&marker=&max-keys=1000&prefix=");

  // The dotted key is fetched as it is, not as a cleaned path.
  auto [u, signErr] = b.SignURL("p/./dot/../x", "GET", seconds(600));
  ASSERT_EQ(signErr, nullptr);
  EXPECT_EQ(Fetch(u), "dots");
  // Those 18 characters are the whole path up to and including the question mark, so a target with
  // the dot segments resolved would differ.
  EXPECT_EQ(oss.targets().back().substr(0, 18), "/bkt/p/./dot/../x?");
}

// The service reads a "+" of the query as a plus sign, so a blank of the marker or the prefix goes
// out as "%20": the page after one that ends on "a b" starts after "a b", not after "a+b".
TEST(OssClient, BlanksOfMarkerAndPrefixGoOutAsPercent20) {
  peers::FakeOss oss("AKID", "SECRET");
  oss.AddBucket("bkt");
  for (const char* k : {"a a", "a b", "a c", "a+b", "a+c", "b"}) oss.Put("bkt", k, "x");
  Bucket b = MakeBucket(oss.endpoint(), "bkt");
  struct Case {
    std::string prefix;
    std::vector<std::string> keys, queries;
  };
  // The queries are the requests expected in order. With no prefix, six keys at two a page need
  // three: the first page ends on "a b", the second on "a+b", and each becomes the next marker. A
  // blank sorts before a plus sign.
  const Case cases[] = {
      {"", {"a a", "a b", "a c", "a+b", "a+c", "b"}, {"marker=&max-keys=2&prefix=", "marker=a%20b&max-keys=2&prefix=",
                                                      "marker=a%2Bb&max-keys=2&prefix="}},
      {"a ", {"a a", "a b", "a c"}, {"marker=&max-keys=2&prefix=a%20", "marker=a%20b&max-keys=2&prefix=a%20"}},
      {"a+", {"a+b", "a+c"}, {"marker=&max-keys=2&prefix=a%2B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The server's record grows through all cases, so the targets already there are counted first
    // and cut off after the listing.
    const size_t before = oss.targets().size();
    EXPECT_EQ(ListAll(b, c.prefix, 2), c.keys);
    std::vector<std::string> targets = oss.targets();
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> want;
    for (const std::string& q : c.queries) want.push_back("/bkt/?encoding-type=url&" + q);
    EXPECT_EQ(targets, want);
  }
}

TEST(OssClient, ServiceErrorsCarryStatusCodeMessageAndRequestId) {
  peers::FakeOss oss("AKID", "SECRET");
  oss.AddBucket("bkt");
  struct Case {
    std::function<void()> arrange;
    std::string bucket, secret;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {[] {}, "bkt", "WRONG-SECRET", 403, "SignatureDoesNotMatch"},
      {[&] { oss.FailNext(1, 503, "ServiceUnavailable"); }, "bkt", "SECRET", 503, "ServiceUnavailable"},
      {[] {}, "missing", "SECRET", 404, "NoSuchBucket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Arranged right before the request, since FailNext(1, ...) applies to the next request the
    // server gets.
    c.arrange();
    auto [page, err] = MakeBucket(oss.endpoint(), c.bucket, c.secret).ListObjects(Context(), {});
    const auto* se = As<ServiceError>(err);
    ASSERT_NE(se, nullptr) << ErrText(err);
    EXPECT_EQ(se->statusCode(), c.status);
    EXPECT_EQ(se->code(), c.code);
    EXPECT_FALSE(se->message().empty());
    EXPECT_THAT(se->requestId(), HasSubstr("FAKE-"));
    EXPECT_THAT(ErrText(err), HasSubstr("StatusCode=" + std::to_string(c.status)));
    EXPECT_THAT(ErrText(err), HasSubstr("RequestId=" + se->requestId()));
    // Both secrets used contain this word, so it catches either of them leaking into the error
    // text.
    EXPECT_THAT(ErrText(err), Not(HasSubstr("SECRET")));
  }
  // An empty access key and a scheme other than http or https are refused when the client is made,
  // before any request.
  EXPECT_NE(Client::New("http://h", "", "s").err, nullptr);
  EXPECT_NE(Client::New("ftp://h", "a", "s").err, nullptr);
}

}  // namespace
}  // namespace vamu::base::oss
