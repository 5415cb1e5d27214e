// The instruction program of an FST regular expression, compiled from the
// parser's tree. Instructions are numbered from 0 in program order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/fst/regex/regex_parser.h"

namespace quillon {

struct FstRegexInst {
  enum class Kind : uint8_t { kMatch, kJump, kSplit, kRange };
  Kind kind = Kind::kMatch;
  // Jump: a = target. Split: a = x, b = y. Range: a = start, b = end byte.
  uint32_t a = 0;
  uint32_t b = 0;

  static FstRegexInst match() { return {Kind::kMatch, 0, 0}; }
  static FstRegexInst jump(uint32_t target) { return {Kind::kJump, target, 0}; }
  static FstRegexInst split(uint32_t x, uint32_t y) { return {Kind::kSplit, x, y}; }
  static FstRegexInst range(uint8_t start, uint8_t end) { return {Kind::kRange, start, end}; }
  bool operator==(const FstRegexInst&) const = default;
  // "Match", "JUMP 3", "SPLIT 1, 4", "RANGE 61-7A".
  std::string to_string() const;
};

// Why a tree cannot be compiled.
enum class FstRegexCompileError : uint8_t { kProgramTooLarge, kLazyRepetition, kEmptyWidthAssertion, kByteClass };

class FstRegexCompiler {
 public:
  static constexpr size_t kInstSize = 24;

  explicit FstRegexCompiler(size_t size_limit) : size_limit_(size_limit) {}

  // Appends the instructions of `hir` (without the final Match).
  Result<void, FstRegexCompileError> compile(const regex::Hir& hir);
  std::vector<FstRegexInst> into_program() && { return std::move(insts_); }

 private:
  Result<void, FstRegexCompileError> c(const regex::Hir& hir);
  Result<void, FstRegexCompileError> c_class(const regex::ClassRanges& ranges);
  Result<void, FstRegexCompileError> c_class_range(uint32_t start, uint32_t end);
  Result<void, FstRegexCompileError> c_repeat(const regex::Hir& hir);
  Result<void, FstRegexCompileError> check_size() const;
  uint32_t pos() const { return static_cast<uint32_t>(insts_.size()); }
  uint32_t empty_split();
  uint32_t empty_jump();
  void set_split(uint32_t at, uint32_t x, uint32_t y);
  void set_jump(uint32_t at, uint32_t target);

  size_t size_limit_;
  std::vector<FstRegexInst> insts_;
};

}  // namespace quillon
