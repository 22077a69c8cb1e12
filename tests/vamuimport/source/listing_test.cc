/*
 * Checks how a listing becomes numbered tasks: the text forms it logs and names progress by, the
 * passes Rescan makes over a source, and the paging that RunPagePass does inside one pass. Where a
 * pass has to sleep, it runs on a second thread against a fake clock. The test thread then takes
 * tasks from the queue, waits until the lister sleeps, and only then advances the clock. Pages and
 * object times are scripted, so every task number, marker and time stamp can be worked out by
 * hand.
 */
#include "vamuimport/source/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source_test_util.h"
#include "vamuimport/source/listing_source.h"

namespace vamu::source {
namespace {

using ::testing::HasSubstr;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::Eventually;
using testing::LogCapture;
using testing::PopN;
using testing::WaitForSleeper;

// The key doubles as the list marker, so a test can tell from a task alone where a resume would go
// on.
model::TaskInfo Task(const std::string& key) {
  model::TaskInfo t;
  t.result.key = key;
  t.result.list_marker = key;
  return t;
}

// Leading zero units are dropped but the lower ones stay: 7200 gives "2h0m0s", while 59 gives
// "59s". Hours do not roll over into days, so 90000 seconds is "25h0m0s".
TEST(DurationText, Forms) {
  const std::pair<int64_t, const char*> cases[] = {
      {7200, "2h0m0s"}, {900, "15m0s"}, {3661, "1h1m1s"}, {59, "59s"}, {0, "0s"}, {90000, "25h0m0s"}};
  for (auto [s, text] : cases) EXPECT_EQ(DurationText(seconds(s)), text);
}

// With a prefix, its slashes become dashes and the last one is kept: "x/y/" ends the name as
// "-x-y-". The type goes in with its case unchanged.
TEST(RemoteEigenvalue, Forms) {
  struct Case {
    const char *type, *bucket, *prefix, *want;
  };
  const Case cases[] = {
      {"oss", "b", "x/y/", "oss-AK-b-x-y-"},
      {"oss", "b", "", "oss-AK-b"},
      {"S3", "b/c", "", "S3-AK-b/c"},  // nothing replaced without a prefix
      {"tovix", "b", "p", "tovix-AK-b-p"},
  };
  for (const Case& c : cases) {
    model::Src src;
    src.src_type = c.type;
    src.src_access_key = "AK";
    src.src_bucket = c.bucket;
    src.src_prefix = c.prefix;
    EXPECT_EQ(RemoteEigenvalue(src), c.want);
  }
}

// What a scripted pass saw at its start.
struct PassView {
  // Empty when the pass starts at the beginning of the list.
  std::string marker;
  bool rescan;
  // The time from which a rescan pass picks objects; an object with exactly this time is still
  // picked.
  base::Time start;
};

// Runs a Rescan on its own thread; each pass records what it saw and offers objects with the
// given times (key = the position in the list).
class RescanHarness {
 public:
  RescanHarness(model::Src src, ResumePoint from, std::vector<std::vector<base::Time>> passes)
      : src_(std::move(src)), queue_(100), passes_(std::move(passes)) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    // The resume point is copied because the constructor's parameter is gone before the thread
    // ends. The thread also keeps `this`, so a harness must stay where it was built. It starts in
    // the constructor body, when all members already exist.
    thread_ = std::thread([this, from, ctx = ctx] {
      Rescan r(src_, seconds(900), clock_, ctx, queue_, from);
      r.Run(
          [this](Rescan& r) {
            std::vector<base::Time> times;
            {
              // Guards the views against the test thread and is released before any Send.
              std::lock_guard g(mu_);
              // Recorded before the check for a missing script, so a pass beyond the scripted ones
              // still shows up in views().
              views_.push_back({r.marker(), r.rescanPass(), r.startScanTime()});
              if (views_.size() > passes_.size()) return false;
              times = passes_[views_.size() - 1];
            }
            for (size_t i = 0; i < times.size(); ++i) {
              // Only kStopped ends the pass. An object left out for its age does not, so the loop
              // goes on to the next one.
              if (r.Send(Task(std::to_string(i)), times[i]) == Rescan::Sent::kStopped) return false;
            }
            return true;
          },
          [this] { done_ = true; });
    });
  }
  // Cancel has to come before join: an incremental Rescan sleeps on the fake clock between passes,
  // and with nobody left to advance it the join would never return.
  ~RescanHarness() {
    cancel_();
    thread_.join();
  }
  // Returns a copy, since the lister may append while the caller reads.
  std::vector<PassView> views() {
    std::lock_guard g(mu_);
    return views_;
  }

