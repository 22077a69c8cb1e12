/*
 * Runs JSON report texts through the decoder and checks which are taken, which are refused and how
 * large a report may be. Each test builds its text by hand or by encoding task records, passes it
 * to a helper that returns either the decoded tasks or the error, and then looks at one of the
 * two. Refusals are matched on the wording of the error, so a change to a message or a limit in
 * the decoder shows up here. The tests share no state.
 */
#include "vamuimport/scheduler/report_body.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace vamu::scheduler {
namespace {

// A report of one task under key, with the given record members.
std::string One(const std::string& key, const std::string& members) { return "{\"" + key + "\":{" + members + "}}"; }

// Either the error or the tasks come back, so a refused body yields no partial map to inspect.
base::Result<Reports> Decode(std::string_view text) {
  ReportBody body;
  if (base::Error err = DecodeJsonBody(text, body)) return err;
  // The explicit move is needed: a member of a local object is not moved implicitly on return, so
  // the map would be copied.
  return std::move(body.tasks);
}

TEST(ReportBodyTest, WhatAWorkerSendsIsTaken) {
  model::TaskInfo t;
  t.result.index = 12;
  t.result.key = "k";
  // Exactly the maximum number of parts, to show that the limit itself is still accepted; one more
  // is refused in the bounds test.
  t.result.parts = std::vector<int64_t>(model::MaxObjectParts, 4);
  t.result.md5 = std::string(32, 'a');
  t.status = model::FailedStatus;
  t.status_code = 701;
  t.dst_secret_key = "SK";
  model::TaskInfo heartbeat;
  heartbeat.result.index = 3;  // status 0 and no code yet
  // Each key repeats its record's index in decimal, 12 and 3, because the decoder refuses an entry
  // where they differ.
  auto [reports, err] = Decode("{\"12\":" + base::json::Encode(t) + ",\"3\":" + base::json::Encode(heartbeat) + "}");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  ASSERT_EQ(reports.size(), 2u);
  // Comparing the encodings covers every encoded field at once, so one lost in decoding fails here
  // without being listed.
  EXPECT_EQ(base::json::Encode(reports["12"]), base::json::Encode(t));
  EXPECT_EQ(reports["3"].status, 0);

  // An empty or blank body, an empty object and null all count as a report of no tasks, not as an
  // error.
  for (const char* empty : {"", " \n", "{}", "null"}) {
    auto r = Decode(empty);
    EXPECT_EQ(r.err, nullptr) << empty;
    EXPECT_TRUE(r.value.empty()) << empty;
  }
  // Three-digit codes at both ends, and statuses 0 to 2.
  for (const char* members : {R"("index":5,"status":2,"status_code":100)", R"("index":5,"status":1,"status_code":999)",
                              R"("index":5,"status":0,"status_code":0)"}) {
    // Code 0 passes beside status 0 although it lies outside 100 to 999: a task still running has
    // no code to report.
    EXPECT_EQ(Decode(One("5", members)).err, nullptr) << members;
  }
}

TEST(ReportBodyTest, FaultsRefuseTheWholeBody) {
  struct Case {
    std::string body;
    std::string err;  // a part of the error text
  };
  // A valid entry placed first, so that a fault after it must be reported as entry 2 and must
  // still refuse the whole body.
  const std::string good = R"("1":{"index":1,"status":2,"status_code":200})";
  for (const Case& c : {
           // Entry numbers count from 1 by position, while task numbers come from the record.
           // Columns count from 1 too: the valid object takes 46 characters, so a second object
           // starts at column 47.
           Case{One("7", R"("index":7,"status":7,"status_code":200)"), "task 7: status 7 is none of 0, 1, 2"},
           Case{One("7", R"("index":7,"status":-3,"status_code":200)"), "status -3 is none of 0, 1, 2"},
           Case{One("7", R"("index":7,"status":1,"status_code":1100)"), "status code 1100 is not of three digits"},
           Case{One("7", R"("index":7,"status":1,"status_code":99)"), "status code 99 is not of three digits"},
           Case{One("7", R"("index":7,"status":1,"status_code":-200)"), "not of three digits"},
           Case{One("8", R"("index":7,"status":2,"status_code":200)"), "report entry 1: the key is not the decimal"},
           Case{One("007", R"("index":7,"status":2,"status_code":200)"), "the key is not the decimal"},
           Case{One("+7", R"("index":7,"status":2,"status_code":200)"), "the key is not the decimal"},
           Case{One("x", R"("status":2,"status_code":200)"), "the key is not the decimal"},
           Case{One("0", R"("index":0)"), "the key is not the decimal"},
           Case{R"({"7":null})", "the key is not the decimal"},
           Case{R"({"7":5})", "json: cannot unmarshal number into value of type object"},
           Case{One("7", R"("index":"7")"), "json: cannot unmarshal string into field index"},
           Case{One("7", R"("index":7,"hash":")" + std::string(model::MaxDigestBytes + 1, 'h') + "\""),
                "task 7: hash longer than 1024 bytes"},
           Case{One("7", R"("index":7,"server_md5":")" + std::string(model::MaxDigestBytes + 1, 'h') + "\""),
                "server_md5 longer than 1024 bytes"},
           Case{"{" + good + ",\"2\":{\"index\":2,\"status\":3}}", "report entry 2: task 2: status 3"},
           Case{"{" + good + ",\"2\":{\"index\":2,\"status\":1} x}", "report entry 2: invalid character"},
           Case{"[" + good + "]", "report: json: cannot unmarshal array into value of type object"},
           Case{"{" + good, "report: unexpected end of JSON input"},
           // What follows or precedes a value counts as in any JSON text.
           Case{"{" + good + std::string("\0junk}", 6), "report entry 1: invalid character"},
           Case{"{" + good + "}{\"2\":{\"index\":2}}", "report: invalid character at line 1, column 47"},
           Case{"{" + good + "} x", "report: invalid character"},
           Case{"{\"1\":\xEF\xBB\xBF{\"index\":1}}", "report: invalid character at line 1, column 6"},
       }) {
    auto [reports, err] = Decode(c.body);
    ASSERT_NE(err, nullptr) << c.body.substr(0, 200);
    EXPECT_NE(base::ErrText(err).find(c.err), std::string::npos) << base::ErrText(err);
    // The digest cases carry a value of 1025 bytes, so an error that quoted it could not stay this
    // short.
    EXPECT_LT(base::ErrText(err).size(), 200u);  // never the reported values
  }
}

