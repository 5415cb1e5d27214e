/*
 * Checks how a Term is encoded, ordered, read back and printed. Small helpers build the expected
 * bytes, the dates and the addresses, and tables of cases then compare real terms with them byte
 * for byte or text for text. The later tests rest on the first: order and typed reading follow
 * from the encoded bytes, and the printed text follows from the decoded value. Terms that no from_
 * function would make, such as those with a wrong length or broken UTF-8, are built with the
 * public constructor, which takes the value bytes unchanged.
 */
#include "engine/schema/term.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/panic.h"

namespace quillon {
namespace {

// Takes ints so that character codes and values up to 255 can stand in one list; a list of uint8_t
// would need a cast for anything that is not a fitting constant.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (const int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The view ends at the first 0x00 of a plain literal, so expected bytes that contain a zero are
// written with the list form instead.
std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> serialized(const Term& term) {
  const std::span<const uint8_t> bytes = term.serialized_term();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

DateTime date_of(int64_t seconds, int64_t nanos) {
  return DateTime::from_timestamp_nanos(seconds * 1'000'000'000 + nanos);
}

// Ten zero bytes, two bytes 0xFF, then the four IPv4 bytes, as from_ip_addr expects an IPv4
// address to be given.
std::array<uint8_t, 16> ipv4_mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

// Pins the exact bytes, so a change of encoding that still sorts and reads back correctly fails
// here too.
TEST(TermTest, EncodedBytesOfEachType) {
  const Field f(0);
  struct Case {
    std::string_view what;
    Term term;
    std::vector<uint8_t> bytes;
  };
  // Traced examples: the double -1.0 has the bits BF F0 00.., and since its sign bit is set every
  // bit is inverted, giving 40 0F FF... One second is 1'000'000'000 ns, 0x3B9ACA00, and flipping
  // the sign bit puts 0x80 in front. In the Json case the literal is split after \x01 because the
  // escape would otherwise swallow the hex digit b, and the length 6 keeps the view from ending at
  // the inner 0x00.
  const Case cases[] = {
      {"u64 1", Term::from_u64(f, 1), bytes_of({'u', 0, 0, 0, 0, 0, 0, 0, 1})},
      {"u64 max", Term::from_u64(f, UINT64_MAX), bytes_of({'u', 255, 255, 255, 255, 255, 255, 255, 255})},
      {"i64 -1", Term::from_i64(f, -1), bytes_of({'i', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"i64 0", Term::from_i64(f, 0), bytes_of({'i', 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"i64 1", Term::from_i64(f, 1), bytes_of({'i', 0x80, 0, 0, 0, 0, 0, 0, 1})},
      {"i64 min", Term::from_i64(f, INT64_MIN), bytes_of({'i', 0, 0, 0, 0, 0, 0, 0, 0})},
      {"f64 0.0", Term::from_f64(f, 0.0), bytes_of({'f', 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"f64 -0.0", Term::from_f64(f, -0.0), bytes_of({'f', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"f64 1.0", Term::from_f64(f, 1.0), bytes_of({'f', 0xBF, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"f64 -1.0", Term::from_f64(f, -1.0), bytes_of({'f', 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"bool true", Term::from_bool(f, true), bytes_of({'o', 0, 0, 0, 0, 0, 0, 0, 1})},
      {"bool false", Term::from_bool(f, false), bytes_of({'o', 0, 0, 0, 0, 0, 0, 0, 0})},
      {"date 1s", Term::from_date(f, date_of(1, 0)), bytes_of({'d', 0x80, 0, 0, 0, 0x3B, 0x9A, 0xCA, 0x00})},
      // -1.5 s keeps -1 s: truncation goes toward zero.
      {"date -1.5s", Term::from_date(f, date_of(-1, -500'000'000)),
       bytes_of({'d', 0x7F, 0xFF, 0xFF, 0xFF, 0xC4, 0x65, 0x36, 0x00})},
      {"text", Term::from_text(f, "héllo"), bytes_of("sh\xC3\xA9llo")},
      {"empty text", Term::from_text(f, ""), bytes_of({'s'})},
      {"bytes", Term::from_bytes(f, bytes_of({0, 1, 255})), bytes_of({'b', 0, 1, 255})},
      {"facet", Term::from_facet(f, Facet::from_path(std::vector<std::string_view>{"a", "b"})), bytes_of({'h', 'a', 0, 'b'})},
      {"root facet", Term::from_facet(f, Facet::root()), bytes_of({'h'})},
      {"ip 1.2.3.4", Term::from_ip_addr(f, ipv4_mapped(1, 2, 3, 4)),
       bytes_of({'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4})},
      {"given type and bytes", Term(f, Type::kStr, std::string_view("path")), bytes_of("spath")},
      {"json a.b x", Term(f, Type::kJson, std::string_view("a\x01" "b\0sx", 6)),
       bytes_of({'j', 'a', 1, 'b', 0, 's', 'x'})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialized(c.term), c.bytes) << c.what;
    // The value bytes must be the same sequence without its first byte; for empty text and the
    // root facet that leaves an empty span.
    const std::span<const uint8_t> value = c.term.serialized_value_bytes();
    EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.end()), std::vector<uint8_t>(c.bytes.begin() + 1, c.bytes.end()))
        << c.what;
    EXPECT_EQ(type_code(c.term.value_type()), c.bytes[0]) << c.what;
  }
}

// Compares whole terms of one field, so the result depends on the encoded bytes alone. Each list
// is written in ascending order of its values and has to come out sorted.
TEST(TermTest, ByteOrderFollowsValueOrder) {
  const Field f(1);
  // Without the flipped sign bit, -1 would be eight bytes 0xFF and sort after INT64_MAX.
  const std::vector<Term> i64s = {Term::from_i64(f, INT64_MIN), Term::from_i64(f, -1), Term::from_i64(f, 0),
                                  Term::from_i64(f, 1), Term::from_i64(f, INT64_MAX)};
  EXPECT_TRUE(std::is_sorted(i64s.begin(), i64s.end()));
  const double inf = std::numeric_limits<double>::infinity();
  // Negative doubles need all bits inverted, not just the sign: a larger magnitude has larger
  // bits, yet must sort earlier. So -inf becomes 00 0F FF.. and -1.0 becomes 40 0F FF...
  const std::vector<Term> f64s = {Term::from_f64(f, -inf), Term::from_f64(f, -1.0), Term::from_f64(f, -0.0),
                                  Term::from_f64(f, 0.0),  Term::from_f64(f, 1e-300), Term::from_f64(f, 1.0),
                                  Term::from_f64(f, inf)};
  EXPECT_TRUE(std::is_sorted(f64s.begin(), f64s.end()));
  // is_sorted accepts equal neighbours, so this shows that they differ. It matters for -0.0 and
  // 0.0, which are equal as doubles but give the distinct terms 7F FF.. and 80 00...
  for (size_t i = 1; i < f64s.size(); ++i) EXPECT_NE(f64s[i - 1], f64s[i]);
  // Whole seconds, so the truncation in from_date leaves the four instants apart.
  const std::vector<Term> dates = {Term::from_date(f, date_of(-2, 0)), Term::from_date(f, date_of(-1, 0)),
                                   Term::from_date(f, date_of(0, 0)), Term::from_date(f, date_of(1, 0))};
  EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end()));

  // Terms order by field first, then by their bytes, a prefix first.
  EXPECT_LT(Term::from_u64(Field(0), 9), Term::from_u64(Field(1), 0));
  EXPECT_LT(Term::from_text(f, "ab"), Term::from_text(f, "abc"));
  // The first differing byte decides before the length does: the longer "abc" still precedes "b".
  EXPECT_LT(Term::from_text(f, "abc"), Term::from_text(f, "b"));
}

// Truncation makes terms of nearby instants equal, so a date read back from a term may differ from
// the one put in.
TEST(TermTest, DatesKeepWholeSecondsTowardZero) {
  const Field f(0);
  const int64_t ten_o_clock = 10 * 3600;
  // Both instants lie in second 36'000 and lose their fraction of 0.2 s or 0.9 s.
  EXPECT_EQ(Term::from_date(f, date_of(ten_o_clock, 200'000'000)),
            Term::from_date(f, date_of(ten_o_clock, 900'000'000)));
  EXPECT_EQ(Term::from_date(f, date_of(-1, -500'000'000)).as_date(), date_of(-1, 0));
  // One nanosecond before 1970 rounds up to 0, while 999'999'999 ns after it rounds down to 0. The
  // term of second 0 therefore covers almost two seconds, one on each side.
  EXPECT_EQ(Term::from_date(f, date_of(0, -1)).as_date(), date_of(0, 0));
  EXPECT_EQ(Term::from_date(f, date_of(0, 999'999'999)).as_date(), date_of(0, 0));
}

// Each reader gives a value only if the code, the length and, for text, the UTF-8 are right;
// otherwise it gives nullopt rather than stopping the thread.
TEST(TermTest, TypedReadersCheckTypeAndLength) {
  const Field f(0);
  EXPECT_EQ(Term::from_u64(f, 7).as_u64(), 7u);
  EXPECT_EQ(Term::from_i64(f, -7).as_i64(), -7);
  EXPECT_EQ(Term::from_f64(f, -2.5).as_f64(), -2.5);
  EXPECT_EQ(Term::from_bool(f, true).as_bool(), true);
  // The returned view points into the bytes of the temporary term, which lives until the end of
  // this statement; keeping the view any longer would leave it dangling.
  EXPECT_EQ(Term::from_text(f, "x").as_str(), "x");
  EXPECT_EQ(Term::from_facet(f, Facet::from_encoded("a")).as_facet(), Facet::from_encoded("a"));
  EXPECT_EQ(Term::from_ip_addr(f, ipv4_mapped(1, 2, 3, 4)).as_ip_addr(), ipv4_mapped(1, 2, 3, 4));
  ASSERT_TRUE(Term::from_bytes(f, bytes_of({1, 2})).as_bytes().has_value());
  // Builds the term again instead of keeping the span from the line above, whose term is already
  // gone.
  EXPECT_EQ(Term::from_bytes(f, bytes_of({1, 2})).as_bytes()->size(), 2u);

  // Another type.
  EXPECT_EQ(Term::from_i64(f, 1).as_u64(), std::nullopt);
  // A U64 and a Date both take 8 bytes, so only the code byte tells them apart.
  EXPECT_EQ(Term::from_u64(f, 1).as_date(), std::nullopt);
  EXPECT_EQ(Term::from_text(f, "x").as_facet(), std::nullopt);
  // The byte 1 would be valid UTF-8, so it is the type Bytes that makes as_str refuse it.
  EXPECT_EQ(Term::from_bytes(f, bytes_of({1})).as_str(), std::nullopt);
  // Wrong lengths, shorter and longer.
  for (const size_t length : {0, 4, 7, 9}) {
    // None of the lengths is 8 or 16, so each one is wrong for all six fixed-size types below.
    const std::vector<uint8_t> value(length, 0x80);
    EXPECT_EQ(Term(f, Type::kU64, value).as_u64(), std::nullopt) << length;
    EXPECT_EQ(Term(f, Type::kI64, value).as_i64(), std::nullopt) << length;
    EXPECT_EQ(Term(f, Type::kF64, value).as_f64(), std::nullopt) << length;
    EXPECT_EQ(Term(f, Type::kBool, value).as_bool(), std::nullopt) << length;
    EXPECT_EQ(Term(f, Type::kDate, value).as_date(), std::nullopt) << length;
    EXPECT_EQ(Term(f, Type::kIpAddr, value).as_ip_addr(), std::nullopt) << length;
  }
  // One byte too many for an address: the length must match exactly, and a longer value is not cut
  // to its first 16 bytes.
  EXPECT_EQ(Term(f, Type::kIpAddr, std::vector<uint8_t>(17, 0)).as_ip_addr(), std::nullopt);
  // Not UTF-8.
  EXPECT_EQ(Term(f, Type::kStr, bytes_of({0xC3})).as_str(), std::nullopt);
  // These three bytes are well-formed in shape but encode the surrogate U+D800, which UTF-8
  // excludes; a check of lead and continuation bytes alone would let them pass.
  EXPECT_EQ(Term(f, Type::kStr, bytes_of({0xED, 0xA0, 0x80})).as_str(), std::nullopt);
  EXPECT_EQ(Term(f, Type::kFacet, bytes_of({0xFF})).as_facet(), std::nullopt);

  // Json: path and nested value split at the first 0x00.
  const Term json(f, Type::kJson, std::string_view("a\x01" "b\0sx", 6));
  // Both spans point into the bytes of `json`, which is why that term is a named variable that
  // outlives them.
  const auto split = json.as_json();
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(std::vector<uint8_t>(split->path.begin(), split->path.end()), bytes_of({'a', 1, 'b'}));
  EXPECT_EQ(std::vector<uint8_t>(split->value.begin(), split->value.end()), bytes_of("sx"));
  // Without a 0x00 there is no end of the path, so nothing is returned rather than a path with an
  // empty value.
  EXPECT_EQ(Term(f, Type::kJson, std::string_view("ab")).as_json(), std::nullopt);
  EXPECT_EQ(Term::from_text(f, "a").as_json(), std::nullopt);
}

TEST(TermTest, DebugText) {
  const Field f(0);
  // Takes the steps separately, so "a/b" is one step holding a slash; the expected text escapes it
  // as a\/b to keep it apart from two steps.
  const auto facet = [](std::initializer_list<std::string_view> steps) {
    return Facet::from_path(std::vector<std::string_view>(steps));
  };
  std::array<uint8_t, 16> v6{};
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  std::array<uint8_t, 16> one_zero_group{};
  // Writes the low byte of each 16-bit group: i = 0 sets byte 1 to 1, and i = 14 sets byte 15 to
  // 8, giving 1:2:3:4:5:6:7:8 before the next line clears the third group.
  for (size_t i = 0; i < 16; i += 2) one_zero_group[i + 1] = static_cast<uint8_t>(i / 2 + 1);
  one_zero_group[5] = 0;  // group 2 is zero: a single zero group is not shortened

  struct Case {
    Term term;
    std::string_view debug;
  };
  // Whole doubles keep their ".0", so F64 1.0 cannot be taken for an integer. The 0x01 between
  // Json path segments is printed as a dot. The view of length 11 is k, 0x00, the code u and the 8
  // bytes of the number 5. With "ab" and 0x00 alone the nested value has no code, so the path is
  // left out as well.
  const Case cases[] = {
      {Term::from_text(Field(2), "hello"), "Term(field=2, type=Str, \"hello\")"},
      {Term::from_text(f, "a\"b\\c\n"), "Term(field=0, type=Str, \"a\\\"b\\\\c\\n\")"},
      {Term::from_u64(f, 1), "Term(field=0, type=U64, 1)"},
      {Term::from_i64(f, -42), "Term(field=0, type=I64, -42)"},
      {Term::from_f64(f, 1.5), "Term(field=0, type=F64, 1.5)"},
      {Term::from_f64(f, 1.0), "Term(field=0, type=F64, 1.0)"},
      {Term::from_f64(f, -0.0), "Term(field=0, type=F64, -0.0)"},
      {Term::from_bool(f, true), "Term(field=0, type=Bool, true)"},
      {Term::from_bool(f, false), "Term(field=0, type=Bool, false)"},
      {Term::from_date(f, date_of(1, 0)), "Term(field=0, type=Date, 1970-01-01T00:00:01Z)"},
      {Term::from_date(f, date_of(-1, -500'000'000)), "Term(field=0, type=Date, 1969-12-31T23:59:59Z)"},
      {Term::from_facet(f, facet({"a/b", "c"})), "Term(field=0, type=Facet, /a\\/b/c)"},
      {Term::from_facet(f, facet({"a\\b"})), "Term(field=0, type=Facet, /a\\\\b)"},
      {Term::from_facet(f, Facet::root()), "Term(field=0, type=Facet, /)"},
      {Term::from_bytes(f, bytes_of({1, 2, 255})), "Term(field=0, type=Bytes, [1, 2, 255])"},
      {Term::from_bytes(f, {}), "Term(field=0, type=Bytes, [])"},
      {Term::from_ip_addr(f, ipv4_mapped(1, 2, 3, 4)), "Term(field=0, type=IpAddr, ::ffff:1.2.3.4)"},
      {Term::from_ip_addr(f, v6), "Term(field=0, type=IpAddr, 2001:db8::1)"},
      {Term::from_ip_addr(f, loopback), "Term(field=0, type=IpAddr, ::1)"},
      {Term::from_ip_addr(f, {}), "Term(field=0, type=IpAddr, ::)"},
      {Term::from_ip_addr(f, one_zero_group), "Term(field=0, type=IpAddr, 1:2:0:4:5:6:7:8)"},
      {Term(f, Type::kJson, std::string_view("a\x01" "b\0sx", 6)), "Term(field=0, type=Json, path=a.b, type=Str, \"x\")"},
      {Term(f, Type::kJson, std::string_view("k\0u\0\0\0\0\0\0\0\x05", 11)),
       "Term(field=0, type=Json, path=k, type=U64, 5)"},
      // Values that cannot be decoded leave their part empty.
      {Term(f, Type::kU64, bytes_of({0, 0, 0, 1})), "Term(field=0, type=U64, )"},
      {Term(f, Type::kDate, bytes_of({0})), "Term(field=0, type=Date, )"},
      {Term(f, Type::kStr, bytes_of({0xFF})), "Term(field=0, type=Str, )"},
      {Term(f, Type::kIpAddr, bytes_of({1, 2, 3, 4})), "Term(field=0, type=IpAddr, )"},
      {Term(f, Type::kJson, std::string_view("ab")), "Term(field=0, type=Json, )"},
      // A path with no nested code after it.
      {Term(f, Type::kJson, std::string_view("ab\0", 3)), "Term(field=0, type=Json, )"},
      {Term(f, Type::kJson, std::string_view("ab\0u\x01", 5)), "Term(field=0, type=Json, path=ab, type=U64, )"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.term.debug_string(), c.debug);
    std::ostringstream out;
    // A value that cannot be decoded is not a failed writing: the stream stays good even where the
    // part is empty.
    EXPECT_TRUE(c.term.fmt(out).good()) << c.debug;
  }
}

// Separates two outcomes: a bad path only marks the stream as failed, while a bad nested code
// throws.
TEST(TermTest, DebugTextFailuresAndStops) {
  const Field f(0);
  // A Json path that is not UTF-8 fails the writing.
  const Term bad_path(f, Type::kJson, bytes_of({0xFF, 0, 's', 'x'}));
  std::ostringstream out;
  bad_path.fmt(out);
  EXPECT_TRUE(out.fail());
  // The path is checked before "path=" is written, so the text ends right after the type, with no
  // closing bracket.
  EXPECT_EQ(out.str(), "Term(field=0, type=Json, ");
  EXPECT_EQ(bad_path.debug_string(), "Term(field=0, type=Json, ");

  // A nested code that is none of the ten is a broken invariant.
  const Term bad_code(f, Type::kJson, bytes_of({'a', 0, 'z', 1}));
  try {
    (void)bad_code.debug_string();
    // Reached only if nothing was thrown; FAIL also leaves the test at once.
    FAIL() << "an invalid nested code was written";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.message(), "The term has an invalid type code");
  }
}

}  // namespace
}  // namespace quillon
