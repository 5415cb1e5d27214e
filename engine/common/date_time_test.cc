/*
 * Checks how DateTime prints, parses, builds from fields and orders instants, with the two ends of
 * the i64 range as the main edge cases. Tables tie a text or a set of fields to an exact count or
 * to a refusal. Two further tests send counts through fmt and back, once by way of
 * from_offset_datetime and once by way of parse_rfc3339, so that each direction checks the other.
 */
#include "engine/common/date_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>

namespace quillon {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Covers trimmed fractions, leap days and instants before 1970, where seconds must round down: -1
// is the last nanosecond of 1969, not a negative fraction of 1970.
TEST(DateTimeTest, Fmt) {
  const struct {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1'000'000'000, "1970-01-01T00:00:01Z"},
      {120'000, "1970-01-01T00:00:00.00012Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
      {-86'400'000'000'000, "1969-12-31T00:00:00Z"},
      // 2000-02-29 (a leap day in a year divisible by 400) and 2100-03-01
      // (2100 has no leap day).
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
      {4'107'542'400'000'000'000, "2100-03-01T00:00:00Z"},
      {1'704'164'645'000'000'000, "2024-01-02T03:04:05Z"},
      {kMin, "1677-09-21T00:12:43.145224192Z"},
      {kMax, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    // The count is streamed so that a failure names its row.
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).fmt(), c.text) << c.nanos;
  }
}

// A positive offset lies east of UTC and is subtracted: 03:04:05 at 7,200 is 01:04:05 UTC, or
// 1,704,157,445 seconds. The last two rows land exactly on kMin and kMax, which are both still
// accepted.
TEST(DateTimeTest, FromOffsetDatetime) {
  const struct {
    CalendarDate date;
    TimeOfDay time;
    int32_t offset;
    int64_t nanos;
  } cases[] = {
      {{1970, 1, 1}, {1, 0, 0, 0}, 3'600, 0},
      {{1970, 1, 1}, {0, 0, 0, 0}, 0, 0},
      {{1969, 12, 31}, {23, 59, 59, 999'999'999}, 0, -1},
      {{1970, 1, 1}, {0, 0, 0, 0}, -60, 60'000'000'000},
      {{2024, 1, 2}, {3, 4, 5, 0}, 7'200, 1'704'157'445'000'000'000},
      {{2000, 2, 29}, {0, 0, 0, 0}, 0, 951'782'400'000'000'000},
      {{1677, 9, 21}, {0, 12, 43, 145'224'192}, 0, kMin},
      {{2262, 4, 11}, {23, 47, 16, 854'775'807}, 0, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    const auto dt = DateTime::from_offset_datetime(c.date, c.time, c.offset);
    // ASSERT leaves the test here, since the next line dereferences the optional.
    ASSERT_TRUE(dt.has_value());
    EXPECT_EQ(dt->into_timestamp_nanos(), c.nanos);
  }
}

// The rows up to year 0 have valid fields and fail only when the nanosecond total is compared with
// the i64 bounds. The later rows each break one field check; the offset 86,400 is one more than
// the largest size allowed, which the year 9999 row uses.
TEST(DateTimeTest, FromOffsetDatetimeRejectsWhatAnI64CannotHold) {
  const struct {
    CalendarDate date;
    TimeOfDay time;
    int32_t offset;
  } cases[] = {
      // One nanosecond past each end of the range.
      {{1677, 9, 21}, {0, 12, 43, 145'224'191}, 0},
      {{2262, 4, 11}, {23, 47, 16, 854'775'808}, 0},
      // In range locally, out of range once moved to UTC.
      {{2262, 4, 11}, {23, 47, 16, 0}, -3'600},
      {{9999, 12, 31}, {23, 59, 59, 999'999'999}, -86'399},
      {{0, 1, 1}, {0, 0, 0, 0}, 0},
      // Fields out of range.
      {{2023, 2, 29}, {0, 0, 0, 0}, 0},
      {{2024, 13, 1}, {0, 0, 0, 0}, 0},
      {{2024, 0, 1}, {0, 0, 0, 0}, 0},
      {{2024, 4, 31}, {0, 0, 0, 0}, 0},
      {{2024, 1, 1}, {24, 0, 0, 0}, 0},
      {{2024, 1, 1}, {0, 60, 0, 0}, 0},
      {{2024, 1, 1}, {0, 0, 60, 0}, 0},
      {{2024, 1, 1}, {0, 0, 0, 1'000'000'000}, 0},
      {{2024, 1, 1}, {0, 0, 0, 0}, 86'400},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DateTime::from_offset_datetime(c.date, c.time, c.offset).has_value())
        << c.date.year << "-" << c.date.month << "-" << c.date.day;
  }
}

// The fixed seed makes each run draw the same days.
TEST(DateTimeTest, CalendarConversionsAgreeAcrossTheRange) {
  // Walks days across the whole i64 range: the date fmt prints for a day
  // start must convert back to the same count.
  std::mt19937_64 rng(7);
  // The quotients truncate to -106,751 and 106,751 days. Taking one more day off each end leaves
  // room for the time of day added below, so the count cannot overflow.
  std::uniform_int_distribution<int64_t> any(kMin / 86'400'000'000'000 + 1, kMax / 86'400'000'000'000 - 1);
  for (int i = 0; i < 2'000; ++i) {
    const int64_t days = any(rng);
    const int64_t nanos = days * 86'400'000'000'000 + 3'723'000'000'123;  // 01:02:03.000000123
    const std::string text = DateTime::from_timestamp_nanos(nanos).fmt();
    CalendarDate d;
    int consumed = 0;
    // %n stores how many characters were read and is not counted in the result, so sscanf returns
    // 3. For a four-digit year consumed becomes 11, the index just past the "T"; without a "T" it
    // would stay 0 and the next check would fail.
    ASSERT_EQ(std::sscanf(text.c_str(), "%d-%u-%uT%n", &d.year, &d.month, &d.day, &consumed), 3) << text;
    EXPECT_EQ(text.substr(static_cast<size_t>(consumed)), "01:02:03.000000123Z");
    // Combines the printed date with the known time of day, so a wrong date from fmt shows up as a
    // different count.
    const auto back = DateTime::from_offset_datetime(d, {1, 2, 3, 123}, 0);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->into_timestamp_nanos(), nanos) << text;
  }
}

// The second to fourth rows are one instant written three ways. An offset of -01:30 lies west of
// UTC, so local midnight is 5,400 seconds after the epoch. Lower-case "t" and "z" are accepted
// too.
TEST(DateTimeTest, ParseRfc3339) {
  const struct {
    const char* text;
    int64_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-02T03:04:05+02:00", 1'704'157'445'000'000'000},
      {"2024-01-02T01:04:05Z", 1'704'157'445'000'000'000},
      {"2024-01-02T01:04:05-00:00", 1'704'157'445'000'000'000},
      {"1970-01-01T00:00:00-01:30", 5'400'000'000'000},
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      {"1970-01-01T00:00:00.000000001Z", 1},
      // Digits past the ninth are cut, not rounded.
      {"1970-01-01T00:00:00.1234567899Z", 123'456'789},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2000-02-29t12:00:00z", 951'825'600'000'000'000},
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      // In range only once moved to UTC.
      {"2262-04-12T00:47:16.854775807+01:00", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto dt = DateTime::parse_rfc3339(c.text);
    ASSERT_TRUE(dt.has_value());
    EXPECT_EQ(dt->into_timestamp_nanos(), c.nanos);
  }
}

// The rows fail at different stages: malformed text and offsets out of range in the parser itself,
// impossible dates and times in from_offset_datetime's field checks, and the last four at its i64
// bounds.
TEST(DateTimeTest, ParseRfc3339Refuses) {
  const char* cases[] = {
      "",
      "2024-01-02",
      "2024-01-02T03:04:05",          // no offset
      "2024-01-02 03:04:05Z",         // blank instead of T
      "2024-01-02T03:04Z",            // no seconds
      "2024-01-02T03:04:05.Z",        // empty fraction
      "2024-01-02T03:04:05+0200",     // offset without colon
      "2024-01-02T03:04:05+02",       //
      "2024-01-02T03:04:05Z ",        // trailing text
      " 2024-01-02T03:04:05Z",        //
      "24-01-02T03:04:05Z",           // short year
      "+2024-01-02T03:04:05Z",        //
      "2024-1-02T03:04:05Z",          //
      "2023-02-29T00:00:00Z",         // no such day
      "2024-13-01T00:00:00Z",         //
      "2024-01-01T24:00:00Z",         //
      "2024-01-01T00:60:00Z",         //
      "2024-01-01T23:59:60Z",         // leap second
      "2024-01-01T00:00:00+24:00",    // offset out of range
      "2024-01-01T00:00:00+00:60",    //
      "2024-01-0aT00:00:00Z",         //
      "2262-04-11T23:47:16.854775808Z",  // one past the i64 range
      "1677-09-21T00:12:43.145224191Z",  //
      "9999-12-31T23:00:00-02:00",    // after 9999 in UTC
      "0000-01-01T00:00:00Z",         //
  };
  for (const char* text : cases) {
    EXPECT_FALSE(DateTime::parse_rfc3339(text).has_value()) << text;
  }
}

// Takes in both ends of the range, an instant before 1970 and trimmed fractions, to show that the
// printed text loses no nanosecond.
TEST(DateTimeTest, ParseRfc3339ReadsWhatFmtWrites) {
  for (const int64_t nanos : {kMin, int64_t{-1}, int64_t{0}, int64_t{1'500'000'000}, int64_t{120'000}, kMax}) {
    const auto dt = DateTime::parse_rfc3339(DateTime::from_timestamp_nanos(nanos).fmt());
    ASSERT_TRUE(dt.has_value()) << nanos;
    EXPECT_EQ(dt->into_timestamp_nanos(), nanos);
  }
}

// A default DateTime is the epoch, and counts below zero sort before it.
TEST(DateTimeTest, OrdersByInstant) {
  EXPECT_LT(DateTime::from_timestamp_nanos(-1), DateTime());
  EXPECT_EQ(DateTime(), DateTime::from_timestamp_nanos(0));
}

}  // namespace
}  // namespace quillon