TEST(ReportBodyTest, BoundsOnWhatAReportCarries) {
  // More entries than the bound: refused before any is read (the rest here is not even JSON).
  std::string many = "{";
  // These empty records would also fail the key check, so getting the count error shows that the
  // limit is applied first.
  for (size_t i = 1; i <= MaxReportTasks + 1; ++i) many += "\"" + std::to_string(i) + "\":{},";
  EXPECT_EQ(base::ErrText(Decode(many + " not json").err), "report: json: more than 1000 members");
  std::string bound = "{";
  for (size_t i = 1; i <= MaxReportTasks; ++i) {
    if (i > 1) bound += ",";
    bound += "\"" + std::to_string(i) + "\":{\"index\":" + std::to_string(i) + "}";
  }
  EXPECT_EQ(Decode(bound + "}").value.size(), MaxReportTasks);

  // Parts: no more than an object has; values: none beyond what one task may hold.
  std::string parts = "[1";
  // The text starts with one part, so the loop ends at 10001. That is below the limit of 11024
  // values, which lets the parts check answer with its own message.
  for (size_t i = 1; i <= model::MaxObjectParts; ++i) parts += ",1";
  EXPECT_NE(base::ErrText(Decode(One("7", R"("index":7,"parts":)" + parts + "]")).err)
                .find("task 7: 10001 parts, more than an object has (10000)"),
            std::string::npos);
  std::string junk = "[0";
  // Values under an unknown field count as well, and the error names only the entry, not the task,
  // since reading stops inside the record.
  for (size_t i = 0; i < 4 * MaxReportedTaskValues; ++i) junk += ",[]";
  EXPECT_EQ(base::ErrText(Decode(One("7", R"("index":7,"unknown":)" + junk + "]")).err),
            "report entry 1: json: more than 11024 values");

  // The error text is cut, at a character boundary.
  for (const std::string& unit : {std::string("e"), std::string("\xC3\xA9"), std::string("\xF0\x9F\x98\x80")}) {
    // Filled to 15 MiB with characters of one, two or four bytes in turn, so the cut can fall
    // inside a character.
    std::string error;
    while (error.size() < 15 << 20) error += unit;
    auto [reports, err] = Decode(One("7", R"("index":7,"status":1,"status_code":599,"error":")" + error + "\""));
    ASSERT_EQ(err, nullptr);
    const std::string& kept = reports["7"].result.error;
    EXPECT_LE(kept.size(), model::MaxErrorBytes);
    // The dots take three bytes and backing off from a split four-byte character at most three
    // more, so the kept text is at most six bytes under the limit.
    EXPECT_GT(kept.size(), model::MaxErrorBytes - 8);
    EXPECT_TRUE(kept.ends_with(unit + "...")) << unit;
  }
  // A text of exactly the limit is kept as it is, without dots.
  std::string small(model::MaxErrorBytes, 'e');
  auto exact = Decode(One("7", R"("index":7,"error":")" + small + "\""));
  EXPECT_EQ(exact.value["7"].result.error, small);
}

}  // namespace
}  // namespace vamu::scheduler