  model::Src src_;
  base::FakeClock clock_;
  TaskQueue queue_;
  std::atomic<bool> done_{false};

 private:
  std::vector<std::vector<base::Time>> passes_;
  std::mutex mu_;
  std::vector<PassView> views_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(Rescan, OnePassNumbersFromTheResumePointAndClosesTheQueue) {
  model::Src src;
  base::Time t0 = base::Time::Unix(1000, 0);
  RescanHarness h(src, ResumePoint{7, "m", false, {}}, {{t0, t0}});
  // Asks for more than the two tasks there are, so it comes back when the queue closes. The done
  // callback is checked right afterwards without waiting, so it must have run by then.
  auto tasks = PopN(h.queue_, 10);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].result.index, 8);
  EXPECT_EQ(tasks[1].result.index, 9);
  EXPECT_TRUE(tasks[0].last_scan_time.IsZero());
  EXPECT_FALSE(tasks[0].first_all_scan_done);
  EXPECT_TRUE(h.queue_.closed());
  EXPECT_TRUE(h.done_);
  EXPECT_EQ(h.views()[0].marker, "m");
}

TEST(Rescan, NewIncrementalJobRescansWhatChangedSinceThePreviousPassBegan) {
  model::Src src;
  src.is_incremental = true;
  base::FakeClock probe;  // the harness's clock starts at the same wall time
  const base::Time t0 = base::Time::Now(probe);
  const base::Time before = base::Time::FromUnixNano(t0.UnixNano() - 1);
  const base::Time later = base::Time::FromUnixNano(t0.UnixNano() + 3600'000'000'000);
  LogCapture logs;
  // The first pass takes both objects whatever their times. The second, counting from t0, drops
  // the one a nanosecond earlier. The third, counting from t0 plus 900 seconds, drops t0 and keeps
  // the one an hour later.
  RescanHarness h(src, ResumePoint{}, {{before, t0}, {before, t0, later}, {t0, later}});

  auto first = PopN(h.queue_, 2);
  ASSERT_EQ(first.size(), 2u);
  for (const auto& t : first) {
    EXPECT_EQ(t.last_scan_time, t0);
    EXPECT_FALSE(t.first_all_scan_done);
  }
  // The lister must already be asleep before the clock moves; a sleep begun after the advance
  // would wait for another 900 seconds that never come.
  WaitForSleeper(h.clock_);
  EXPECT_THAT(logs.text(), HasSubstr("sleep 15m0s second before next scan"));
  h.clock_.Advance(seconds(900));

  // Second pass: from the start of the first; exactly its start is listed, a nanosecond before
  // is not.
  auto second = PopN(h.queue_, 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].result.key, "1");
  // Numbers run on across passes: the first used 1 and 2, and the skipped object "0" takes none.
  EXPECT_EQ(second[0].result.index, 3);
  EXPECT_EQ(second[1].result.key, "2");
  for (const auto& t : second) {
    EXPECT_TRUE(t.first_all_scan_done);
    EXPECT_EQ(t.last_scan_time, t0);
  }
  WaitForSleeper(h.clock_);
  h.clock_.Advance(seconds(900));

  // Third pass: from the start of the second.
  auto third = PopN(h.queue_, 1);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].result.key, "1");
  EXPECT_EQ(third[0].last_scan_time, base::Time::FromUnixNano(t0.UnixNano() + 900'000'000'000));
  EXPECT_FALSE(h.queue_.closed());
  WaitForSleeper(h.clock_);
  auto views = h.views();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_FALSE(views[0].rescan);
  EXPECT_TRUE(views[1].rescan);
}

// The stored stamp outlives the restart. The resumed pass goes on at "k500" with number 501, and
// the next one starts at the beginning of the list but counts from 5000, not from the time of the
// restart, so the object at 4999 is left out.
TEST(Rescan, ResumedFirstPassKeepsItsStampAndTheNextPassStartsThere) {
  model::Src src;
  src.is_incremental = true;
  const base::Time stored = base::Time::Unix(5000, 0);
  RescanHarness h(src, ResumePoint{500, "k500", false, stored}, {{stored}, {base::Time::Unix(4999, 0), stored}});
  auto first = PopN(h.queue_, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].result.index, 501);
  EXPECT_EQ(first[0].last_scan_time, stored);
  WaitForSleeper(h.clock_);
  h.clock_.Advance(seconds(900));
  auto second = PopN(h.queue_, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].result.key, "1");
  EXPECT_EQ(second[0].last_scan_time, stored);
  auto views = h.views();
  EXPECT_EQ(views[0].marker, "k500");
  EXPECT_EQ(views[1].marker, "");
  EXPECT_EQ(views[1].start, stored);
}

