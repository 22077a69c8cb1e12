// Scripted faults of the stand-in and its request log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "standin_calls.h"

namespace vamu::standin_test {
namespace {

class FaultsTest : public StandinSuite {
 protected:
  // Runs once, before the first test. The extra up listener is what makes ports().up[1] exist, and
  // the 1000-byte object is longer than the later cuts at 10 and 100 bytes.
  static void SetUpTestSuite() {
    StartStandin([](const std::string& dir) {
      return testing::StandinConfig(dir, R"("extra_up_listeners":1,"objects":[{"bucket":"bucket","key":"big","data":")" +
                                             std::string(1000, 'z') + R"("}])");
    });
  }
  // The token's scope names one bucket and key, so the header must be made with the same key as
  // the request's path.
  static std::map<std::string, std::string> Auth(const std::string& key) {
    return {{"Authorization", "UpToken " + TokenFor("bucket:" + key)}};
  }
  // A POST to this address starts a multipart upload. With a slash and the upload id appended it
  // completes that upload; with a further slash and a part number it takes a part.
  static std::string Mp(const std::string& key, const std::string& up = "") {
    return (up.empty() ? S().ports().up[0] : up) + "/buckets/bucket/objects/" + base::UrlsafeBase64(key) + "/uploads";
  }
  // An empty up means the first listener. The tests set fresh where the reply is reset or stalled.
  static Answer Put(const std::string& key, const std::string& data, const std::string& up = "", bool fresh = false) {
    return Call("POST", (up.empty() ? S().ports().up[0] : up) + "/put/" + std::to_string(data.size()) + "/key/" +
                            base::UrlsafeBase64(key),
                Auth(key), data, fresh);
  }
};

TEST_F(FaultsTest, NextRequestsOfARouteAnswerAStatus) {
  // The rule matches part uploads only, so the POST that starts the upload does not spend it. The
  // first two PUTs use up the count of 2 and the third goes through.
  ASSERT_TRUE(S().AddFault(R"({"route":"part","count":2,"status":503})"));
  auto init = Call("POST", Mp("p"), Auth("p"));
  ASSERT_EQ(init.status, 200) << "other routes are untouched";
  std::string url = Mp("p") + "/" + init.Str("uploadId") + "/1";
  EXPECT_EQ(Call("PUT", url, Auth("p"), "x").status, 503);
  EXPECT_EQ(Call("PUT", url, Auth("p"), "x").status, 503);
  EXPECT_EQ(Call("PUT", url, Auth("p"), "x").status, 200);

  // A rule for one listener leaves the others alone.
  ASSERT_TRUE(S().AddFault(R"({"route":"put","listener":"up1","status":599,"error":"broken host"})"));
  const std::string up1 = S().ports().up.at(1);
  // This request goes to the first listener and leaves the rule unspent. With no count given, one
  // request to up1 spends it: the next Put gets 599 and the one after that 200.
  EXPECT_EQ(Put("l", "x", S().ports().up[0]).status, 200);
  auto bad = Put("l", "x", up1);
  EXPECT_EQ(bad.status, 599);
  EXPECT_EQ(bad.Str("error"), "broken host");
  EXPECT_EQ(Put("l", "x", up1).status, 200);

  // A rule met by chance answers some requests and lets the others through unspent.
  ASSERT_TRUE(S().AddFault(R"({"route":"put","percent":50,"count":1000,"status":503})"));
  // With 200 requests at 50 percent, about 100 should fail, with a standard deviation near 7. The
  // bounds of 40 and 160 lie more than eight deviations away, so chance alone will hardly break
  // the test. The count of 1000 cannot run out within the loop.
  int failed = 0;
  for (int i = 0; i < 200; ++i) failed += Put("chance", "x").status == 503;
  // Roughly 900 uses of the rule are left here, and they would hit the uploads of later tests.
  S().ClearFaults();
  EXPECT_GT(failed, 40);
  EXPECT_LT(failed, 160);

  EXPECT_FALSE(S().AddFault(R"({"route":"put","status":503,"percent":101})"));
  EXPECT_FALSE(S().AddFault(R"({"route":"put"})")) << "a rule that does nothing";
  EXPECT_FALSE(S().AddFault(R"({"route":"put","status":503,"count":0})"));
}

