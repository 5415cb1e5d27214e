/*
 * Turns a parsed regular expression into a flat instruction program whose jumps and splits name
 * absolute positions. c walks the tree recursively and appends to insts_, handing classes and
 * repetitions to helpers. Forward targets aren't known while a branch is being emitted, so a
 * placeholder goes in first, and set_split or set_jump fills it once pos() has reached the target.
 * Positions must therefore not shift: code is only appended, apart from an unneeded Split dropped
 * from the very end. An error leaves a partial program behind.
 */
#include "engine/fst/regex/compile.h"

#include <cstdio>

#include "engine/common/panic.h"
#include "engine/fst/regex/utf8_sequences.h"

namespace quillon {

std::string FstRegexInst::to_string() const {
  char buf[64];
  switch (kind) {
    case Kind::kMatch:
      return "Match";
    case Kind::kJump:
      std::snprintf(buf, sizeof(buf), "JUMP %u", a);
      return buf;
    case Kind::kSplit:
      std::snprintf(buf, sizeof(buf), "SPLIT %u, %u", a, b);
      return buf;
    case Kind::kRange:
      std::snprintf(buf, sizeof(buf), "RANGE %X-%X", a, b);
      return buf;
  }
  return {};
}

Result<void, FstRegexCompileError> FstRegexCompiler::compile(const regex::Hir& hir) { return c(hir); }

Result<void, FstRegexCompileError> FstRegexCompiler::check_size() const {
  // Counts kInstSize bytes an instruction, so a limit of 10 MiB admits 436,906 instructions. The
  // final Match is added by the caller and isn't counted.
  if (insts_.size() * kInstSize > size_limit_) return FstRegexCompileError::kProgramTooLarge;
  return {};
}

uint32_t FstRegexCompiler::empty_split() {
  insts_.push_back(FstRegexInst::split(0, 0));
  return pos() - 1;
}

uint32_t FstRegexCompiler::empty_jump() {
  insts_.push_back(FstRegexInst::jump(0));
  return pos() - 1;
}

void FstRegexCompiler::set_split(uint32_t at, uint32_t x, uint32_t y) {
  if (insts_[at].kind != FstRegexInst::Kind::kSplit) panic("BUG: Invalid split index.");
  insts_[at] = FstRegexInst::split(x, y);
}

void FstRegexCompiler::set_jump(uint32_t at, uint32_t target) {
  if (insts_[at].kind != FstRegexInst::Kind::kJump) panic("BUG: Invalid jump index.");
  insts_[at] = FstRegexInst::jump(target);
}

Result<void, FstRegexCompileError> FstRegexCompiler::c(const regex::Hir& hir) {
  using K = regex::Hir::Kind;
  switch (hir.kind) {
    case K::kEmpty:
      break;
    case K::kLiteral:
      for (uint8_t b : hir.bytes) insts_.push_back(FstRegexInst::range(b, b));
      break;
    case K::kClassUnicode:
      QUILLON_TRY(c_class(hir.ranges));
      break;
    case K::kClassBytes:
      return FstRegexCompileError::kByteClass;
    case K::kLook:
      return FstRegexCompileError::kEmptyWidthAssertion;
    case K::kRepetition:
      if (!hir.greedy) return FstRegexCompileError::kLazyRepetition;
      QUILLON_TRY(c_repeat(hir));
      break;
    case K::kCapture:
      QUILLON_TRY(c(hir.subs[0]));
      break;
    case K::kConcat:
      for (const auto& sub : hir.subs) QUILLON_TRY(c(sub));
      break;
    case K::kAlternation: {
      if (hir.subs.empty()) break;
      std::vector<uint32_t> jumps;
      for (size_t i = 0; i + 1 < hir.subs.size(); ++i) {
        const uint32_t split = empty_split();
        const uint32_t x = pos();
        QUILLON_TRY(c(hir.subs[i]));
        jumps.push_back(empty_jump());
        // pos() is now just past the Jump, where the next branch begins. For ab|cd this gives
        // SPLIT 1, 4 at 0 and, at 3, a Jump that is later patched to 6.
        set_split(split, x, pos());
      }
      QUILLON_TRY(c(hir.subs.back()));
      const uint32_t end = pos();
      for (uint32_t j : jumps) set_jump(j, end);
      break;
    }
  }
  // Checked after each node, so a huge counted repetition stops at the first copy that passes the
  // limit.
  return check_size();
}

Result<void, FstRegexCompileError> FstRegexCompiler::c_class(const regex::ClassRanges& cls) {
  const auto& ranges = cls.ranges();
  if (ranges.empty()) {
    // A class no character satisfies: a byte range that accepts no byte, so
    // that the expression matches nothing (rather than the empty string).
    insts_.push_back(FstRegexInst::range(1, 0));
    return {};
  }
  std::vector<uint32_t> jumps;
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    const uint32_t split = empty_split();
    const uint32_t x = pos();
    QUILLON_TRY(c_class_range(ranges[i].start, ranges[i].end));
    jumps.push_back(empty_jump());
    set_split(split, x, pos());
    QUILLON_TRY(check_size());
  }
  QUILLON_TRY(c_class_range(ranges.back().start, ranges.back().end));
  const uint32_t end = pos();
  for (uint32_t j : jumps) set_jump(j, end);
  return {};
}

