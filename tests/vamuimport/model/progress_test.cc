/*
 * Pushes finished tasks one at a time into a CombineSortedProgress and checks the ranges, the
 * resume point and the JSON form that result. A task extends a neighbouring range, joins two of
 * them or starts its own, and the status counts are carried along. The resume fields and the
 * percentage follow the end of the range that starts at task 1, so a gap holds them back however
 * much is done behind it.
 */
#include "vamuimport/model/progress.h"

#include <gtest/gtest.h>

#include "foundation/log/log.h"

namespace vamu::model {
namespace {

// Each value depends on the index, so a resume field betrays its task: task 3 gives offset 30,
// scan time 1003 and, being odd, first_all_scan_done false. Unlike a status code, the second
// argument is the status itself.
TaskInfo Finished(int64_t index, int status = SuccessStatus) {
  TaskInfo t;
  t.result.index = index;
  t.result.key = "k" + std::to_string(index);
  t.result.offset = index * 10;
  t.result.list_marker = "m" + std::to_string(index);
  t.status = status;
  t.status_code = status == SuccessStatus ? SuccessMigrateCode : SrcFetchFail;
  t.dst_access_key = "AK";
  t.dst_secret_key = "SK";
  t.first_all_scan_done = index % 2 == 0;
  t.last_scan_time = base::Time::Unix(1000 + index, 0);
  return t;
}

// "from-to" of every range.
std::string Ranges(const CombineSortedProgress& p) {
  std::string out;
  for (const auto& r : p.progresses) {
    if (!out.empty()) out += ' ';
    out += std::to_string(r.from.result.index) + "-" + std::to_string(r.to.result.index);
  }
  return out;
}

// Each task is counted under one status, so the sum must equal the length of the range, for
// example 9 for 1-9.
int64_t Total(const Progress& r) {
  int64_t n = 0;
  for (const auto& [s, c] : r.statuses) n += c;
  return n;
}

TEST(ProgressTest, InOrderTasksMakeOneRangeAndTheResumePoint) {
  CombineSortedProgress p;
  p.task_count = 10;
  // Task 2 fails on purpose: a failed task is finished too, so it neither splits the range nor
  // holds back the resume point.
  for (int i = 1; i <= 3; ++i) p.push(Finished(i, i == 2 ? FailedStatus : SuccessStatus));
  EXPECT_EQ(Ranges(p), "1-3");
  EXPECT_EQ(p.Len(), 1u);
  EXPECT_EQ(p.latest_index, 3);
  EXPECT_EQ(p.latest_offset, 30);
  EXPECT_EQ(p.latest_marker, "m3");
  EXPECT_FALSE(p.first_all_scan_done);
  EXPECT_EQ(p.latest_scan_time, base::Time::Unix(1003, 0));
  EXPECT_EQ(p.done_percent, "30.00");
  EXPECT_EQ(p.progresses[0].statuses, (StatusCounts{{FailedStatus, 1}, {SuccessStatus, 2}}));
  // The ends of a range are stored without keys.
  EXPECT_TRUE(p.progresses[0].from.dst_secret_key.empty());
  EXPECT_TRUE(p.progresses[0].to.dst_access_key.empty());
}

TEST(ProgressTest, OutOfOrderTasksMergeAsGapsFill) {
  CombineSortedProgress p;
  p.task_count = 3;
  p.push(Finished(3));
  EXPECT_EQ(Ranges(p), "3-3");
  EXPECT_EQ(p.latest_index, 0);  // no range starts at task 1 yet
  // The percentage stays empty, not "0.00", until a range starting at task 1 exists.
  EXPECT_EQ(p.done_percent, "");
  p.push(Finished(1, FailedStatus));
  EXPECT_EQ(Ranges(p), "1-1 3-3");
  EXPECT_EQ(p.latest_index, 1);
  // Task 2 touches both neighbours, so the two ranges become one and their counts are added to its
  // own: one failure from 1-1, one success from 3-3 and one from task 2.
  p.push(Finished(2));
  EXPECT_EQ(Ranges(p), "1-3");
  EXPECT_EQ(p.progresses[0].statuses, (StatusCounts{{FailedStatus, 1}, {SuccessStatus, 2}}));
  EXPECT_EQ(p.latest_index, 3);
  EXPECT_EQ(p.done_percent, "100.00");

  CombineSortedProgress q;
  q.task_count = 20;
  // The order covers the separate cases: 6 to 9 grow a range, 1 opens another in front of it, and
  // 12 and 14 stay alone with a gap of one between them.
  for (int i : {6, 7, 8, 9, 1, 2, 3, 4, 12, 14}) q.push(Finished(i));
  EXPECT_EQ(Ranges(q), "1-4 6-9 12-12 14-14");
  EXPECT_EQ(q.latest_index, 4);
  q.push(Finished(5));
  EXPECT_EQ(Ranges(q), "1-9 12-12 14-14");
  EXPECT_EQ(Total(q.progresses[0]), 9);
  EXPECT_EQ(q.latest_index, 9);
  EXPECT_EQ(q.latest_marker, "m9");
  q.push(Finished(13));
  EXPECT_EQ(Ranges(q), "1-9 12-14");
  q.push(Finished(11));
  EXPECT_EQ(Ranges(q), "1-9 11-14");
  EXPECT_EQ(q.latest_index, 9);  // still a gap at 10
  // The last gap closes: 9 tasks, 4 tasks and this one make 14, and 14 of 20 gives 70.00.
  q.push(Finished(10));
  EXPECT_EQ(Ranges(q), "1-14");
  EXPECT_EQ(Total(q.progresses[0]), 14);
  EXPECT_TRUE(q.first_all_scan_done);  // taken from task 14
  EXPECT_EQ(q.done_percent, "70.00");
}

TEST(ProgressTest, DonePercent) {
  EXPECT_EQ(DonePercent(1, 3), "33.33");
  EXPECT_EQ(DonePercent(2, 3), "66.67");
  EXPECT_EQ(DonePercent(15, 10), "150.00");  // rescans can pass the count
  // A task count of zero must not lead to a division by zero.
  EXPECT_EQ(DonePercent(5, 0), "0.00");
  EXPECT_EQ(DonePercent(0, 7), "0.00");
}

TEST(ProgressTest, ATaskInsideARangeIsABrokenState) {
  CombineSortedProgress p;
  for (int i : {1, 2, 3, 6, 7}) p.push(Finished(i));
  struct Case {
    int64_t index;
    const char* panic;
  };
  // The message depends on where the task falls: 6 and 1 are the first tasks of their ranges,
  // while 2, 3 and 7 lie inside a range or at its end.
  for (const Case& c : {Case{2, "overlapped range idx > 0"}, Case{3, "overlapped range idx > 0"},
                        Case{7, "overlapped range idx > 0"}, Case{6, "overlapped range idx < lh"},
                        Case{1, "overlapped range idx < lh"}}) {
    try {
      p.push(Finished(c.index));
      ADD_FAILURE() << "no panic for " << c.index;
    } catch (const log::PanicError& e) {
      EXPECT_STREQ(e.what(), c.panic) << c.index;
    }
  }
  // The refused pushes left the ranges as they were.
  EXPECT_EQ(Ranges(p), "1-3 6-7");
}

TEST(ProgressTest, JsonForm) {
  CombineSortedProgress p;
  p.task_count = 4;
  EXPECT_EQ(base::json::Encode(p),
            R"({"progresses":[],"latest_offset":0,"latest_index":0,"latest_marker":"","task_count":4,)"
            R"("done_percent":"","first_all_scan_done":false,"latest_scan_time":"0001-01-01T00:00:00Z"})");
  TaskInfo t;
  t.result.index = 1;
  t.result.key = "a";
  t.status = SuccessStatus;
  t.dst_secret_key = "SK";
  p.push(t);
  t.result.index = 2;
  t.status = FailedStatus;
  p.push(t);
  // Skipping task 3 opens a second range, which FirstRangeOnly must leave out of its copy while p
  // keeps both.
  t.result.index = 4;
  p.push(t);
  std::string first = base::json::Encode(p.FirstRangeOnly());
  EXPECT_EQ(p.Len(), 2u);
  EXPECT_EQ(first.find("SK"), std::string::npos);
  EXPECT_NE(first.find(R"("statuses":{"1":1,"2":1}})"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("latest_index":2,)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("done_percent":"50.00")"), std::string::npos) << first;

  CombineSortedProgress back;
  ASSERT_EQ(base::json::DecodeLenient(first, back), nullptr);
  EXPECT_EQ(back.Len(), 1u);
  EXPECT_EQ(base::json::Encode(back), first);
  // JSON object keys are strings, so the status numbers are parsed from them on reading, and a key
  // that is no number is an error even for the lenient decoder.
  EXPECT_NE(base::json::DecodeLenient(R"({"progresses":[{"statuses":{"x":1}}]})", back), nullptr);
}

}  // namespace
}  // namespace vamu::model
