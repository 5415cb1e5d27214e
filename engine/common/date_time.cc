/*
 * Converts between a count of nanoseconds since 1970 and calendar fields or text. parse_rfc3339
 * reads the fields and hands them to from_offset_datetime, which checks them, gets the day number
 * from days_from_civil and scales the sum to nanoseconds. fmt goes the other way through
 * floor_div_mod and civil_from_days. The two calendar helpers are inverses built on the same
 * March-based years and the same day shift, so they must change together.
 */
#include "engine/common/date_time.h"

#include <cstdio>
#include <limits>

namespace quillon {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

uint32_t days_in_month(int64_t year, uint32_t month) {
  static constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date. The year is counted from March so the
// leap day falls at the end; 400-year eras repeat exactly.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates towards zero, so a negative year is moved down first: y = -1 gives -400 /
  // 400 = -1, which keeps year_of_era within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t month_from_march = month > 2 ? month - 3 : month + 9;
  // The fraction gives the days before the month in a year that starts in March: for April, (153 *
  // 1 + 2) / 5 = 31, the length of March.
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146,097 days; the last term moves the zero point from 0000-03-01 to
  // 1970-01-01.
  return era * 146'097 + day_of_era - 719'468;
}

CalendarDate civil_from_days(int64_t days) {
  const int64_t z = days + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t day_of_era = z - era * 146'097;
  // Leap days are taken out before dividing by 365. For days = 0, era is 4 and day_of_era 135,080,
  // so this is (135,080 - 92 + 3 - 0) / 365 = 369; January belongs to the March-based year before,
  // so the final + 1 makes 1970.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CalendarDate{static_cast<int32_t>(year), static_cast<uint32_t>(month), static_cast<uint32_t>(day)};
}

// Floor division: the remainder takes the sign of the divisor, so instants
// before 1970 still have a fraction and a time of day counted forwards.
void floor_div_mod(int64_t n, int64_t d, int64_t* quot, int64_t* rem) {
  *quot = n / d;
  *rem = n % d;
  if (*rem < 0) {
    *rem += d;
    *quot -= 1;
  }
}

// Reads exactly `count` ASCII digits at text[*pos] as a number.
bool read_digits(std::string_view text, size_t* pos, size_t count, uint32_t* out) {
  // *pos never passes the end of the text, so the subtraction cannot wrap. On failure neither *pos
  // nor *out changes.
  if (text.size() - *pos < count) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  *pos += count;
  *out = value;
  return true;
}

// A mismatch leaves *pos alone, so a caller can try one alternative after another.
bool read_char(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::optional<DateTime> DateTime::parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  uint32_t year, month, day, hour, minute, second;
  if (!read_digits(text, &pos, 4, &year) || !read_char(text, &pos, '-') ||
      !read_digits(text, &pos, 2, &month) || !read_char(text, &pos, '-') ||
      !read_digits(text, &pos, 2, &day)) {
    return std::nullopt;
  }
  if (!read_char(text, &pos, 'T') && !read_char(text, &pos, 't')) return std::nullopt;
  if (!read_digits(text, &pos, 2, &hour) || !read_char(text, &pos, ':') ||
      !read_digits(text, &pos, 2, &minute) || !read_char(text, &pos, ':') ||
      !read_digits(text, &pos, 2, &second)) {
    return std::nullopt;
  }
  uint32_t nanosecond = 0;
  if (read_char(text, &pos, '.')) {
    const size_t first = pos;
    // The weight of the first fraction digit, so ".5" adds 500,000,000. After nine digits it has
    // fallen to 0, and further digits are consumed without effect.
    uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanosecond += static_cast<uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  int32_t offset_seconds = 0;
  if (!read_char(text, &pos, 'Z') && !read_char(text, &pos, 'z')) {
    int32_t sign;
    if (read_char(text, &pos, '+')) {
      sign = 1;
    } else if (read_char(text, &pos, '-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    uint32_t offset_hour, offset_minute;
    if (!read_digits(text, &pos, 2, &offset_hour) || !read_char(text, &pos, ':') ||
        !read_digits(text, &pos, 2, &offset_minute)) {
      return std::nullopt;
    }
    // The parts are checked before they are combined: "+00:60" would become 3,600 seconds, which
    // from_offset_datetime accepts.
    if (offset_hour > 23 || offset_minute > 59) return std::nullopt;
    offset_seconds = sign * static_cast<int32_t>(offset_hour * 3'600 + offset_minute * 60);
  }
  if (pos != text.size()) return std::nullopt;
  // from_offset_datetime checks every field's range and the i64 bounds.
  return from_offset_datetime(CalendarDate{static_cast<int32_t>(year), month, day},
                              TimeOfDay{hour, minute, second, nanosecond}, offset_seconds);
}

std::optional<DateTime> DateTime::from_offset_datetime(const CalendarDate& date, const TimeOfDay& time,
                                                       int32_t offset_seconds) {
  // The month is checked before the day because days_in_month uses it as a table index.
  if (date.month < 1 || date.month > 12) return std::nullopt;
  if (date.day < 1 || date.day > days_in_month(date.year, date.month)) return std::nullopt;
  if (time.hour > 23 || time.minute > 59 || time.second > 59) return std::nullopt;
  if (time.nanosecond >= kNanosPerSecond) return std::nullopt;
  if (offset_seconds <= -kSecondsPerDay || offset_seconds >= kSecondsPerDay) return std::nullopt;

  // Any i32 year keeps the day count far inside i64; only the final scaling
  // to nanoseconds can overflow, so it is done in 128 bits and checked.
  const int64_t days = days_from_civil(date.year, date.month, date.day);
  // Subtracting the offset moves local time to UTC: 01:00 at 3,600 seconds east is 00:00.
  const int64_t seconds = days * kSecondsPerDay + int64_t{time.hour} * 3'600 + int64_t{time.minute} * 60 +
                          int64_t{time.second} - offset_seconds;
  const __int128 nanos = static_cast<__int128>(seconds) * kNanosPerSecond + time.nanosecond;
  if (nanos < std::numeric_limits<int64_t>::min() || nanos > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return DateTime(static_cast<int64_t>(nanos));
}

std::string DateTime::fmt() const {
  int64_t seconds, nanosecond;
  // Rounding down twice keeps both parts non-negative: -1 ns becomes second -1 with 999,999,999
  // ns, then day -1 with second 86,399, which prints as 23:59:59.999999999 on 1969-12-31.
  floor_div_mod(nanos_, kNanosPerSecond, &seconds, &nanosecond);
  int64_t days, second_of_day;
  floor_div_mod(seconds, kSecondsPerDay, &days, &second_of_day);
  const CalendarDate date = civil_from_days(days);

  char buf[48];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", date.year, date.month, date.day,
                        static_cast<int>(second_of_day / 3'600), static_cast<int>(second_of_day / 60 % 60),
                        static_cast<int>(second_of_day % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nanosecond != 0) {
    // Nine digits first, then the zeros go: 120,000 ns gives ".000120000" and then ".00012". The
    // trimming stops at a digit, since the fraction is not 0 here.
    std::snprintf(buf, sizeof(buf), ".%09d", static_cast<int>(nanosecond));
    std::string fraction(buf);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out += 'Z';
  return out;
}

}  // namespace quillon
