/*
 * Compares compiled programs instruction by instruction with hand-written ones, and checks the
 * error for each kind of tree the compiler refuses. Patterns go through the real parser first, so
 * a failure here can come from either stage. Since targets are absolute positions, one instruction
 * more or less moves the targets behind it and changes the expected lists.
 */
#include "engine/fst/regex/compile.h"

#include <gtest/gtest.h>

#include "engine/common/testing/test_util.h"
#include "engine/fst/regex/regex_parser.h"

namespace quillon {
namespace {

using I = FstRegexInst;

std::vector<FstRegexInst> program(std::string_view pattern) {
  auto hir = regex::parse_regex(pattern);
  EXPECT_TRUE(hir.ok()) << pattern;
  FstRegexCompiler c(10 * 1024 * 1024);
  EXPECT_TRUE(c.compile(hir.value()).ok()) << pattern;
  auto p = std::move(c).into_program();
  // compile leaves out the final Match, so it is added here as FstRegex::create does; Jumps and
  // Splits may already point to its position.
  p.push_back(I::match());
  return p;
}

TEST(FstRegexCompiler, Programs) {
  struct Case {
    const char* pattern;
    std::vector<FstRegexInst> expected;
  };
  const Case cases[] = {
      {"abc", {I::range(0x61, 0x61), I::range(0x62, 0x62), I::range(0x63, 0x63), I::match()}},
      {"", {I::match()}},
      {"ab|cd",
       {I::split(1, 4), I::range(0x61, 0x61), I::range(0x62, 0x62), I::jump(6), I::range(0x63, 0x63),
        I::range(0x64, 0x64), I::match()}},
      {"a*", {I::split(1, 3), I::range(0x61, 0x61), I::jump(0), I::match()}},
      {"a{2,3}", {I::range(0x61, 0x61), I::range(0x61, 0x61), I::split(3, 4), I::range(0x61, 0x61), I::match()}},
      {"(a)?", {I::split(1, 2), I::range(0x61, 0x61), I::match()}},
      {"[a-cx]", {I::split(1, 3), I::range(0x61, 0x63), I::jump(4), I::range(0x78, 0x78), I::match()}},
      // One scalar range, two UTF-8 lengths.
      {"[\\x{7F}-\\x{80}]", {I::split(1, 3), I::range(0x7F, 0x7F), I::jump(5), I::range(0xC2, 0xC2),
                            I::range(0x80, 0x80), I::match()}},
      // A class no character satisfies matches nothing, not the empty term.
      {"[^\\x00-\\x{10FFFF}]", {I::range(1, 0), I::match()}},
  };
  for (const Case& c : cases) EXPECT_EQ(program(c.pattern), c.expected) << c.pattern;
}

TEST(FstRegexCompiler, InstructionTexts) {
  EXPECT_EQ(I::match().to_string(), "Match");
  EXPECT_EQ(I::jump(12).to_string(), "JUMP 12");
  EXPECT_EQ(I::split(1, 4).to_string(), "SPLIT 1, 4");
  // Bytes print in hexadecimal without padding, so 0x0A becomes A.
  EXPECT_EQ(I::range(0x0A, 0xBF).to_string(), "RANGE A-BF");
}

TEST(FstRegexCompiler, RefusedNodes) {
  struct Case {
    const char* pattern;
    FstRegexCompileError error;
  };
  // The last pattern fails on size alone: at 24 bytes an instruction, 10 MiB leaves about 4
  // instructions for each of the 100,000 copies, and the class takes more.
  const Case cases[] = {
      {"a+?", FstRegexCompileError::kLazyRepetition},
      {"x^", FstRegexCompileError::kEmptyWidthAssertion},
      {"(?-u)[ab]", FstRegexCompileError::kByteClass},
      {"[\\x{80}-\\x{10FFFF}]{100000}", FstRegexCompileError::kProgramTooLarge},
  };
  for (const Case& c : cases) {
    auto hir = regex::parse_regex(c.pattern);
    ASSERT_TRUE(hir.ok()) << c.pattern;
    FstRegexCompiler compiler(10 * 1024 * 1024);
    auto r = compiler.compile(hir.value());
    ASSERT_FALSE(r.ok()) << c.pattern;
    EXPECT_EQ(r.error(), c.error) << c.pattern;
  }
}

TEST(FstRegexCompiler, EmptyRepetitionsDoNotLoop) {
  // The first pattern ends in the loop over mandatory copies, the second in the loop over optional
  // ones, which also has to drop its Split so that the Range for a lands at 0.
  EXPECT_EQ(program("(?:){4000000000}"), std::vector<FstRegexInst>{I::match()});
  EXPECT_EQ(program("(){0,4000000000}a"), (std::vector<FstRegexInst>{I::range(0x61, 0x61), I::match()}));
}

}  // namespace
}  // namespace quillon
