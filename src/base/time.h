// Points in time with nanoseconds and a fixed zone offset, and their RFC 3339 form.
//
// A default Time is the zero time, January 1 of year 1, midnight UTC; it is written as
// "0001-01-01T00:00:00Z" like any other time. Times are plain values, safe to copy between
// threads. The JSON form (json::Codec<Time>) is the RFC 3339 text with up to nine fractional
// digits (trailing zeros dropped) and the zone offset, or "Z" for UTC; it is never left out for
// being empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace vamu::base {

class Time {
 public:
  Time() = default;  // the zero time

  // The instant sec seconds and nsec nanoseconds after the Unix epoch, in UTC. nsec may lie
  // outside [0, 1e9). Instants beyond about 146 billion years either way saturate there.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time FromUnixNano(int64_t ns) { return Unix(0, ns); }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The clock's wall time, in UTC.
  static Time Now(Clock& clock = RealClock()) { return FromSystem(clock.Now()); }

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  // Nanoseconds since the Unix epoch; saturates outside the years 1678 to 2262.
  int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  // The zone offset, seconds east of UTC.
  int Offset() const { return offset_; }
  // The same instant shown in another zone (offset in seconds east of UTC).
  Time In(int offsetSeconds) const;
  Time UTC() const { return In(0); }
  std::chrono::system_clock::time_point ToSystem() const;

  // Instant comparisons (the zone does not matter).
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Same instant and same zone offset.
  bool operator==(const Time& o) const = default;

  // "2006-01-02T15:04:05.999999999Z07:00".
  std::string FormatRFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 -0700 UTC" (the zone name is "UTC" at offset 0, else the
  // offset again): the default text form used in log lines.
  std::string String() const;

  // Parses an RFC 3339 date and time with an optional fraction of any length (digits past the
  // ninth are dropped) and "Z" or a numeric offset. Errors quote the input.
  static Result<Time> ParseRFC3339(std::string_view s);

 private:
  Time(int64_t sec, int32_t nsec, int32_t offset) : sec_(sec), nsec_(nsec), offset_(offset) {}
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // [0, 999999999]
  int32_t offset_ = 0;  // seconds east of UTC
};

namespace json {
template <>
struct Codec<Time> {
  static void Encode(Writer& w, const Time& v) { w.String(v.FormatRFC3339Nano()); }
  static Error Decode(const Value& v, Time& out, std::string_view path, const DecodeOptions&);
  static bool Empty(const Time&) { return false; }
};
}  // namespace json

}  // namespace vamu::base

template <>
struct fmt::formatter<vamu::base::Time> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vamu::base::Time& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