Result<void, FstRegexCompileError> FstRegexCompiler::c_class_range(uint32_t start, uint32_t end) {
  // One range of code points can need several byte sequences: 7F to 80 becomes 7F alone and C2 80.
  // The sequences are alternatives, and within one the Ranges follow each other byte by byte.
  const auto seqs = regex::utf8_sequences(start, end);
  if (seqs.empty()) panic("non-empty char class");
  std::vector<uint32_t> jumps;
  for (size_t i = 0; i + 1 < seqs.size(); ++i) {
    const uint32_t split = empty_split();
    const uint32_t x = pos();
    for (uint8_t k = 0; k < seqs[i].len; ++k) {
      insts_.push_back(FstRegexInst::range(seqs[i].ranges[k].start, seqs[i].ranges[k].end));
    }
    jumps.push_back(empty_jump());
    set_split(split, x, pos());
  }
  const auto& last = seqs.back();
  for (uint8_t k = 0; k < last.len; ++k) insts_.push_back(FstRegexInst::range(last.ranges[k].start, last.ranges[k].end));
  const uint32_t after = pos();
  for (uint32_t j : jumps) set_jump(j, after);
  return {};
}

Result<void, FstRegexCompileError> FstRegexCompiler::c_repeat(const regex::Hir& hir) {
  const regex::Hir& sub = hir.subs[0];
  for (uint32_t i = 0; i < hir.min; ++i) {
    const uint32_t before = pos();
    QUILLON_TRY(c(sub));
    // An expression without instructions repeats to nothing; stop rather
    // than loop up to a count of billions.
    if (pos() == before) break;
  }
  // Without an upper bound the loop returns to its Split: a* is SPLIT 1, 3, then RANGE 61-61, then
  // JUMP 0. With min 1 a mandatory copy comes first, so a+ holds the Range for a twice.
  if (!hir.max) {
    const uint32_t split = empty_split();
    const uint32_t x = pos();
    QUILLON_TRY(c(sub));
    insts_.push_back(FstRegexInst::jump(split));
    set_split(split, x, pos());
    return {};
  }
  std::vector<std::pair<uint32_t, uint32_t>> optional_copies;
  for (uint32_t i = hir.min; i < *hir.max; ++i) {
    const uint32_t split = empty_split();
    const uint32_t start = pos();
    QUILLON_TRY(c(sub));
    if (pos() == start) {
      // Takes back the Split just emitted, as it would guard nothing.
      insts_.pop_back();
      break;
    }
    optional_copies.push_back({split, start});
  }
  const uint32_t end = pos();
  // Every Split leaves for the common end, since giving up one optional copy gives up the later
  // ones too: a{0,3} has Splits at 0, 2 and 4, all with y = 6.
  for (const auto& [split, start] : optional_copies) set_split(split, start, end);
  return {};
}

}  // namespace quillon
