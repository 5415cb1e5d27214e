// QueryParserError: why the query parser refused a query text.
//
// Component `query-parser`. Seventeen kinds, in a fixed order (the kind's
// number); the kinds with payloads own their texts. to_string() gives the
// display text the search service shows the user (inside its own
// "解析查询失败: {}").
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace quillon {

class QueryParserError {
 public:
  enum class Kind : uint8_t {
    kSyntaxError = 0,
    kUnsupportedQuery = 1,
    kFieldDoesNotExist = 2,
    kExpectedInt = 3,
    kExpectedBase64 = 4,
    kExpectedFloat = 5,
    kExpectedBool = 6,
    kOnlyExcludingTerms = 7,
    kNoDefaultFieldDeclared = 8,
    kFieldNotIndexed = 9,
    kFieldDoesNotHavePositionsIndexed = 10,
    kPhraseNeedsTwoTerms = 11,
    kTokenizerNotFound = 12,
    kRangeMustNotHavePhrase = 13,
    kDateFormatError = 14,
    kFacetFormatError = 15,
    kIpFormatError = 16,
  };

  // "Syntax Error: {text}".
  static QueryParserError syntax_error(std::string text) { return {Kind::kSyntaxError, std::move(text)}; }
  // "Unsupported query: {text}".
  static QueryParserError unsupported_query(std::string text) { return {Kind::kUnsupportedQuery, std::move(text)}; }
  // "Field does not exist: '{name}'".
  static QueryParserError field_does_not_exist(std::string name) {
    return {Kind::kFieldDoesNotExist, std::move(name)};
  }
  // "Expected a valid integer: '{why}'", `why` naming the failure.
  static QueryParserError expected_int(std::string why) { return {Kind::kExpectedInt, std::move(why)}; }
  // "Expected base64: '{why}'".
  static QueryParserError expected_base64(std::string why) { return {Kind::kExpectedBase64, std::move(why)}; }
  // "Expected a valid float: '{why}'".
  static QueryParserError expected_float(std::string why) { return {Kind::kExpectedFloat, std::move(why)}; }
  // "Expected a bool value: '{why}'".
  static QueryParserError expected_bool(std::string why) { return {Kind::kExpectedBool, std::move(why)}; }
  // "Invalid query: Only excluding terms given".
  static QueryParserError only_excluding_terms() { return {Kind::kOnlyExcludingTerms, {}}; }
  // "No default field declared and no field specified in query".
  static QueryParserError no_default_field_declared() { return {Kind::kNoDefaultFieldDeclared, {}}; }
  // "The field '{name}' is not declared as indexed".
  static QueryParserError field_not_indexed(std::string name) { return {Kind::kFieldNotIndexed, std::move(name)}; }
  // "The field '{name}' does not have positions indexed".
  static QueryParserError field_does_not_have_positions_indexed(std::string name) {
    return {Kind::kFieldDoesNotHavePositionsIndexed, std::move(name)};
  }
  // "The phrase '"{phrase}"' does not produce at least two terms using the
  // tokenizer '"{tokenizer}"'" (both in their quoted form).
  static QueryParserError phrase_needs_two_terms(std::string phrase, std::string tokenizer) {
    return {Kind::kPhraseNeedsTwoTerms, std::move(phrase), std::move(tokenizer)};
  }
  // "The tokenizer '"{tokenizer}"' for the field '"{field}"' is unknown".
  static QueryParserError tokenizer_not_found(std::string tokenizer, std::string field) {
    return {Kind::kTokenizerNotFound, std::move(tokenizer), std::move(field)};
  }
  // "A range query cannot have a phrase as one of the bounds".
  static QueryParserError range_must_not_have_phrase() { return {Kind::kRangeMustNotHavePhrase, {}}; }
  // "The date field has an invalid format" (`why` is kept, not shown).
  static QueryParserError date_format_error(std::string why) { return {Kind::kDateFormatError, std::move(why)}; }
  // "The facet field is malformed: Failed to parse the facet string:
  // '{text}'".
  static QueryParserError facet_format_error(std::string text) { return {Kind::kFacetFormatError, std::move(text)}; }
  // "The ip field is malformed: {why}".
  static QueryParserError ip_format_error(std::string why) { return {Kind::kIpFormatError, std::move(why)}; }

  Kind kind() const { return kind_; }
  // The first payload text (empty for kinds without one).
  const std::string& text() const { return first_; }
  // The second payload text of PhraseNeedsTwoTerms and TokenizerNotFound.
  const std::string& second_text() const { return second_; }

  std::string to_string() const;

  bool operator==(const QueryParserError&) const = default;

 private:
  QueryParserError(Kind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
};

inline std::ostream& operator<<(std::ostream& out, const QueryParserError& e) { return out << e.to_string(); }

}  // namespace quillon
