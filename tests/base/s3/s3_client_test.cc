/*
 * Checks the S3 client's signatures against the JavaScript SDK, run as a Node peer, and its
 * handling of listing replies against a small local server. Presigned URLs are compared as whole
 * strings; for a listing, the server records what arrived and the SDK signer then signs the same
 * request for comparison. Both sides must use one signing time, which is why clients under
 * comparison get the fixed SigningClock. Refusals of bad input are tested without any server.
 */
#include "base/s3/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/http/test_server.h"
#include "base/io.h"
#include "peers/node_peer.h"

namespace vamu::base::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

// 2027-01-15T08:00:00Z, the date every offline signature is made at.
constexpr int64_t kSigningSecond = 1'800'000'000;

// Static, so the clock outlives the clients, which are given only its address through Config.
FakeClock& SigningClock() {
  static FakeClock clock{std::chrono::system_clock::time_point{} + seconds(kSigningSecond)};
  return clock;
}

Config Cfg(std::string ak, std::string sk, std::string region, std::string endpoint, bool pathStyle = false,
           Clock* clock = &RealClock()) {
  Config c;
  c.accessKey = std::move(ak);
  c.secretKey = std::move(sk);
  c.region = std::move(region);
  c.endpoint = std::move(endpoint);
  c.forcePathStyle = pathStyle;
  c.clock = clock;
  return c;
}

std::unique_ptr<Client> MakeClient(Config cfg) {
  auto [c, err] = Client::New(std::move(cfg));
  EXPECT_EQ(err, nullptr) << ErrText(err);
  // The move is needed: a name from a structured binding is not moved implicitly on return, and a
  // unique_ptr cannot be copied.
  return std::move(c);
}

TEST(S3Client, PresignedUrlsMatchThePresignerByteForByte) {
  VAMU_SKIP_WITHOUT_PEERS();
  // Keys with blanks, reserved and non-ASCII bytes, doubled slashes and "." / ".." segments
  // (kept as they are).
  const std::vector<std::string> keys{"plain.txt", "dir/a b+c=d&e?f#g.txt", "ü/日本", "./x/../y", "a//b/", "~-_."};
  struct Case {
    std::string endpoint, bucket;
    bool pathStyle;
  };
  // The last two rows leave pathStyle false and still expect the bucket in the path: an IP address
  // cannot take a bucket as a subdomain, and a dotted bucket name would not match a wildcard
  // certificate.
  const Case cases[] = {
      {"http://127.0.0.1:9000", "bucket-one", true},
      {"https://s3.example.com", "bucket-one", false},
      {"https://s3.example.com:8443", "bucket-one", true},
      // The bucket goes into the path: an IP endpoint, a dotted name over https.
      {"http://127.0.0.1:9000", "bucket-one", false},
      {"https://s3.example.com", "a.b.c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = MakeClient(Cfg("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "eu-central-1",
                                      c.endpoint, c.pathStyle, &SigningClock()));
    std::vector<std::string> ours;
    for (const std::string& k : keys) {
      // 432000 seconds are five days, inside the seven days that Signature Version 4 allows.
      auto [u, err] = client->PresignGetObject(c.bucket, k, seconds(432000));
      ASSERT_EQ(err, nullptr) << ErrText(err);
      ours.push_back(u);
    }
    auto theirs = peers::RunPeer("s3_presign.js", {nlohmann::json(keys).dump()},
                                 {{"ENDPOINT", c.endpoint},
                                  {"REGION", "eu-central-1"},
                                  {"AK", "AKIDEXAMPLE"},
                                  {"SK", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                                  {"BUCKET", c.bucket},
                                  {"FORCE_PATH_STYLE", c.pathStyle ? "1" : "0"},
                                  {"EXPIRES", "432000"},
                                  {"DATE", std::to_string(kSigningSecond * 1000)}});
    EXPECT_EQ(ours, theirs);
  }
}

TEST(S3Client, PresignRefusesWhatCannotBeSigned) {
  auto client = MakeClient(Cfg("AK", "SK", "r", "http://h"));
  // Eight days are 691200 seconds, past the limit of 604800; zero seconds are refused as well.
  EXPECT_NE(client->PresignGetObject("b", "k", seconds(8 * 24 * 3600)).err, nullptr);
  EXPECT_NE(client->PresignGetObject("b", "k", seconds(0)).err, nullptr);
  // A client can be made without a region, but presigning fails, since the region is part of the
  // credential scope that is signed.
  auto noRegion = MakeClient(Cfg("AK", "SK", "", "http://h"));
  EXPECT_NE(noRegion->PresignGetObject("b", "k", seconds(60)).err, nullptr);
  EXPECT_NE(Client::New(Cfg("AK", "SK", "r", "ftp://h")).err, nullptr);
  EXPECT_NE(Client::New(Cfg("AK", "SK", "r", "http://")).err, nullptr);
}

