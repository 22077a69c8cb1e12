// The same-platform source against the stand-in platform, which checks every signature: pages
// and markers, resume, the learnt download domain, private URLs fetched back (keys that need
// escaping included), retries, a missing bucket, and rescans by put time.
#include "vamuimport/source/tovix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/http/client.h"
#include "base/io.h"
#include "base/url/url.h"
#include "source_test_util.h"
#include "standin_fixture.h"
#include "storage/rs/marker.h"
#include "vamuimport/source/factory.h"

namespace vamu::source {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;
using testing::LogCapture;
using testing::PopN;
using testing::WaitForSleeper;

// Zero padding to four digits makes byte order agree with number order up to 9999, so the n-th
// listed key can be compared with Key(n): Key(7) is "p/0007" and comes before Key(1004), "p/1004".
std::string Key(int i) { return fmt::format("p/{:04}", i); }

// Keys that a download path must carry as they are: escapes, a multi-byte character, dot
// segments and doubled slashes.
const std::vector<std::string>& OddKeys() {
  // The shared "s/" prefix keeps these keys out of a listing of "p/", so neither group changes the
  // counts that the other's tests expect.
  static const std::vector<std::string> keys = {"s/a b?c.txt", "s/caf\xC3\xA9", "s/100%#1", "s/x/../y",
                                                "s/./z",       "s//w",          "s/$&+,:;=@"};
  return keys;
}

// The stand-in with the bucket "bucket" holding 1005 objects below "p/" and the odd keys.
class TovixSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tovix-source-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string objects;
    auto add = [&](const std::string& key, const std::string& data) {
      if (!objects.empty()) objects += ",";
      // Key and data go through the JSON encoder because the odd keys hold bytes that must not be
      // pasted raw into the configuration text.
      objects += R"({"bucket":"bucket","key":)" + base::json::Encode(key) + R"(,"data":)" +
                 base::json::Encode(data) + "}";
    };
    for (int i = 0; i < 1005; ++i) add(Key(i), "body " + Key(i));
    for (const std::string& k : OddKeys()) add(k, "data of " + k);
    auto sp = vamu::testing::StandinProcess::Start(vamu::testing::StandinConfig(dir_, R"("objects":[)" + objects + "]"));
    // A failed assertion returns from here with sp_ still null; the check in SetUp then fails each
    // test instead of letting it use a null pointer.
    ASSERT_EQ(sp.err, nullptr) << base::ErrText(sp.err);
    sp_ = std::move(sp.value);
  }
  // The process object is destroyed before the directory it was configured with is deleted.
  static void TearDownTestSuite() {
    sp_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Drops the learnt regions and any fault a previous test left unused, so each test does its own
  // region lookup and the order of the tests does not matter.
  void SetUp() override {
    ASSERT_NE(sp_, nullptr);
    api::ResetRegionCache();
    sp_->ClearFaults();
  }
  void TearDown() override { api::ResetRegionCache(); }

  static vamu::testing::StandinProcess& S() { return *sp_; }

  // The bucket's settings: the domain learnt, the listing host learnt from the regions.
  static model::Src Src(const std::string& prefix = "p/") {
    model::Src src;
    src.src_type = "tovix";
    src.src_bucket = "bucket";
    src.src_access_key = "ak";
    src.src_secret_key = "sk";
    src.src_prefix = prefix;
    src.tovix_uc_host = S().ports().uc;
    // The endpoint is left unset on purpose: that makes the source ask the platform for the
    // bucket's domains. Tests that want no such query set src_endpoint themselves.
    src.src_objects_count = 1005;
    return src;
  }
  // Runs a listing to its end and returns its tasks. The queue's capacity of 2000 exceeds the 1005
  // seeded objects, and the draining stops only when the queue gives no more items, so this fits a
  // listing that finishes and not a rescanning one.
  static std::vector<model::TaskInfo> List(Source& source, const std::string& marker = "", int64_t index = 0) {
    auto q = std::make_shared<TaskQueue>(2000);
    source.ListSource(0, index, marker, false, {}, q);
    return PopN(*q);
  }
  // The URL a hand-out gives the task, fetched: status and body.
  static std::pair<std::string, std::pair<int, std::string>> HandOut(Source& source, model::TaskInfo task) {
    // The task was taken by value, so filling in the source key and the URL leaves the caller's
    // task as it was listed.
    task.result.src_key = task.result.key;
    source.MakeTaskDownloadUrl(&task);
    auto [resp, err] = base::http::Client().Get(base::Context(), task.result.download_url);
    // A request that gets no response is returned as status 0 with the error text for a body, so a
    // comparison with 200 fails and prints the cause.
    if (err) return {task.result.download_url, {0, base::ErrText(err)}};
    return {task.result.download_url, {resp->statusCode, base::ReadAll(*resp->body).value}};
  }

  static inline std::unique_ptr<vamu::testing::StandinProcess> sp_;
  static inline std::string dir_;
};

