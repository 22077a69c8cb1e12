/*
 * Converts between a count of seconds since year 1, calendar fields and RFC 3339 text. A Time
 * keeps its instant in UTC and the zone offset beside it; the offset is added when Split makes
 * fields for printing and taken off when ParseRFC3339 builds a Time. The calendar arithmetic
 * counts days from the Unix epoch, so kUnixToInternal is applied wherever the two epochs meet. The
 * JSON decoder goes through the same parser.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"

namespace vamu::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kUnixToInternal = 62135596800;
// The seconds a Time holds (about 146 billion years either way), so that no arithmetic on them,
// zone offset included, can overflow.
constexpr int64_t kMaxSec = int64_t{1} << 62;
constexpr int64_t kMinSec = -kMaxSec;

// Rounds down where C++ division rounds toward zero: FloorDiv(-1, 86400) is -1, so the second
// before the epoch falls on the day before it. With a positive b, the remainder a - q * b is never
// negative.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the number of days from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the steps give y = 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The inverse of DaysFromCivil, with the same eras and March-based years.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365; otherwise the last day of a leap year
  // would count as the first of the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before, so they get their own year back here.
  return Civil{y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct Fields {
  Civil date;
  int hour, minute, second;
};

Fields Split(int64_t internalSec, int offset) {
  int64_t unixLocal = internalSec + offset - kUnixToInternal;
  int64_t days = FloorDiv(unixLocal, kSecondsPerDay);
  // Because days is rounded down, sod lies in [0, 86399] before 1970 too, and the hour, minute and
  // second are never negative.
  int64_t sod = unixLocal - days * kSecondsPerDay;
  return Fields{CivilFromDays(days), static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60)};
}

// ".123" style fraction with trailing zeros dropped; empty for whole seconds.
std::string Fraction(int nsec) {
  if (nsec == 0) return {};
  // nsec is not 0 here, so a nonzero digit stops the stripping before it reaches the point:
  // 120000000 gives ".12".
  std::string f = fmt::format(".{:09d}", nsec);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string Year(int64_t y) { return y >= 0 ? fmt::format("{:04d}", y) : fmt::format("-{:04d}", -y); }

// Writes *out only on success, so a caller must test the result before it reads the number.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  int64_t carry = nsec / 1000000000, rem = nsec % 1000000000;
  // The remainder has the sign of nsec. A negative one borrows a second to keep nsec_ within its
  // range: Unix(0, -1) has carry -1 and rem 999999999.
  if (rem < 0) {
    rem += 1000000000;
    --carry;
  }
  // sec may be near either end of int64_t, where a 64-bit sum would overflow before the limits
  // could be tested.
  __int128 internal = static_cast<__int128>(sec) + carry + kUnixToInternal;
  if (internal > kMaxSec) return Time(kMaxSec, 999999999, 0);
  if (internal < kMinSec) return Time(kMinSec, 0, 0);
  return Time(static_cast<int64_t>(internal), static_cast<int32_t>(rem), 0);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

int64_t Time::UnixNano() const {
  // The product of a far year's seconds does not fit 64 bits, so it is formed in 128 bits and
  // clamped afterwards.
  __int128 v = static_cast<__int128>(Unix()) * 1000000000 + nsec_;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

Time Time::In(int offsetSeconds) const { return Time(sec_, nsec_, offsetSeconds); }

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

std::string Time::FormatRFC3339Nano() const {
  Fields f = Split(sec_, offset_);
  std::string out = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", Year(f.date.year), f.date.month,
                                f.date.day, f.hour, f.minute, f.second, Fraction(nsec_));
  if (offset_ == 0) return out + "Z";
  int off = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

std::string Time::String() const {
  Fields f = Split(sec_, offset_);
  int off = offset_ < 0 ? -offset_ : offset_;
  std::string zone = fmt::format("{}{:02d}{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", Year(f.date.year), f.date.month, f.date.day,
                     f.hour, f.minute, f.second, Fraction(nsec_), zone, offset_ == 0 ? std::string("UTC") : zone);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Result<Time>(NewError(fmt::format("parsing time {} as RFC 3339: {}", Quote(s), why)));
  };
  int year, month, day, hour, minute, second;
  // The order matters: Digits checks its own bounds, and the size test stands before s[4], so no
  // direct index reads past the end.
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return fail("bad date and time");
  }
  // Must come before the day check, because DaysIn uses the month as an array index.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(year, static_cast<unsigned>(month))) {
    return fail("day out of range");
  }
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns and each later one a tenth of the one before, so ".5"
    // gives 500000000. After nine digits scale is 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("bad fraction");
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // The sign covers hours and minutes alike: "-05:30" gives -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing zone offset");
  }
  if (pos != s.size()) return fail("extra text");
  int64_t unixLocal = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                      hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset is subtracted to get the instant: 01:00:00+01:00 is
  // midnight UTC. The offset is stored too, so the time prints in the zone it was given in.
  return Time(unixLocal - offset + kUnixToInternal, static_cast<int32_t>(nsec), offset);
}

namespace json {
Error Codec<Time>::Decode(const Value& v, Time& out, std::string_view path, const DecodeOptions&) {
  if (v.kind != Value::Kind::kString) return TypeError(path, v, "time");
  auto [t, err] = Time::ParseRFC3339(v.s);
  // The text is not echoed: decode errors never show values.
  if (err) {
    return NewError(path.empty() ? std::string("json: cannot parse string as RFC 3339 time")
                                 : fmt::format("json: cannot parse field {} as RFC 3339 time", path));
  }
  // Reached only on success; after a failed decode the caller's value is as it was.
  out = t;
  return nullptr;
}
}  // namespace json

}  // namespace vamu::base
