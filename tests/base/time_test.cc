#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace vamu::base {
namespace {

TEST(TimeTest, ZeroTimeIsYearOneUtc) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  auto [parsed, err] = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(parsed.IsZero());
  EXPECT_EQ(json::Encode(zero), R"("0001-01-01T00:00:00Z")");
}

TEST(TimeTest, FormatsFractionAndOffset) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {Time::Unix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::Unix(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {Time::Unix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {Time::Unix(1700000000, 1000), "2023-11-14T22:13:20.000001Z"},
      {Time::Unix(1700000000, 0).In(8 * 3600), "2023-11-15T06:13:20+08:00"},
      {Time::Unix(1700000000, 0).In(-(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30"},
      {Time::Unix(951782400, 0), "2000-02-29T00:00:00Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::Unix(253402300799, 0), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.want);
    auto [back, err] = Time::ParseRFC3339(c.want);
    ASSERT_EQ(err, nullptr) << c.want;
    EXPECT_EQ(back, c.t) << c.want;  // same instant and same offset
  }
  EXPECT_EQ(Time::Unix(1700000000, 5).In(8 * 3600).String(), "2023-11-15 06:13:20.000000005 +0800 +0800");
}

TEST(TimeTest, ParseKeepsInstantAcrossZones) {
  auto [a, errA] = Time::ParseRFC3339("2024-03-01T08:00:00+08:00");
  auto [b, errB] = Time::ParseRFC3339("2024-03-01T00:00:00Z");
  ASSERT_EQ(errA, nullptr);
  ASSERT_EQ(errB, nullptr);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Offset(), 8 * 3600);
  EXPECT_TRUE(Time::Unix(10, 0).Before(Time::Unix(10, 1)));
  EXPECT_TRUE(Time::Unix(11, 0).After(Time::Unix(10, 999999999)));
  // Digits past the ninth are dropped.
  auto [c, errC] = Time::ParseRFC3339("2024-03-01T00:00:00.1234567891Z");
  ASSERT_EQ(errC, nullptr);
  EXPECT_EQ(c.Nanosecond(), 123456789);
}

TEST(TimeTest, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "2024-03-01",
      "2024-03-01T00:00:00",         // no zone
      "2024-03-01 00:00:00Z",        // blank for T
      "2024-13-01T00:00:00Z",        // month
      "2023-02-29T00:00:00Z",        // not a leap year
      "2024-03-01T24:00:00Z",        // hour
      "2024-03-01T00:60:00Z",        // minute
      "2024-03-01T00:00:60Z",        // second
      "2024-03-01T00:00:00.Z",       // empty fraction
      "2024-03-01T00:00:00+0800",    // offset without colon
      "2024-03-01T00:00:00+24:00",   // offset hour
      "2024-03-01T00:00:00Zjunk",    // trailing text
      "2024-03-01T00:00:00z",        // lower-case zone
  };
  for (const char* s : bad) {
    auto [t, err] = Time::ParseRFC3339(s);
    EXPECT_NE(err, nullptr) << s;
  }
}

struct Stamped {
  Time when;
};
inline auto JsonFields(const Stamped*) { return std::make_tuple(json::F("when", &Stamped::when, json::kOmitEmpty)); }

TEST(TimeTest, JsonCodec) {
  Stamped s;
  // A time is never left out, not even the zero time.
  EXPECT_EQ(json::Encode(s), R"({"when":"0001-01-01T00:00:00Z"})");
  ASSERT_EQ(json::DecodeStrict(R"({"when":"2024-03-01T08:00:00.25+08:00"})", s), nullptr);
  EXPECT_EQ(json::Encode(s), R"({"when":"2024-03-01T08:00:00.25+08:00"})");
  Error err = json::DecodeStrict(R"({"when":"yesterday at noon"})", s);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->text().find("when"), std::string::npos);
  EXPECT_EQ(err->text().find("yesterday"), std::string::npos);  // values are not echoed
  EXPECT_NE(json::DecodeStrict(R"({"when":12})", s), nullptr);
}

TEST(TimeTest, NowFollowsTheClock) {
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(Time::Now(clock).UnixNano(), 1700000000LL * 1000000000);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(Time::Now(clock).FormatRFC3339Nano(), "2023-11-14T22:13:21.5Z");
}

TEST(TimeTest, ExtremeArgumentsSaturateInOrder) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  Time oldest = Time::FromUnixNano(kMin);
  EXPECT_EQ(oldest.UnixNano(), kMin);
  EXPECT_EQ(oldest.Nanosecond(), 145224192);
  EXPECT_EQ(oldest.FormatRFC3339Nano(), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(Time::FromUnixNano(kMax).FormatRFC3339Nano(), "2262-04-11T23:47:16.854775807Z");
  const Time epoch = Time::Unix(0, 0);
  for (const Time& late : {Time::Unix(kMax, 0), Time::Unix(kMax, kMax), Time::Unix(kMax - 1, 2000000000),
                           Time::Unix(0, kMax).In(14 * 3600)}) {
    EXPECT_TRUE(late.After(epoch)) << late.String();
    EXPECT_GT(late.Unix(), 0);
    EXPECT_FALSE(late.FormatRFC3339Nano().empty());
  }
  for (const Time& early : {Time::Unix(kMin, 0), Time::Unix(kMin, kMin), Time::Unix(kMin + 1, -2000000000),
                            Time::Unix(kMin, 0).In(-14 * 3600)}) {
    EXPECT_TRUE(early.Before(epoch)) << early.String();
    EXPECT_LT(early.Unix(), 0);
    EXPECT_EQ(early.UnixNano(), kMin);
  }
}

}  // namespace
}  // namespace vamu::base