// Follows one job from settings to download: 1005 objects make a full page of 1000 and a last page
// of 5, after which the last task's URL is fetched and a second source resumes from a marker in
// the middle.
TEST_F(TovixSourceTest, ListsEveryPageWithMarkersAndHandsOutPrivateUrlsOfTheLearntDomain) {
  LogCapture logs;
  auto source = NewTovix(Src());
  const std::string endpoint = S().ports().io + "/bucket";  // the stand-in's domain, given its scheme
  EXPECT_EQ(source->settings().src_endpoint, endpoint);
  source->CheckSource();
  EXPECT_EQ(source->GetSourceBucket(), "bucket");
  EXPECT_EQ(source->GetEigenvalue(), "tovix-ak-bucket-p-");

  auto tasks = List(*source);
  ASSERT_EQ(tasks.size(), 1005u);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const model::TaskInfo& t = tasks[i];
    ASSERT_EQ(t.result.key, Key(static_cast<int>(i)));
    // Indexes count from 1 across pages: Key(0) has index 1 and Key(1000), the first key of the
    // second page, has 1001.
    ASSERT_EQ(t.result.index, static_cast<int64_t>(i + 1));
    // Each task carries a marker made from its own key, not its page's marker, so a job can resume
    // after any single task.
    ASSERT_EQ(t.result.list_marker, (rsfmarker::Marker{0, t.result.key}.Encode().value));
  }
  const model::TaskInfo& last = tasks.back();
  // For the last object this is the length of "body p/1004", 11 bytes.
  EXPECT_EQ(last.result.size, static_cast<int64_t>(("body " + Key(1004)).size()));
  EXPECT_FALSE(last.result.hash.empty());
  EXPECT_EQ(last.src_endpoint, endpoint);
  EXPECT_EQ(last.src_bucket, "bucket");
  std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("IsTruncated: true, list len: 1000 tasks: 1000"));
  EXPECT_THAT(text, HasSubstr("IsTruncated: false, list len: 5 tasks: 5"));
  EXPECT_THAT(text, HasSubstr("ListBucket from bucket bucket done"));
  // Pages of 1000 with part sizes, through the listing host learnt from the regions.
  std::string requests = S().Log();
  EXPECT_THAT(requests, HasSubstr("needparts=true"));
  EXPECT_THAT(requests, HasSubstr("limit=1000"));

  auto [url, got] = HandOut(*source, last);
  // A reverse search limited to position 0 is a prefix test; the rest of the URL varies with the
  // time and the signature.
  EXPECT_EQ(url.rfind(endpoint + "/p/1004?e=", 0), 0u) << url;
  EXPECT_EQ(got, std::make_pair(200, "body " + Key(1004)));

  // A resumed job lists only the keys after the marker of its last finished task.
  auto resumed = List(*NewTovix(Src()), tasks[999].result.list_marker, 1000);
  // tasks[999] is Key(999) with index 1000. Passing its marker and that index leaves Key(1000) to
  // Key(1004), five tasks, and numbering goes on at 1001.
  ASSERT_EQ(resumed.size(), 5u);
  EXPECT_EQ(resumed[0].result.key, Key(1000));
  EXPECT_EQ(resumed[0].result.index, 1001);
}