// One listing request as the server saw it.
struct Seen {
  std::string target, host, date, sha, auth;
};

TEST(S3Client, ListingSignatureMatchesTheSdkSignerAndErrorsKeepTheServiceCode) {
  VAMU_SKIP_WITHOUT_PEERS();
  http::testing::TestServer server;
  std::mutex mu;
  std::vector<Seen> seen;
  int replies = 0;
  server.mux->HandleFunc("/", [&](http::ResponseWriter& w, http::Request& r) {
    // The lock covers both seen and replies, which the handler changes on every request.
    std::lock_guard g(mu);
    seen.push_back({r.requestURI, r.host, r.header.Get("X-Amz-Date"), r.header.Get("X-Amz-Content-Sha256"),
                    r.header.Get("Authorization")});
    // The first request gets a page with one object, later ones a 403. The order of the two
    // listings below therefore matters.
    if (replies++ == 0) {
      w.WriteString(
          "<?xml version=\"1.0\"?><ListBucketResult><Name>bucket-one</Name><IsTruncated>true</IsTruncated>"
          "<Contents><Key>p/a &amp; b</Key><Size>5</Size><LastModified>2026-01-02T03:04:05.000Z</LastModified>"
          "<ETag>\"x\"</ETag></Contents></ListBucketResult>");
      return;
    }
    w.header().Set("X-Amz-Request-Id", "REQ-HEADER");
    w.WriteHeader(403);
    w.WriteString("<Error><Code>AccessDenied</Code><Message>Access Denied</Message><RequestId>REQ1</RequestId></Error>");
  });
  auto client = MakeClient(Cfg("AK", "SECRET-KEY", "us-east-1", server.base, true, &SigningClock()));
  auto [page, err] = client->ListObjects(Context(), {"bucket-one", "p/", "m k/ü", 1000});
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_TRUE(page.isTruncated);
  ASSERT_EQ(page.contents.size(), 1u);
  // The &amp; of the XML is resolved. The reply names no encoding type, so the key is not
  // URL-decoded, although the request asked for that.
  EXPECT_EQ(page.contents[0].key, "p/a & b");
  EXPECT_EQ(page.contents[0].size, 5);
  EXPECT_EQ(page.contents[0].lastModified.Unix(), 1767323045);

  auto [none, denied] = client->ListObjects(Context(), {"bucket-one", "", "", 1000});
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(ErrorCodeOf(denied), "AccessDenied");
  ASSERT_NE(As<HttpCoder>(denied), nullptr);
  EXPECT_EQ(As<HttpCoder>(denied)->HttpCode(), 403);
  // The body says REQ1 and the header REQ-HEADER, so this shows that the id from the body reaches
  // the error text.
  EXPECT_THAT(ErrText(denied), HasSubstr("REQ1"));
  EXPECT_THAT(ErrText(denied), Not(HasSubstr("SECRET")));

  ASSERT_EQ(seen.size(), 2u);
  const Seen& s = seen[0];
  // The parameters go out sorted by name, as the signature needs them. The blank of the marker is
  // %20, the slash %2F, and ü its two UTF-8 bytes, %C3%BC.
  EXPECT_EQ(s.target, "/bucket-one?encoding-type=url&marker=m%20k%2F%C3%BC&max-keys=1000&prefix=p%2F");
  // Host, date and content hash are taken from the request as received, so the SDK signs the very
  // values that were sent. Path and query are written out here by hand, the query not yet encoded.
  nlohmann::json req{{"method", "GET"},
                     {"host", s.host},
                     {"path", "/bucket-one"},
                     {"query", {{"encoding-type", "url"}, {"marker", "m k/ü"}, {"max-keys", "1000"}, {"prefix", "p/"}}},
                     {"headers", {{"host", s.host}, {"x-amz-date", s.date}, {"x-amz-content-sha256", s.sha}}},
                     {"region", "us-east-1"},
                     {"ak", "AK"},
                     {"sk", "SECRET-KEY"},
                     {"date", kSigningSecond * 1000}};
  auto theirs = peers::RunPeer("s3_sign_request.js", {req.dump()});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(s.auth, theirs[0]);
}

}  // namespace
}  // namespace vamu::base::s3
