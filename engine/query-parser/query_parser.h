// QueryParser: the text a user typed, turned into an executable Query for
// one index.
//
//   QueryParser parser(index.schema(), {content, filename}, index.tokenizers());
//   parser.set_conjunction_by_default();   // words must all match
//   parser.set_regexes_allowed(false);     // "/.../" leaves are refused
//   Result<std::unique_ptr<Query>, QueryParserError> query = parser.parse_query(text);
//   if (!query.ok()) show(query.error().to_string());
//
// Component `query-parser`. It may include the engine components below it:
// common, schema, tokenizer, index, fst, query and query-grammar. A parse
// runs in stages: the grammar reads the text into a UserInputAst and
// repeated clauses are dropped (engine/query-grammar); the tree is converted
// into a LogicalAst, every field name resolved against the schema, every
// literal analysed with its field's tokenizer or parsed as the field's value
// type, collecting every problem met rather than stopping at the first; the
// parse fails with the leftmost problem, or the flattened tree becomes the
// engine's queries (term, phrase, phrase prefix, range, term set, regular
// expression, fuzzy, all, boolean and boost queries).
//
// A range with both ends open ("[* TO *]") adds nothing to the query and is
// no error.
//
// Thread safety: parse_query only reads the parser, so one parser may serve
// several threads at once; the setters must not run during a parse.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/occur.h"
#include "engine/common/result.h"
#include "engine/index/index.h"
#include "engine/query-grammar/user_input_ast.h"
#include "engine/query-parser/logical_ast.h"
#include "engine/query-parser/query_parser_error.h"
#include "engine/query/weight.h"
#include "engine/schema/schema.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace quillon {

// How the single terms of one field are matched approximately.
struct FuzzySettings {
  // Terms that begin with a text within the distance match too.
  bool prefix = false;
  // 0, 1 or 2 edits; more is refused when the query is compiled.
  uint8_t distance = 1;
  // An exchange of two neighbouring characters counts as one edit.
  bool transposition_cost_one = true;
};

using FuzzySettingsMap = std::unordered_map<Field, FuzzySettings>;

class QueryParser {
 public:
  // `default_fields`: searched, in this order, by a clause naming no field.
  QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizer_manager);
  // The index's schema and tokenizer manager.
  static QueryParser for_index(const Index& index, std::vector<Field> default_fields);

  // Clauses written without "+", "-", AND or OR grouping become required
  // (Must) instead of optional (Should).
  void set_conjunction_by_default() { default_occur_ = Occur::kMust; }
  // Regular-expression leaves ("field:/pattern/") are accepted unless this
  // is set to false.
  void set_regexes_allowed(bool allowed) { regexes_allowed_ = allowed; }
  // Scores of literals matched in `field` are multiplied by `boost`.
  void set_field_boost(Field field, float boost) { field_boosts_[field] = boost; }
  // Single terms of `field` become fuzzy term queries.
  void set_field_fuzzy(Field field, FuzzySettings settings) { fuzzy_settings_[field] = settings; }

  // The query, or the first problem of the text. An empty or blank text
  // gives a query that matches nothing.
  Result<std::unique_ptr<Query>, QueryParserError> parse_query(std::string_view query) const;

  // ---- the stages, for tests and for the snippet and keyword code ----

  // The tree of a syntax tree, with every problem met, in the order of the
  // query text.
  std::pair<LogicalAst, std::vector<QueryParserError>> to_logical_ast(const UserInputAst& ast) const;
  // One leaf; nothing comes only with at least one error.
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> leaf_to_logical_ast(
      const UserInputLeaf& leaf) const;
  // The one term a range bound or set element stands for in `field` (with a
  // JSON path inside it, possibly empty).
  Result<Term, QueryParserError> boundary_term(Field field, std::string_view json_path, std::string_view text) const;

  const Schema& schema() const { return schema_; }
  const std::vector<Field>& default_fields() const { return default_fields_; }
  Occur default_occur() const { return default_occur_; }
  bool regexes_allowed() const { return regexes_allowed_; }

 private:
  // The leaves of one literal in one field (zero, one or two), or its
  // problem.
  Result<std::vector<LogicalLeaf>, QueryParserError> literal_leaves(Field field, std::string_view json_path,
                                                                    const UserInputLiteral& literal) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> literal_to_logical_ast(
      const UserInputLiteral& literal) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> range_to_logical_ast(
      const UserInputLeaf::Range& range) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> set_to_logical_ast(
      const UserInputLeaf::Set& set) const;
  std::pair<std::optional<LogicalAst>, std::vector<QueryParserError>> regex_to_logical_ast(
      const UserInputLeaf::Regex& regex) const;

  Schema schema_;
  std::vector<Field> default_fields_;
  TokenizerManager tokenizer_manager_;
  std::unordered_map<Field, float> field_boosts_;
  FuzzySettingsMap fuzzy_settings_;
  Occur default_occur_ = Occur::kShould;
  bool regexes_allowed_ = true;
};

namespace query_parser {

// The flattened tree as engine queries: empty clauses dropped first
// (nothing left: EmptyQuery); clauses become boolean queries, boosts boost
// queries, term leaves term queries (fuzzy ones for the fields of
// `fuzzy_settings`), phrases phrase or phrase-prefix queries, ranges range
// queries, sets term-set queries.
std::unique_ptr<Query> convert_to_query(const FuzzySettingsMap& fuzzy_settings, LogicalAst ast);

// The JSON term prefix of `path` inside `field`: the path's segments (split
// at unescaped dots; with expand_dots, dots inside a segment split too)
// joined by 0x01, then the end byte 0x00, as the bytes after the Json type
// code.
std::string json_term_prefix(std::string_view path, bool expand_dots);
// The typed term of `text` under a JSON prefix: a date (whole seconds when
// `truncate_dates`), an i64, a u64, an f64 or a bool, in this order of
// trial; nothing when the text is none of them.
std::optional<Term> json_typed_term(Field field, const std::string& prefix, std::string_view text,
                                    bool truncate_dates);

}  // namespace query_parser
}  // namespace quillon
