/*
 * Checks the text forms, random generation, parsing, ordering and hashing of segment ids. One
 * fixed sample, kSample, ties printing and parsing together: its bytes must print as the known
 * strings, and those strings must parse back to it. The error cases compare whole messages, so
 * wording and positions are part of what is tested.
 */
#include "engine/index/segment_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace quillon {
namespace {

// Itself shaped like a version 4 id: byte 6 is 0x42 and byte 8 is 0x92, whose top two bits are 10.
constexpr SegmentId::Bytes kSample = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                      0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

TEST(SegmentIdTest, TextForms) {
  const SegmentId id = SegmentId::from_bytes(kSample);
  EXPECT_EQ(id.uuid_string(), "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_EQ(id.hyphenated_uuid_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(id.short_uuid_string(), "67e55044");
  EXPECT_EQ(id.debug_string(), "Seg(67e55044)");
}

TEST(SegmentIdTest, RandomIdsAreVersionFourAndDistinct) {
  std::set<SegmentId> seen;
  for (int i = 0; i < 200; ++i) {
    const SegmentId id = SegmentId::generate_random();
    EXPECT_EQ(id.bytes()[6] >> 4, 4) << id.hyphenated_uuid_string();
    // The variant bits are binary 10, hence 2 after the shift.
    EXPECT_EQ(id.bytes()[8] >> 6, 2) << id.hyphenated_uuid_string();
    const std::string text = id.hyphenated_uuid_string();
    // Character 14 opens the third group and is the high half of byte 6; character 19 opens the
    // fourth and is the high half of byte 8, which the variant limits to 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    // The meta.json form reads back to the same id.
    EXPECT_EQ(SegmentId::from_uuid_string(text).value(), id);
    seen.insert(id);
  }
  // With 122 random bits, a repeat among 200 ids is too unlikely to disturb the test.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SegmentIdTest, ParsesTheFourStandardForms) {
  const SegmentId expected = SegmentId::from_bytes(kSample);
  // The last entry repeats the hyphenated form in upper case; parsing ignores case although
  // printing uses lower case.
  for (const char* text : {
           "67e5504410b1426f9247bb680e5fe0c8",
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
       }) {
    Result<SegmentId, std::string> id = SegmentId::from_uuid_string(text);
    ASSERT_TRUE(id.ok()) << text << ": " << id.error();
    EXPECT_EQ(id.value(), expected) << text;
  }
}

TEST(SegmentIdTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions count bytes from 1. In the entry with the first hyphen missing, a trailing hyphen
  // keeps the length at 36, so the error is at byte 9 and not about the length. In the last entry
  // 34 ASCII bytes precede a two-byte character, which also makes 36 and is shown whole at 35.
  const Case cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 bytes, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected 32, 36, 38 or 45 bytes, found 35"},
      {"67e5504410b1426f9247bb680e5fe0cg", "invalid character: expected a hexadecimal digit, found `g` at 32"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz",
       "invalid character: expected a hexadecimal digit or `-`, found `z` at 36"},
      {"67e5504410b1-426f-9247-bb680e5fe0c8-", "invalid character: expected `-`, found `1` at 9"},
      {"67e55044-10b1-426f-9247+bb680e5fe0c8", "invalid character: expected `-`, found `+` at 24"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: expected `{`, found `(` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character: expected `}`, found `)` at 38"},
      {"urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid prefix: expected `urn:uuid:`"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", "invalid character: expected a hexadecimal digit or `-`, "
                                                     "found `\xc3\xa9` at 35"},
  };
  for (const Case& c : cases) {
    Result<SegmentId, std::string> id = SegmentId::from_uuid_string(c.text);
    ASSERT_FALSE(id.ok()) << c.text;
    EXPECT_EQ(id.error(), c.message) << c.text;
  }
}

TEST(SegmentIdTest, OrdersByBytesAndHashesConsistently) {
  SegmentId::Bytes low{};
  SegmentId::Bytes high{};
  // The larger value sits in the last byte, so the order holds only if comparison starts at byte
  // 0.
  low[15] = 0xFF;
  high[0] = 0x01;
  EXPECT_LT(SegmentId::from_bytes(low), SegmentId::from_bytes(high));
  // The two equal ids collapse into one entry, which needs equal hashes as well as equality.
  std::unordered_set<SegmentId> set{SegmentId::from_bytes(kSample), SegmentId::from_bytes(kSample)};
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace quillon
