/*
 * Pins down the exact range lists that the set operations, negation and case folding leave in a
 * class, and spot-checks the named classes by membership. Comparing whole lists also checks the
 * canonical form, because split or unsorted ranges would differ even with the same members. The
 * operations change their object in place, so each runs on its own copy or a fresh class.
 */
#include "engine/fst/regex/class_ranges.h"

#include <gtest/gtest.h>

namespace quillon::regex {
namespace {

using V = std::vector<ClassRange>;

TEST(ClassRanges, SetOperations) {
  ClassRanges a(V{{'a', 'f'}, {'x', 'z'}});
  // b covers the gap g to w between a's two ranges, so the union closes into one range, while z,
  // beyond b's end y, survives the difference.
  ClassRanges b(V{{'d', 'y'}});
  ClassRanges u = a;
  u.union_with(b);
  EXPECT_EQ(u.ranges(), (V{{'a', 'z'}}));
  ClassRanges i = a;
  i.intersect(b);
  EXPECT_EQ(i.ranges(), (V{{'d', 'f'}, {'x', 'y'}}));
  ClassRanges d = a;
  d.difference(b);
  EXPECT_EQ(d.ranges(), (V{{'a', 'c'}, {'z', 'z'}}));
  ClassRanges x = a;
  x.symmetric_difference(b);
  EXPECT_EQ(x.ranges(), (V{{'a', 'c'}, {'g', 'w'}, {'z', 'z'}}));
  // Adjacent ranges merge; unsorted input is sorted.
  EXPECT_EQ(ClassRanges(V{{'c', 'd'}, {'a', 'b'}}).ranges(), (V{{'a', 'd'}}));
}

TEST(ClassRanges, NegationLeavesOutSurrogates) {
  ClassRanges a(V{{'b', 'b'}});
  a.negate(kMaxScalar);
  // Without the gap for surrogates the last two ranges would be one, from c to 0x10FFFF.
  EXPECT_EQ(a.ranges(), (V{{0, 'a'}, {'c', 0xD7FF}, {0xE000, kMaxScalar}}));
  ClassRanges bytes(V{{0, 0x7F}});
  bytes.negate(0xFF);
  EXPECT_EQ(bytes.ranges(), (V{{0x80, 0xFF}}));
}

TEST(ClassRanges, SimpleCaseFolding) {
  ClassRanges k(V{{'k', 'k'}});
  k.case_fold_simple();
  // U+212A, the Kelvin sign, folds to k, so one letter grows to three ranges; none of them touch,
  // so none merge.
  EXPECT_EQ(k.ranges(), (V{{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
  ClassRanges greek(V{{0x3C3, 0x3C3}});  // σ
  greek.case_fold_simple();
  EXPECT_TRUE(greek.contains(0x3A3));  // Σ
  EXPECT_TRUE(greek.contains(0x3C2));  // ς
  ClassRanges digits(V{{'0', '9'}});
  digits.case_fold_simple();
  EXPECT_EQ(digits.ranges(), (V{{'0', '9'}}));
}

TEST(ClassRanges, NamedClasses) {
  auto greek = unicode_property("Greek", std::nullopt);
  ASSERT_TRUE(greek.error.empty());
  EXPECT_TRUE(greek.ranges.contains(0x3B1));
  EXPECT_FALSE(greek.ranges.contains('a'));
  auto lu = unicode_property("Lu", std::nullopt);
  ASSERT_TRUE(lu.error.empty());
  EXPECT_TRUE(lu.ranges.contains('Q'));
  EXPECT_FALSE(lu.ranges.contains('q'));
  auto han = unicode_property("sc", std::string_view("Han"));
  ASSERT_TRUE(han.error.empty());
  EXPECT_TRUE(han.ranges.contains(0x4E2D));
  // An unknown name and an unknown value of a known property give different texts.
  EXPECT_EQ(unicode_property("NoSuchThing", std::nullopt).error, "Unicode property not found");
  EXPECT_EQ(unicode_property("gc", std::string_view("Nope")).error, "Unicode property value not found");

  EXPECT_TRUE(perl_class('w', true).contains(0x4E2D));
  EXPECT_TRUE(perl_class('d', true).contains(0x0663));  // Arabic-Indic three
  EXPECT_FALSE(perl_class('d', false).contains(0x0663));
  EXPECT_TRUE(perl_class('s', true).contains(0x3000));
  ASSERT_TRUE(ascii_class("xdigit").has_value());
  EXPECT_EQ(ascii_class("xdigit")->ranges(), (V{{'0', '9'}, {'A', 'F'}, {'a', 'f'}}));
  EXPECT_FALSE(ascii_class("nope").has_value());
}

}  // namespace
}  // namespace quillon::regex