TEST_F(FaultsTest, ResetsBeforeAndAfterTheWork) {
  ASSERT_TRUE(S().AddFault(R"({"route":"put","reset":true})"));
  // Status 0 with an error text is how a request without any reply shows up.
  auto a = Put("r1", "data", "", true);
  EXPECT_EQ(a.status, 0);
  EXPECT_FALSE(a.error.empty());
  // Object gives an optional, so this checks that nothing was stored, not that the data is empty.
  EXPECT_FALSE(S().Object("bucket", "r1"));

  // After the work: the object is stored though the client saw the connection fail.
  ASSERT_TRUE(S().AddFault(R"({"route":"put","reset":true,"after":true})"));
  EXPECT_EQ(Put("r2", "data", "", true).status, 0);
  EXPECT_EQ(S().Object("bucket", "r2"), "data");
}

TEST_F(FaultsTest, CompletionAnswersAfterStoring) {
  // A completion stored and answered 614: a retry then finds the upload gone (612).
  auto init = Call("POST", Mp("c"), Auth("c"));
  std::string url = Mp("c") + "/" + init.Str("uploadId");
  std::string etag = Call("PUT", url + "/1", Auth("c"), "abc").Str("etag");
  std::string body = R"({"parts":[{"partNumber":1,"etag":")" + etag + R"("}],"metadata":{},"customVars":null})";
  // Both rules match the same route and are spent in the order of the array. The 579 must come
  // first and before the work, so that the upload is still there for the second POST to complete.
  ASSERT_TRUE(S().AddFault(R"([{"route":"complete","status":579,"count":1},)"
                           R"({"route":"complete","status":614,"after":true}])"));
  EXPECT_EQ(Call("POST", url, Auth("c"), body).status, 579);
  EXPECT_FALSE(S().Object("bucket", "c")) << "answered before the work";
  EXPECT_EQ(Call("POST", url, Auth("c"), body).status, 614);
  EXPECT_EQ(S().Object("bucket", "c"), "abc");
  EXPECT_EQ(Call("POST", url, Auth("c"), body).status, 612);
}

TEST_F(FaultsTest, WrongDigestsInPartReplies) {
  auto init = Call("POST", Mp("w"), Auth("w"));
  std::string url = Mp("w") + "/" + init.Str("uploadId") + "/1";
  // A reply taken before any rule is added serves as the reference: the same bytes sent to the
  // same part must give this etag again.
  auto good = Call("PUT", url, Auth("w"), "bytes");
  // Each request spends one rule, so the next reply has only its md5 wrong and the one after it
  // only its etag. A third is correct in md5 again.
  ASSERT_TRUE(S().AddFault(R"([{"route":"part","wrong_md5":true},{"route":"part","wrong_etag":true}])"));
  auto m = Call("PUT", url, Auth("w"), "bytes");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.Str("md5"), Md5Hex("bytes"));
  EXPECT_EQ(m.Str("etag"), good.Str("etag"));
  auto e = Call("PUT", url, Auth("w"), "bytes");
  EXPECT_EQ(e.Str("md5"), Md5Hex("bytes"));
  EXPECT_NE(e.Str("etag"), good.Str("etag"));
  EXPECT_EQ(Call("PUT", url, Auth("w"), "bytes").Str("md5"), Md5Hex("bytes"));
}