TEST(Rescan, RestartInARescanPassResumesAtTheMarkerOnlyOnce) {
  model::Src src;
  src.is_incremental = true;
  const base::Time stored = base::Time::Unix(5000, 0);
  RescanHarness h(src, ResumePoint{40, "k40", true, stored}, {{stored}, {}});
  auto first = PopN(h.queue_, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].first_all_scan_done);
  EXPECT_EQ(first[0].last_scan_time, stored);
  WaitForSleeper(h.clock_);
  // Read before the advance: the clock has not moved since the harness began, so this is also when
  // the resumed pass started.
  const base::Time secondStart = base::Time::Now(h.clock_);
  h.clock_.Advance(seconds(900));
  // The second pass offers no objects, so there is no task to wait for and the recorded views are
  // polled instead.
  ASSERT_TRUE(Eventually([&] { return h.views().size() == 2; }));
  auto views = h.views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].marker, "k40");
  EXPECT_TRUE(views[0].rescan);
  EXPECT_EQ(views[0].start, stored);
  EXPECT_EQ(views[1].marker, "");
  EXPECT_EQ(views[1].start, secondStart);  // the start of the round before
}

// A remote listing made of scripted pages; a page may fail first.
struct ScriptedPages {
  struct Step {
    base::Error err;
    Page page;
  };
  std::vector<Step> steps;
  std::vector<std::string> markersAsked;
  std::vector<std::string> fatalChecked;
  size_t next = 0;

  PageHooks Hooks() {
    PageHooks h;
    h.request = [this](const std::string& marker, Page* page) -> base::Error {
      markersAsked.push_back(marker);
      // A failed request uses up its step too, so the retry gets the following one. Asking for
      // more pages than were scripted throws from at().
      const Step& s = steps.at(next++);
      if (s.err) return s.err;
      *page = s.page;
      return nullptr;
    };
    // Records the error and returns, which leaves it to be retried.
    h.fatalRule = [this](const base::Error& err) { fatalChecked.push_back(base::ErrText(err)); };
    return h;
  }
};

ListedObject Obj(const std::string& key, base::Time t) { return ListedObject{Task(key), t}; }