// Each object's body names its own key, so a URL that was normalised on the way, such as
// "s/x/../y" turned into "s/y", could not bring back the expected text.
TEST_F(TovixSourceTest, KeysThatNeedEscapingAreFetchedBackAsTheyAre) {
  auto source = NewTovix(Src("s/"));
  auto tasks = List(*source);
  ASSERT_EQ(tasks.size(), OddKeys().size());
  for (const model::TaskInfo& t : tasks) {
    auto [url, got] = HandOut(*source, t);
    EXPECT_EQ(got, std::make_pair(200, "data of " + t.result.key)) << url;
  }
  // A task built by hand, with nothing but its key, is enough to get a URL. Here the blank must
  // become %20 and the question mark %3F, or the key would end where the query starts.
  model::TaskInfo t;
  t.result.key = "s/a b?c.txt";
  EXPECT_THAT(HandOut(*source, t).first, HasSubstr("/bucket/s/a%20b%3Fc.txt?e="));
}

TEST_F(TovixSourceTest, EveryHandOutSignsAfreshForFiveDays) {
  base::FakeClock clock{std::chrono::system_clock::now()};
  Tovix source(Src(), &clock);
  model::TaskInfo task;
  task.result.key = Key(1);
  auto deadline = [&] {
    auto [url, got] = HandOut(source, task);
    EXPECT_EQ(got.first, 200) << url;
    auto [u, err] = base::url::Parse(url);
    EXPECT_EQ(err, nullptr);
    return std::stoll(base::url::ParseQuery(u.rawQuery).value.Get("e"));
  };
  const int64_t first = deadline();
  // Five days are 5 * 86400 = 432000 seconds, counted from the source's clock and not from the
  // time of listing.
  EXPECT_EQ(first, base::Time::Now(clock).Unix() + 432000);
  clock.Advance(seconds(3600));
  // An hour later the deadline has moved by exactly 3600 seconds, which a URL kept from the first
  // call would not show.
  EXPECT_EQ(deadline(), first + 3600);
}

TEST_F(TovixSourceTest, FailedPagesAreAskedAgainAfterFiveSeconds) {
  LogCapture logs;
  // Declared before the source, and so destroyed after it, because the source goes on using the
  // clock it is given.
  base::FakeClock clock;
  ASSERT_TRUE(S().AddFault(R"({"route":"list","count":1,"status":503})"));
  auto source = NewTovix(Src());
  // The clock must be in place before ListSource starts the listing, or the wait after the failed
  // page would run on another clock.
  source->UseClock(clock);
  auto q = std::make_shared<TaskQueue>(2000);
  source->ListSource(0, 1002, rsfmarker::Marker{0, Key(1002)}.Encode().value, false, {}, q);
  // Advancing is useful only once the listing is asleep; time moved earlier would not count
  // towards its five seconds. The queue must still be empty here, since the only page asked for
  // has failed.
  WaitForSleeper(clock);
  EXPECT_EQ(q->size(), 0u);
  clock.Advance(seconds(5));
  auto tasks = PopN(*q);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].result.key, Key(1003));
  // Numbering goes on from the index passed in, 1002, whatever the key is: Key(1003) gets 1003
  // here, though a full listing would give it 1004.
  EXPECT_EQ(tasks[0].result.index, 1003);
  EXPECT_THAT(logs.text(), HasSubstr("ListBucket from bucket bucket start from marker " +
                                     rsfmarker::Marker{0, Key(1002)}.Encode().value + " with prefix p/ err:"));
}

// The "threadsafe" style runs the test binary anew for each expected exit, so the child does not
// inherit a fork of a process with threads. The three cases end at different stages: in the
// listing, in CheckSource, and in NewTovix itself.
TEST_F(TovixSourceTest, MissingBucketOrSettingsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  model::Src missing = Src();  // the listing host and endpoint given: the listing itself meets 631
  missing.src_bucket = "nothere";
  missing.tovix_rsf_host = S().ports().rsf;
  missing.src_endpoint = S().ports().io + "/nothere";
  EXPECT_EXIT(List(*NewTovix(missing)), ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex("\\[FATAL\\][^\n]*no such bucket"));

  model::Src noDomain = Src();  // domains of a bucket the account does not own
  noDomain.src_bucket = "nothere";
  // The pattern keeps each part within one line by [^\n]*, so the warning with the cause must
  // stand on the line directly before the fatal one.
  EXPECT_EXIT(NewTovix(noDomain)->CheckSource(), ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex("\\[WARN\\][^\n]*Tovix get endpoint error:[^\n]*\n[^\n]*\\[FATAL\\][^\n]*src_type is "
                                       "tovix ,but no src_bucket or src_endpoint or src_access_key or src_secret_key"));

  model::Src noKey = Src();
  noKey.src_access_key.clear();
  EXPECT_EXIT(NewTovix(noKey), ::testing::ExitedWithCode(1),
              HasSubstr("Tovix Src, create api manager error:credentials.AccessKey is empty"));
}