TEST_F(FaultsTest, CutBodiesDelaysAndTheRequestLog) {
  std::string base = S().ports().io + "/bucket/big";
  // The signature covers the URL up to and including the deadline, so e must be in place before
  // Hmac runs and the token is appended last.
  std::string u = base + "?e=" + std::to_string(Now() + 60);
  u += "&token=ak:" + base::Base64Encode(Hmac("sk", u), base::B64::kUrlRaw);
  ASSERT_TRUE(S().AddFault(R"({"route":"io","cut_body":100})"));
  auto cut = Call("GET", u);
  // The status line and headers arrive before the cut, so the failure shows in the error and not
  // in the status.
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.error.empty()) << "the body ends early";
  EXPECT_LE(cut.body.size(), 100u);
  EXPECT_EQ(Call("GET", u).body, std::string(1000, 'z'));

  ASSERT_TRUE(S().AddFault(R"({"route":"stat","delay_ms":50})"));
  std::string entry = "/stat/" + base::UrlsafeBase64("bucket:big");
  EXPECT_EQ(Signed("GET", S().ports().rs, entry).status, 200);

  std::string log = S().Log();
  // The search text depends on the order of the log's members and stops at "?e=", since the
  // deadline differs from run to run.
  EXPECT_NE(log.find(R"("route":"io","method":"GET","target":"/bucket/big?e=)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("fault":"cut body")"), std::string::npos);
  EXPECT_NE(log.find(R"("route":"stat","method":"GET","target":")" + entry + R"(","status":200,"fault":"delay")"),
            std::string::npos);
  EXPECT_NE(log.find("token=xxxxx"), std::string::npos);
  // Adding 9 skips "token=" (6 characters) and "ak:" (3), which leaves only the signature to
  // search for.
  EXPECT_EQ(log.find(u.substr(u.find("token=") + 9)), std::string::npos) << "no signature in the log";
}

TEST_F(FaultsTest, StallsGoSilentAndGoOnOrHang) {
  using Clock = std::chrono::steady_clock;
  std::string base = S().ports().io + "/bucket/big";
  std::string u = base + "?e=" + std::to_string(Now() + 60);
  u += "&token=ak:" + base::Base64Encode(Hmac("sk", u), base::B64::kUrlRaw);
  // In the body: the first 100 bytes, a pause, then the rest. A rule for another path is passed
  // over.
  ASSERT_TRUE(S().AddFault(R"([{"route":"io","path":"/bucket/other","status":503},)"
                           R"({"route":"io","path":"/bucket/big","cut_body":100,"stall_ms":400}])"));
  auto t0 = Clock::now();
  auto whole = Call("GET", u);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(whole.status, 200);
  // With stall_ms set, cut_body marks where the pause falls and the rest of the body still
  // follows, so no error is expected.
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.body, std::string(1000, 'z'));

  // Before the headers, once the upload is stored.
  ASSERT_TRUE(S().AddFault(R"({"route":"put","stall_ms":400})"));
  t0 = Clock::now();
  EXPECT_EQ(Put("s1", "stalled", "", true).status, 200);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(S().Object("bucket", "s1"), "stalled");

  // A hang holds the reply until the client gives up; the request after it is served.
  ASSERT_TRUE(S().AddFault(R"({"route":"io","cut_body":10,"hang":true})"));
  // This client has its own short timeout, which is what ends the hang.
  base::http::Client impatient;
  impatient.transport = base::http::NewClientTransport({});
  impatient.timeout = std::chrono::seconds(3);  // room for a loaded machine to deliver the headers
  auto [resp, err] = impatient.Get(base::Context(), u);
  // Get succeeds because the headers were sent; the timeout surfaces only while the body is read,
  // after exactly 10 bytes.
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  auto part = base::ReadAll(*resp->body);
  EXPECT_NE(part.err, nullptr);
  EXPECT_EQ(part.value, std::string(10, 'z'));
  EXPECT_EQ(Call("GET", u).body, std::string(1000, 'z'));

  EXPECT_FALSE(S().AddFault(R"({"route":"io","stall_ms":-1})"));
  // The hung request is logged when the stand-in sees its client gone, which may come after the
  // request that follows it.
  const char* const wanted[] = {R"("fault":"stall in body")", R"("fault":"stall")", R"("fault":"hang in body")"};
  std::string log;
  // Polls every 20 ms for up to 10 s and stops as soon as all three texts are there.
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    log = S().Log();
    // The closing quote in "stall" keeps that text from matching the "stall in body" entry.
    if (std::all_of(std::begin(wanted), std::end(wanted), [&](const char* w) { return log.find(w) != std::string::npos; }))
      break;
  }
  for (const char* what : wanted) EXPECT_NE(log.find(what), std::string::npos) << what << "\n" << log;
}

}  // namespace
}  // namespace vamu::standin_test