TEST(RunPagePass, PagesInOrderFailedPagesAskedAgainAfterThePause) {
  model::Src src;
  src.src_bucket = "bkt";
  src.src_prefix = "p/";
  const base::Time t = base::Time::Unix(100, 0);
  ScriptedPages pages;
  pages.steps = {
      {nullptr, Page{{Obj("p/a", t), Obj("p/b", t)}, "p/b", true}},
      {base::NewError("503 busy"), {}},
      {nullptr, Page{{Obj("p/c", t)}, "p/c", false}},
  };
  LogCapture logs;
  base::FakeClock clock;
  TaskQueue queue(10);
  std::atomic<bool> result{false};
  std::thread lister([&] {
    Rescan rescan(src, seconds(900), clock, base::Context(), queue, ResumePoint{0, "start", false, {}});
    // The pass result is both kept for the check and handed to Run. The job is not incremental, so
    // Run returns after this pass and the join below needs no cancel.
    rescan.Run([&](Rescan& r) { return result = RunPagePass(src, r, pages.Hooks()); });
  });
  WaitForSleeper(clock);  // the failed page waits its pause
  clock.Advance(seconds(5));
  lister.join();
  EXPECT_TRUE(result);
  auto tasks = PopN(queue, 10);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[2].result.key, "p/c");
  EXPECT_EQ(tasks[2].result.index, 3);
  // "p/b" appears twice because the failed page is asked for again from the same marker.
  EXPECT_EQ(pages.markersAsked, (std::vector<std::string>{"start", "p/b", "p/b"}));
  EXPECT_EQ(pages.fatalChecked, (std::vector<std::string>{"503 busy"}));
  std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("ListBucket from bucket bkt start from marker start with prefix p/,isIncremental false"));
  EXPECT_THAT(text, HasSubstr("ListBucket from bucket bkt start from marker p/b with prefix p/ err:503 busy"));
  EXPECT_THAT(text, HasSubstr("IsTruncated: true, list len: 2 tasks: 2"));
  EXPECT_THAT(text, HasSubstr("IsTruncated: false, list len: 1 tasks: 1"));
}

TEST(RunPagePass, SkippedObjectsStillMoveTheMarker) {
  model::Src src;
  src.is_incremental = true;
  const base::Time stored = base::Time::Unix(5000, 0);
  ScriptedPages pages;
  // "b" is older than the stored stamp, so it is skipped without a number: "a" is 11 and "c" is
  // 12. The next page is still asked for from "b", not from the last task queued.
  pages.steps = {
      {nullptr, Page{{Obj("a", stored), Obj("b", base::Time::Unix(4000, 0))}, "b", true}},
      {nullptr, Page{{Obj("c", stored)}, "c", false}},
  };
  LogCapture logs;
  base::FakeClock clock;
  TaskQueue queue(10);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread lister([&, ctx = ctx] {
    Rescan rescan(src, seconds(900), clock, ctx, queue, ResumePoint{10, "", true, stored});
    rescan.Run([&](Rescan& r) { return RunPagePass(src, r, pages.Hooks()); });
  });
  auto tasks = PopN(queue, 2);
  WaitForSleeper(clock);
  // The job is incremental, so the lister now sleeps until its next pass; the cancel is what lets
  // the join return.
  cancel();
  lister.join();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].result.key, "a");
  EXPECT_EQ(tasks[1].result.key, "c");
  EXPECT_EQ(tasks[1].result.index, 12);
  EXPECT_EQ(pages.markersAsked, (std::vector<std::string>{"", "b"}));
  EXPECT_THAT(logs.text(), HasSubstr("IsTruncated: true, list len: 2 tasks: 1"));
}

TEST(RunPagePass, ATruncatedPageWithNoWayForwardEndsThePass) {
  model::Src src;
  src.src_bucket = "bkt";
  const base::Time t = base::Time::Unix(100, 0);
  // No next marker, and a next marker that points back at the page's own start.
  const std::vector<Page> endless{Page{{Obj("a", t)}, "", true}, Page{{}, "m", true}};
  for (const Page& stuck : endless) {
    ScriptedPages pages;
    // The second page must never be requested; if it were, a second marker would appear in
    // markersAsked.
    pages.steps = {{nullptr, stuck}, {nullptr, Page{{Obj("z", t)}, "z", false}}};
    LogCapture logs;
    base::FakeClock clock;
    TaskQueue queue(10);
    Rescan rescan(src, seconds(900), clock, base::Context(), queue, ResumePoint{0, "m", false, {}});
    // The pass counts as finished, not as failed.
    EXPECT_TRUE(RunPagePass(src, rescan, pages.Hooks()));
    EXPECT_EQ(pages.markersAsked, (std::vector<std::string>{"m"}));
    EXPECT_THAT(logs.text(), HasSubstr("truncated but gives no next marker"));
  }
}