TEST_F(TovixSourceTest, RescanPassListsOnlyWhatWasPutSinceThePreviousPass) {
  ASSERT_TRUE(S().PutObject("bucket", "r/old", "old"));
  base::FakeClock clock{std::chrono::system_clock::now()};  // the first pass begins after r/old was put
  model::Src src = Src("r/");
  src.is_incremental = true;
  src.incremental_mode_interval = 900;
  auto source = NewTovix(src);
  source->UseClock(clock);
  auto q = std::make_shared<TaskQueue>(100);
  source->ListSource(0, 0, "", false, {}, q);
  // Takes exactly one task, because a rescanning source keeps its queue open and draining it
  // without a count would block.
  auto first = PopN(*q, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].result.key, "r/old");
  WaitForSleeper(clock);
  ASSERT_TRUE(S().PutObject("bucket", "r/new", "new"));  // put after the first pass began
  // Moves the clock by the whole interval of 900 seconds, which wakes the listing parked between
  // its passes.
  clock.Advance(seconds(900));
  ASSERT_TRUE(testing::Eventually([&] { return q->size() > 0; }));
  WaitForSleeper(clock);  // the rescan pass has ended
  // The size is read after the pass has gone back to sleep, so it covers all the pass queued: a
  // repeated "r/old" would show up as a second task.
  auto second = PopN(*q, q->size());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].result.key, "r/new");
  // The index runs on over the passes: "r/old" had 1, so the first new object gets 2.
  EXPECT_EQ(second[0].result.index, 2);
  EXPECT_TRUE(second[0].first_all_scan_done);
}

// Of the five domains, the first is frozen, the second has another type and the third has a freeze
// list that is present though empty; "cdn.example" is the first to pass. With the last two removed
// none is left, and the result is null.
TEST(DownloadDomain, FirstUnfrozenDomainOfTypeOneIsTaken) {
  auto d = [](std::string name, int64_t type, std::optional<std::vector<std::string>> frozen) {
    api::DomainInfo info;
    info.domain = std::move(name);
    info.domaintype = type;
    info.freeze_types = std::move(frozen);
    return info;
  };
  std::vector<api::DomainInfo> domains = {d("frozen.example", 1, std::vector<std::string>{"x"}),
                                          d("other.example", 0, std::nullopt),
                                          d("empty-list.example", 1, std::vector<std::string>{}),
                                          d("cdn.example", 1, std::nullopt), d("later.example", 1, std::nullopt)};
  ASSERT_NE(FirstDownloadDomain(domains), nullptr);
  EXPECT_EQ(*FirstDownloadDomain(domains)->domain, "cdn.example");
  domains.pop_back();
  domains.pop_back();
  EXPECT_EQ(FirstDownloadDomain(domains), nullptr);
  // A domain whose type was not set at all is passed over, too.
  api::DomainInfo noType;
  noType.domain = "x.example";
  EXPECT_EQ(FirstDownloadDomain({noType}), nullptr);

  // As the service writes them: a null list is no list, an empty one is a list.
  std::vector<api::DomainInfo> decoded;
  ASSERT_EQ(base::json::DecodeLenient(R"([{"domain":"a.example","domaintype":1,"freeze_types":[]},)"
                                      R"({"domain":"b.example","domaintype":1,"freeze_types":null}])",
                                      decoded),
            nullptr);
  ASSERT_NE(FirstDownloadDomain(decoded), nullptr);
  EXPECT_EQ(*FirstDownloadDomain(decoded)->domain, "b.example");
}

TEST(TovixFactory, TheFactoryBuildsTheSamePlatformKind) {
  model::Src src;
  src.src_type = "tovix";
  src.src_bucket = "b";
  src.src_endpoint = "http://127.0.0.1:1";  // set: no domain query
  src.src_access_key = "AK";
  src.src_secret_key = "SK";
  // The cast gives null for any other kind of source, so this checks the concrete type behind the
  // factory's return value.
  EXPECT_NE(dynamic_cast<Tovix*>(New(src).get()), nullptr);
}

}  // namespace
}  // namespace vamu::source
