// DateTime: the engine's timestamp.
//
// A signed 64-bit count of nanoseconds since 1970-01-01T00:00:00 UTC, with no
// time zone of its own: every conversion into it goes to UTC. That count is
// what terms, columns and stored documents hold, so it covers only the years
// 1677 to 2262.
//
// Thread safety: a plain value; all functions are pure.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// A day of the proleptic Gregorian calendar.
struct CalendarDate {
  int32_t year = 1970;
  uint32_t month = 1;  // 1 to 12
  uint32_t day = 1;    // 1 to the length of the month
};

struct TimeOfDay {
  uint32_t hour = 0;        // 0 to 23
  uint32_t minute = 0;      // 0 to 59
  uint32_t second = 0;      // 0 to 59
  uint32_t nanosecond = 0;  // 0 to 999,999,999
};

class DateTime {
 public:
  constexpr DateTime() = default;

  static constexpr DateTime from_timestamp_nanos(int64_t nanos) { return DateTime(nanos); }
  constexpr int64_t into_timestamp_nanos() const { return nanos_; }

  // The instant `time` on `date` in a zone `offset_seconds` east of UTC.
  // None when a field is out of its range, the offset is a day or more, or
  // the instant falls outside what an i64 of nanoseconds can hold (a year
  // 9999 date, say): a wrapped count would silently name another instant.
  static std::optional<DateTime> from_offset_datetime(const CalendarDate& date, const TimeOfDay& time,
                                                      int32_t offset_seconds);

  // A whole text in the strict RFC 3339 form "2024-01-02T03:04:05.5+02:00":
  // four-digit year, "T" (or "t"), a fraction of one or more digits (only
  // the first nine count), and "Z" (or "z") or an offset of hours and
  // minutes. The leap second 60 is refused, since the engine's nanosecond
  // count has no place for it. None when the text does not match, a field
  // is out of its range, or the instant in UTC falls outside what
  // from_offset_datetime accepts.
  static std::optional<DateTime> parse_rfc3339(std::string_view text);

  // RFC 3339 in UTC: "2024-01-02T03:04:05Z", with ".5" or ".000000001"
  // before the Z when the fraction is not 0 (trailing zeros trimmed).
  std::string fmt() const;

  friend constexpr auto operator<=>(DateTime, DateTime) = default;

 private:
  constexpr explicit DateTime(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos_ = 0;
};

}  // namespace quillon
