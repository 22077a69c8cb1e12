// The stand-in's management services, called with hand-made signed requests.
#include <gtest/gtest.h>

#include <fstream>

#include "standin_calls.h"

namespace vamu::standin_test {
namespace {

class ManagementTest : public StandinSuite {
 protected:
  static void SetUpTestSuite() {
    StartStandin([](const std::string& dir) {
      std::ofstream(dir + "/src.bin", std::ios::binary) << "from a file";
      // The bucket "theirs" is marked not private, so its object can be read without a token, and
      // "gone" is listed as deleted without being an object.
      return R"({"storage_dir":")" + dir + R"(/store","accounts":[{"access_key":"ak","secret_key":"sk","uid":1},{"access_key":"other","secret_key":"os","uid":2}],)"
                 R"("buckets":[{"name":"bucket","owner":"ak","region":"z0","itbl":1234},)"
                 R"({"name":"theirs","owner":"other","region":"z1","itbl":99,"private":false}],)"
                 R"("objects":[{"bucket":"bucket","key":"hello","data":"hello"},{"bucket":"bucket","key":"a/b.txt","data":"ab"},)"
                 R"({"bucket":"bucket","key":"x y","data":""},{"bucket":"theirs","key":"pub","data":"open"},)"
                 R"({"bucket":"bucket","key":"f","file":")" + dir + R"(/src.bin"}],)"
                 R"("deleted":[{"bucket":"bucket","key":"gone"}]})";
    });
  }
};

TEST_F(ManagementTest, ConfigurationIsCheckedAtStart) {
  EXPECT_EQ(S().Object("bucket", "f"), "from a file");
  const std::string acct = R"("accounts":[{"access_key":"ak","secret_key":"sk"}])";
  const std::string store = R"({"storage_dir":")" + dir_ + R"(/bad",)";
  // The first four configurations take a valid base and break one thing each: an unknown member, a
  // slash in a bucket name, an owner without an account, and an object file that does not exist.
  // The last has no accounts at all.
  for (const std::string& bad : {
           store + acct + R"(,"bogus":1})",
           store + acct + R"(,"buckets":[{"name":"a/b","owner":"ak"}]})",
           store + acct + R"(,"buckets":[{"name":"b","owner":"nobody"}]})",
           store + acct + R"(,"buckets":[{"name":"b","owner":"ak"}],"objects":[{"bucket":"b","key":"k","file":"/nonexistent"}]})",
           std::string(R"({"accounts":[]})"),
       }) {
    auto sp = testing::StandinProcess::Start(bad);
    EXPECT_NE(sp.err, nullptr) << bad;
  }
}

TEST_F(ManagementTest, SignatureIsCheckedOverPathQueryAndFormBody) {
  const std::string rs = S().ports().rs, rsf = S().ports().rsf, uc = S().ports().uc;
  // Signatures computed with Python's hmac: the check is pinned to them, not to our own signer.
  EXPECT_EQ(Call("POST", uc + "/bucket/bucket", {{"Authorization", "Wrex ak:6i-wAYcczxo3YXxuT__gDOD3rEw="}}).status, 200);
  EXPECT_EQ(Call("POST", rsf + "/list?bucket=bucket&limit=2",
                 {{"Authorization", "Wrex ak:UCbRiSzp8xmXuZeGr85PImAHExo="},
                  {"Content-Type", "application/x-www-form-urlencoded"}}, "").status, 200);
  // The path's last segment is "bucket:hello" in Base64. With this exact content type the body
  // "op=1" is part of the signed text, after the path and a line feed.
  EXPECT_EQ(Call("POST", rs + "/stat/YnVja2V0OmhlbGxv",
                 {{"Authorization", "Wrex ak:906xJpXp-TDFbX10RykHXw3NUYE="},
                  {"Content-Type", "application/x-www-form-urlencoded"}}, "op=1").status, 200);

  // Every case is sent to the same stat path, so only the header, content type and body decide the
  // result. The signature of another path differs in its last letter alone: it is for
  // "bucket:hellp".
  struct Case {
    const char* name;
    std::string auth;
    std::string contentType;
    std::string body;
    int want;
  } cases[] = {
      {"signed without the form body", Wrex("ak", "sk", "/stat/YnVja2V0OmhlbGxv\n"),
       "application/x-www-form-urlencoded", "op=1", 401},
      {"a form type with a charset is signed without its body", Wrex("ak", "sk", "/stat/YnVja2V0OmhlbGxv\n"),
       "application/x-www-form-urlencoded; charset=utf-8", "op=1", 200},
      {"other body types are not signed", Wrex("ak", "sk", "/stat/YnVja2V0OmhlbGxv\n"), "application/json", "{}", 200},
      {"wrong secret", Wrex("ak", "sx", "/stat/YnVja2V0OmhlbGxv\n"), "", "", 401},
      {"unknown access key", Wrex("nobody", "sk", "/stat/YnVja2V0OmhlbGxv\n"), "", "", 401},
      {"signature of another path", Wrex("ak", "sk", "/stat/YnVja2V0OmhlbGxw\n"), "", "", 401},
      {"no line feed", Wrex("ak", "sk", "/stat/YnVja2V0OmhlbGxv"), "", "", 401},
      {"unpadded signature", Wrex("ak", "sk", "/stat/YnVja2V0OmhlbGxv\n").substr(0, 32), "", "", 401},
      {"admin scheme", "WrexAdmin su:" + Wrex("ak", "sk", "/stat/YnVja2V0OmhlbGxv\n").substr(5), "", "", 401},
      {"no header", "", "", "", 401},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    // An empty string in the table means that the header is not sent, which differs from sending
    // it empty.
    if (!c.auth.empty()) h["Authorization"] = c.auth;
    if (!c.contentType.empty()) h["Content-Type"] = c.contentType;
    auto a = Call("POST", rs + "/stat/YnVja2V0OmhlbGxv", h, c.body);
    EXPECT_EQ(a.status, c.want) << c.name << ": " << a.body;
  }
  // The path is signed as sent, escapes included: a signature over the decoded path fails.
  EXPECT_NE(Call("POST", rs + "/stat/a%20b", {{"Authorization", Wrex("ak", "sk", "/stat/a%20b\n")}}).status, 401);
  // The request before this one only has to pass the signature check, so any status but 401 will
  // do there; here the blank in the signed text must cause the 401.
  EXPECT_EQ(Call("POST", rs + "/stat/a%20b", {{"Authorization", Wrex("ak", "sk", "/stat/a b\n")}}).status, 401);
  // The raw query is signed as sent: the same pairs in another order fail.
  auto a = Call("POST", rsf + "/list?limit=2&bucket=bucket", {{"Authorization", "Wrex ak:UCbRiSzp8xmXuZeGr85PImAHExo="}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.Str("error"), "bad token");
}

TEST_F(ManagementTest, BucketRecordRegionsAndDomains) {
  const std::string uc = S().ports().uc;
  auto rec = Signed("POST", uc, "/bucket/bucket");
  ASSERT_EQ(rec.status, 200) << rec.body;
  auto v = base::json::Parse(rec.body).value;
  EXPECT_EQ(v.Find("tbl")->s, "bucket");
  EXPECT_TRUE(v.Find("itbl")->isNumber());
  // Searching the raw text pins the exact digits, which the check for a number above does not.
  EXPECT_NE(rec.body.find("\"itbl\":1234,"), std::string::npos);
  EXPECT_EQ(v.Find("region")->s, "z0");
  // Unknown buckets and other accounts' buckets are both "no such bucket".
  EXPECT_EQ(Signed("POST", uc, "/bucket/nothere").status, 631);
  EXPECT_EQ(Signed("POST", uc, "/bucket/theirs").status, 631);
  // Signed with the owner's keys, the bucket that was just reported as missing is found.
  EXPECT_EQ(Signed("POST", uc, "/bucket/theirs", "", "os", "other").status, 200);

  auto reg = Signed("GET", uc, "/v4/query?ak=ak&bucket=bucket");
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto regv = base::json::Parse(reg.body).value;
  auto hosts = regv.Find("hosts");
  // The list is checked with ASSERT because the lines below index its first element.
  ASSERT_TRUE(hosts && hosts->items.size() == 1);
  EXPECT_EQ(hosts->items[0].Find("rsf")->Find("domains")->items[0].s, S().ports().rsf);
  EXPECT_EQ(hosts->items[0].Find("up")->Find("domains")->items[0].s, S().ports().up[0]);
  // The access key in the query is not the one that signs the request, which gives 400 and not the
  // 631 of an unknown bucket.
  EXPECT_EQ(Signed("GET", uc, "/v4/query?ak=other&bucket=bucket").status, 400);
  EXPECT_EQ(Signed("GET", uc, "/v4/query?ak=ak&bucket=nothere").status, 631);

  auto dom = Signed("GET", uc, "/v3/domains?tbl=bucket");
  ASSERT_EQ(dom.status, 200) << dom.body;
  auto d = base::json::Parse(dom.body).value;
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].Find("domain")->s, S().ports().io.substr(7) + "/bucket");
}

TEST_F(ManagementTest, StatTakesBothEntryEncodings) {
  const std::string rs = S().ports().rs;
  // The fsize column is compared only for status 200, so its 0 in the refused rows means nothing.
  // In the last row the escape breaks off after one digit, which makes the entry malformed.
  struct Case {
    std::string entry;
    int want;
    int64_t fsize;
  } cases[] = {
      {base::UrlsafeBase64("bucket:a/b.txt"), 200, 2},
      {"!bucket:a!b.txt", 200, 2},  // the escaped form: "/" as "!", "!" in front
      {"!bucket:x'20y", 200, 0},     // a blank as "'20"
      {base::UrlsafeBase64("bucket:missing"), 612, 0},
      {base::UrlsafeBase64("nothere:hello"), 631, 0},
      {"!bucket:x'2", 400, 0},
  };
  for (const auto& c : cases) {
    auto a = Signed("GET", rs, "/stat/" + c.entry);
    EXPECT_EQ(a.status, c.want) << c.entry << ": " << a.body;
    if (a.status == 200) {
      auto v = base::json::Parse(a.body).value;
      EXPECT_EQ(v.Find("fsize")->i, c.fsize) << c.entry;
      // The empty object "x y" passes here too: a size of 0 still comes with a hash.
      EXPECT_FALSE(v.Find("hash")->s.empty());
    }
  }
  EXPECT_EQ(Signed("POST", rs, "/stat/" + base::UrlsafeBase64("bucket:hello")).Str("md5"), Md5Hex("hello"));
}

TEST_F(ManagementTest, ListingPagesWithMarkersPrefixAndLimit) {
  const std::string rsf = S().ports().rsf;
  // The keys are stored out of order to show that the listing sorts them. "lisu" sorts right after
  // the "list/" keys and must be kept out by the prefix.
  for (const char* k : {"list/c", "list/a", "list/b", "list/d", "lisu"}) ASSERT_TRUE(S().PutObject("bucket", k, k));
  std::vector<std::string> keys;
  std::string marker;
  int pages = 0;
  for (;;) {
    // The first request has no marker; each later one passes on the marker of the page before it.
    std::string q = "/list?bucket=bucket&limit=2" + (marker.empty() ? "" : "&marker=" + marker) + "&prefix=list%2F";
    auto a = Signed("POST", rsf, q);
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = base::json::Parse(a.body).value;
    for (const auto& it : v.Find("items")->items) keys.push_back(it.Find("key")->s);
    marker = v.Find("marker")->s;
    ++pages;
    if (marker.empty()) break;
    // Stops the loop if the marker never becomes empty.
    ASSERT_LT(pages, 5);
  }
  // Page one holds a and b with a marker, page two c and d without one, so the loop ends after two
  // requests.
  EXPECT_EQ(keys, (std::vector<std::string>{"list/a", "list/b", "list/c", "list/d"}));
  EXPECT_EQ(pages, 2);  // the last full page carries an empty marker: no empty page after it

  // The marker is the record {"c":0,"k":last key} in URL-safe Base64.
  auto a = Signed("POST", rsf, "/list?bucket=bucket&marker=" + base::UrlsafeBase64(R"({"c":0,"k":"list/c"})") +
                                   "&prefix=list%2F");
  // The items are copied here because the parsed value is a temporary that is gone after this
  // statement; a reference into it would dangle.
  auto items = base::json::Parse(a.body).value.Find("items")->items;
  // The listing resumes after the marker's key, so "list/c" itself is not repeated.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Find("key")->s, "list/d");

  // "%21%21" decodes to "!!", which is outside the URL-safe Base64 alphabet.
  EXPECT_EQ(Signed("POST", rsf, "/list?bucket=bucket&marker=%21%21").status, 400);
  EXPECT_EQ(Signed("POST", rsf, "/list?bucket=nothere").status, 631);
  EXPECT_EQ(Signed("POST", rsf, "/list?bucket=bucket&limit=x").status, 400);
}

TEST_F(ManagementTest, PrivateDownloadsNeedAValidToken) {
  const std::string base = S().ports().io + "/bucket/a/b.txt";
  // Signs the address together with its deadline and then appends the token, so the token is not
  // part of what it signs.
  auto url = [&](const std::string& b, int64_t deadline, std::string_view sk) {
    std::string u = b + "?e=" + std::to_string(deadline);
    return u + "&token=ak:" + base::Base64Encode(Hmac(sk, u), base::B64::kUrlRaw);
  };
  auto ok = Call("GET", url(base, Now() + 600, "sk"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ab");
  // The signature is right here, but the deadline passed 10 seconds ago.
  EXPECT_EQ(Call("GET", url(base, Now() - 10, "sk")).status, 401);
  EXPECT_EQ(Call("GET", url(base, Now() + 600, "bad")).status, 401);
  EXPECT_EQ(Call("GET", base).status, 401);
  // The whole URL is signed: another key under the same token fails.
  std::string good = url(base, Now() + 600, "sk");
  std::string moved = good;
  // "hello" is a stored object, so the refusal comes from the signature and not from a missing
  // key.
  moved.replace(moved.find("a/b.txt"), 7, "hello");
  EXPECT_EQ(Call("GET", moved).status, 401);
  // A public bucket serves without a token.
  EXPECT_EQ(Call("GET", S().ports().io + "/theirs/pub").body, "open");
}

TEST_F(ManagementTest, DeletedKeyQueryFollowsConfigAndAdmin) {
  // Status 200 from this service means that the key is deleted; any other status means that it is
  // not.
  const std::string q = S().ports().query;
  // itbl is written in base 36: 1234 is "ya".
  EXPECT_EQ(Call("GET", q + "/query?itbl=ya&key=gone").status, 200);
  EXPECT_NE(Call("GET", q + "/query?itbl=ya&key=hello").status, 200);
  // Read in base 36, "1234" is 46656 + 2592 + 108 + 4 = 49360, which is not this bucket's number.
  // The digits y and a stand for 34 and 10, and 34 * 36 + 10 = 1234.
  EXPECT_NE(Call("GET", q + "/query?itbl=1234&key=gone").status, 200);
  ASSERT_TRUE(S().SetDeleted("bucket", "hello", true));
  EXPECT_EQ(Call("GET", q + "/query?itbl=ya&key=hello").status, 200);
  ASSERT_TRUE(S().SetDeleted("bucket", "hello", false));
  EXPECT_NE(Call("GET", q + "/query?itbl=ya&key=hello").status, 200);
}

}  // namespace
}  // namespace vamu::standin_test