// What the hooks record of a listing: the tasks it could not hand out.
struct RecordedFailures {
  struct Failure {
    model::TaskInfo task;
    int code;
    std::string reason;
  };
  std::vector<Failure> failures;
  ListingHooks Hooks(HandOutForm handOut) {
    ListingHooks h;
    h.handOut = std::move(handOut);
    h.failed = [this](const base::Context&, model::TaskInfo t, int code, std::string reason) {
      failures.push_back({std::move(t), code, std::move(reason)});
      return true;
    };
    return h;
  }
};

// A listed object whose task would not fit a worker's "/acquire" reply is numbered in its place
// and recorded as failed with the sizes, never queued; the listing goes on.
TEST(RunPagePass, ATaskTooLargeToHandOutIsAFailedTask) {
  model::Src src;
  const base::Time t = base::Time::Unix(100, 0);
  ScriptedPages pages;
  // '<' is written as \u003c in JSON: the reply grows six times the key, and more with the
  // fields the hand-out repeats it in.
  const std::string huge(3'000'000, '<');
  // Resuming after 4, the three objects get 5, 6 and 7; the middle one keeps number 6 though it is
  // never queued.
  pages.steps = {{nullptr, Page{{Obj("a", t), Obj(huge, t), Obj("c", t)}, "c", false}}};
  RecordedFailures rec;
  ListingHooks hooks = rec.Hooks([](model::TaskInfo task) {
    task.result.src_key = task.result.key;  // as the hand-out repeats the key
    return task;
  });
  LogCapture logs;
  base::FakeClock clock;
  TaskQueue queue(10);
  Rescan rescan(src, seconds(900), clock, base::Context(), queue, ResumePoint{4, "", false, {}}, hooks);
  EXPECT_TRUE(RunPagePass(src, rescan, pages.Hooks()));
  // Run is not used here, so nothing closes the queue: exactly the two expected tasks are taken,
  // and the size check then shows that no third one was queued.
  auto tasks = PopN(queue, 2);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].result.index, 5);
  EXPECT_EQ(tasks[1].result.key, "c");
  EXPECT_EQ(tasks[1].result.index, 7);
  EXPECT_EQ(queue.size(), 0u);
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0].task.result.index, 6);
  EXPECT_EQ(rec.failures[0].task.result.list_marker, huge);  // a resume goes on after it
  EXPECT_EQ(rec.failures[0].code, 400);
  EXPECT_THAT(rec.failures[0].reason, HasSubstr("the task cannot be handed out: its task would be handed out in "));
  EXPECT_THAT(logs.text(), HasSubstr("the listing cannot hand out task 6 (<<<<"));
  // The page length counts all three objects, the task count only the two queued.
  EXPECT_THAT(logs.text(), HasSubstr("IsTruncated: false, list len: 3 tasks: 2"));
  // The limit is 65,536 bytes, so a single uncut copy of the 3,000,000-byte key would break it.
  EXPECT_LT(logs.text().size(), 64u << 10);  // the key is cut in every line
}

TEST(RunPagePass, AFatalRuleEndsTheProcess) {
  // This style runs the test binary anew for the child process instead of going on from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  model::Src src;
  ScriptedPages pages;
  pages.steps = {{base::NewError("NoSuchBucket"), {}}};
  PageHooks hooks = pages.Hooks();
  // Takes the place of the recording rule. Nothing advances the clock in this test, so the rule
  // has to act before the pause that precedes a retry.
  hooks.fatalRule = [](const base::Error& err) { log::Fatal{err}; };
  base::FakeClock clock;
  TaskQueue queue(10);
  Rescan rescan(src, seconds(900), clock, base::Context(), queue, ResumePoint{});
  EXPECT_EXIT(RunPagePass(src, rescan, hooks), ::testing::ExitedWithCode(1), HasSubstr("NoSuchBucket"));
}

}  // namespace
}  // namespace vamu::source
