/*
 * Runs a pattern through parser, compiler and DFA builder, stopping at the first stage that fails
 * and turning its failure into an FstRegexError. It also words these errors and renders the
 * finished automaton as text. The result keeps its own copy of the pattern beside the DFA, so the
 * caller's string need not outlive it.
 */
#include "engine/fst/regex/fst_regex.h"

#include <cstdio>

#include "engine/fst/regex/regex_parser.h"

namespace quillon {
namespace {

// The pattern as a quoted string with escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // unsigned char keeps bytes from 0x80 up out of the c < 0x20 test below, so UTF-8 text passes
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof(buf), "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string FstRegexError::to_string() const {
  switch (kind_) {
    case Kind::kParseFailed:
      return message_;
    case Kind::kProgramTooLarge:
      // limit_ counts bytes here and states in the next case.
      return "Compiled regex exceeds size limit of " + std::to_string(limit_) + " bytes";
    case Kind::kDfaTooLarge:
      return "Compiled regex exceeds size limit of " + std::to_string(limit_) + " states";
    case Kind::kLazyRepetition:
      return "Lazy reptition operators such as '+?' are not allowed.";
    case Kind::kEmptyWidthAssertion:
      return "Empty match operators are not allowed (hopefully temporary).";
    case Kind::kByteClass:
      return "Byte literals are not allowed.";
  }
  return {};
}

Result<FstRegex, FstRegexError> FstRegex::create(std::string_view pattern) {
  auto hir = regex::parse_regex(pattern);
  if (!hir.ok()) return FstRegexError::parse_failed(std::move(hir).error());
  FstRegexCompiler compiler(kSizeLimit);
  auto compiled = compiler.compile(hir.value());
  if (!compiled.ok()) {
    switch (compiled.error()) {
      case FstRegexCompileError::kProgramTooLarge:
        return FstRegexError::program_too_large(kSizeLimit);
      case FstRegexCompileError::kLazyRepetition:
        return FstRegexError::lazy_repetition();
      case FstRegexCompileError::kEmptyWidthAssertion:
        return FstRegexError::empty_width_assertion();
      case FstRegexCompileError::kByteClass:
        return FstRegexError::byte_class();
    }
  }
  std::vector<FstRegexInst> program = std::move(compiler).into_program();
  // Added after the compiler's size checks, so it doesn't count towards kSizeLimit. It gives the
  // last Range a successor and lets the DFA mark its accepting states.
  program.push_back(FstRegexInst::match());
  auto dfa = FstRegexDfa::build(std::move(program));
  // build comes back empty only when the state limit is passed, so the error needs no further
  // cause.
  if (!dfa) return FstRegexError::dfa_too_large(FstRegexDfa::kStateLimit);
  return FstRegex(std::string(pattern), std::move(*dfa));
}

std::string FstRegex::fmt() const { return "Regex(" + quoted(pattern_) + ")\n" + dfa_.debug_string(); }

}  // namespace quillon
