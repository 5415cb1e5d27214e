/*
 * Turns query text into a Query in stages. parse_query() has the grammar build a syntax tree,
 * to_logical_ast() resolves field names and encodes values against the schema, and
 * convert_to_query() maps the flattened result onto query objects. Errors are collected while the
 * walk goes on, and parse_query() returns the first one at the end. The conversion methods are
 * const and read the parser's settings, such as schema, default fields, tokenizers and boosts.
 * Literals and range or set values take separate routes, since a literal may produce several terms
 * while a bound must be exactly one.
 */
#include "engine/query-parser/query_parser.h"

#include <cmath>
#include <limits>

#include "engine/common/json_path.h"
#include "engine/common/ordered_u64.h"
#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/query-grammar/query_grammar.h"
#include "engine/query-parser/value_parsers.h"
#include "engine/query/boolean_query.h"
#include "engine/query/boost_query.h"
#include "engine/query/const_scorer.h"
#include "engine/query/fuzzy_term_query.h"
#include "engine/query/phrase_prefix_query.h"
#include "engine/query/phrase_query.h"
#include "engine/query/regex_query.h"
#include "engine/query/term_query.h"
#include "engine/query/term_set_query.h"

namespace quillon {
namespace {

// Boosts this close to 1.0 are no boost.
constexpr float kF32Epsilon = 1.1920929e-7f;

using Errors = std::vector<QueryParserError>;
using Converted = std::pair<std::optional<LogicalAst>, Errors>;

Converted failed(QueryParserError error) { return {std::nullopt, Errors{std::move(error)}}; }
Converted node_only(LogicalAst node) { return {std::optional<LogicalAst>(std::move(node)), Errors{}}; }

// Most significant byte first, so comparing the bytes orders them like the numbers, which range
// bounds rely on: 258 gives six zero bytes, then 1 and 2.
std::string be_bytes(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * (7 - i)));
  return out;
}

// The type byte sits between path and value, so equal value bytes of different types stay
// different terms. prefix has to end in the 0x00 that json_term_prefix() appends.
Term json_term(Field field, const std::string& prefix, Type type, std::string_view value) {
  std::string bytes = prefix;
  bytes.push_back(static_cast<char>(type_code(type)));
  bytes.append(value);
  return Term(field, Type::kJson, bytes);
}

// A 0x00 byte ends a path inside a JSON term, so no indexed key holds one
// (the writer skips such keys): a path with one names nothing.
bool usable_json_path(std::string_view path) { return path.find('\0') == std::string_view::npos; }

// A date term at full nanosecond precision (range bounds).
Term exact_date_term(Field field, DateTime date) {
  // i64_to_ordered_u64 maps signed values to unsigned ones in the same order, so dates before 1970
  // sort ahead of later ones as bytes.
  return Term(field, Type::kDate, be_bytes(i64_to_ordered_u64(date.into_timestamp_nanos())));
}

struct AnalysedToken {
  uint64_t position;
  std::string text;
};

// Positions are kept beside the texts because a phrase is built from them rather than from the
// index in the list, so a gap left by the analyser survives.
std::vector<AnalysedToken> analyse(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<AnalysedToken> tokens;
  auto stream = analyzer.token_stream(text);
  while (const Token* token = stream->next()) tokens.push_back({token->position, token->text});
  return tokens;
}

// The term of a value of a typed (not text, not JSON) field; dates to whole
// seconds when `truncate_dates`.
Result<Term, QueryParserError> typed_term(Field field, FieldType::Code code, std::string_view text,
                                          bool truncate_dates) {
  // A parser's error is handed on unchanged. Text and JSON fields must be dealt with by the caller
  // before this point; they leave the switch and panic.
  switch (code) {
    case FieldType::Code::kU64: {
      auto v = query_parser::parse_u64(text);
      if (!v.ok()) return std::move(v).error();
      return Term::from_u64(field, *v);
    }
    case FieldType::Code::kI64: {
      auto v = query_parser::parse_i64(text);
      if (!v.ok()) return std::move(v).error();
      return Term::from_i64(field, *v);
    }
    case FieldType::Code::kF64: {
      auto v = query_parser::parse_f64(text);
      if (!v.ok()) return std::move(v).error();
      return Term::from_f64(field, *v);
    }
    case FieldType::Code::kBool: {
      auto v = query_parser::parse_bool(text);
      if (!v.ok()) return std::move(v).error();
      return Term::from_bool(field, *v);
    }
    case FieldType::Code::kDate: {
      const std::optional<DateTime> date = DateTime::parse_rfc3339(text);
      if (!date) return QueryParserError::date_format_error("not an RFC 3339 date-time");
      // A literal date stands for its whole second, while a range bound keeps its nanoseconds, so
      // a bound at half a second is not moved to the full one.
      return truncate_dates ? Term::from_date(field, *date) : exact_date_term(field, *date);
    }
    case FieldType::Code::kFacet: {
      auto v = query_parser::facet_from_text(text);
      if (!v.ok()) return std::move(v).error();
      return Term::from_facet(field, Facet::from_encoded(std::move(v).value()));
    }
    case FieldType::Code::kBytes: {
      auto v = query_parser::bytes_from_base64(text);
      if (!v.ok()) return std::move(v).error();
      return Term::from_bytes(field, *v);
    }
    case FieldType::Code::kIpAddr: {
      auto v = query_parser::parse_ip(text);
      if (!v.ok()) return std::move(v).error();
      return Term::from_ip_addr(field, *v);
    }
    case FieldType::Code::kStr:
    case FieldType::Code::kJsonObject:
      break;
  }
  panic("typed_term: text and JSON values are analysed, not parsed");
}

}  // namespace

namespace query_parser {

// The closing 0x00 ends the path, so the prefix for path a does not also match terms under path
// ab.
std::string json_term_prefix(std::string_view path, bool expand_dots) {
  JsonPathWriter writer = JsonPathWriter::with_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(path)) writer.push(segment);
  std::string prefix(writer.as_str());
  prefix.push_back('\0');
  return prefix;
}

// The first type that accepts the text wins, so the order decides: 5 would suit several number
// types and becomes I64, 9223372036854775808 overflows that and becomes U64, 1.5 becomes F64, true
// becomes Bool. Plain words give nullopt, and boundary_term() then falls back to a string term.
std::optional<Term> json_typed_term(Field field, const std::string& prefix, std::string_view text,
                                    bool truncate_dates) {
  if (const std::optional<DateTime> date = DateTime::parse_rfc3339(text)) {
    int64_t nanos = date->into_timestamp_nanos();
    if (truncate_dates) nanos = nanos / 1'000'000'000 * 1'000'000'000;
    return json_term(field, prefix, Type::kDate, be_bytes(i64_to_ordered_u64(nanos)));
  }
  if (auto i = parse_i64(text); i.ok()) return json_term(field, prefix, Type::kI64, be_bytes(i64_to_ordered_u64(*i)));
  if (auto u = parse_u64(text); u.ok()) return json_term(field, prefix, Type::kU64, be_bytes(*u));
  if (auto f = parse_f64(text); f.ok()) {
    const double v = *f;
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // A whole number is encoded as an integer whatever its spelling, so 3.0 and 3 give the same
    // term.
    if (std::isfinite(v) && std::trunc(v) == v) {
      if (v >= -kTwo63 && v <= kTwo63) {
        // 2^63 is a double but one past the largest int64_t, and casting it would be undefined
        // behaviour, so it is set to the maximum, 2^63 - 1. -2^63 fits and casts exactly.
        const int64_t i = v >= kTwo63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
        return json_term(field, prefix, Type::kI64, be_bytes(i64_to_ordered_u64(i)));
      }
      if (v > kTwo63 && v <= kTwo64) {
        // The same cap one size up: 2^64 becomes 2^64 - 1. Whole values beyond it, such as 1e20,
        // and those below -2^63 fall through to F64.
        const uint64_t u = v >= kTwo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
        return json_term(field, prefix, Type::kU64, be_bytes(u));
      }
    }
    return json_term(field, prefix, Type::kF64, be_bytes(f64_to_ordered_u64(v)));
  }
  if (auto b = parse_bool(text); b.ok()) return json_term(field, prefix, Type::kBool, be_bytes(*b ? 1 : 0));
  return std::nullopt;
}

// Consumes the tree. simplify() does not look inside boosts, but this function calls itself on the
// inner tree and so trims it there; a boost around nothing becomes a BoostQuery over an
// EmptyQuery.
std::unique_ptr<Query> convert_to_query(const FuzzySettingsMap& fuzzy_settings, LogicalAst ast) {
  std::optional<LogicalAst> simple = std::move(ast).simplify();
  if (!simple) return std::make_unique<EmptyQuery>();
  LogicalAst::Node& node = simple->node();
  if (auto* clause = std::get_if<LogicalAst::Clause>(&node)) {
    if (clause->children.empty()) panic("Should not be empty after trimming");
    std::vector<BooleanQuery::Clause> clauses;
    for (auto& [occur, child] : clause->children) {
      clauses.emplace_back(occur, convert_to_query(fuzzy_settings, std::move(child)));
    }
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }
  if (auto* boost = std::get_if<LogicalAst::Boost>(&node)) {
    return std::make_unique<BoostQuery>(convert_to_query(fuzzy_settings, std::move(*boost->inner)), boost->factor);
  }
  LogicalLeaf& leaf = std::get<LogicalAst::Leaf>(node).leaf;
  if (auto* term = std::get_if<TermLeaf>(&leaf)) {
    // Fuzzy settings belong to a field and take effect on its single-term leaves; phrases, ranges
    // and sets of the same field are built without them.
    if (auto it = fuzzy_settings.find(term->term.field()); it != fuzzy_settings.end()) {
      return std::make_unique<FuzzyTermQuery>(term->term, it->second.distance, it->second.transposition_cost_one,
                                              it->second.prefix);
    }
    return std::make_unique<TermQuery>(term->term, IndexRecordOption::kWithFreqs);
  }
  if (auto* phrase = std::get_if<PhraseLeaf>(&leaf)) {
    std::vector<PhraseTerm> terms;
    for (auto& [position, term] : phrase->terms) terms.emplace_back(position, std::move(term));
    if (phrase->prefix) return std::make_unique<PhrasePrefixQuery>(std::move(terms));
    return std::make_unique<PhraseQuery>(std::move(terms), phrase->slop);
  }
  if (auto* range = std::get_if<RangeLeaf>(&leaf)) {
    return std::make_unique<RangeQuery>(BoundsRange<Term>{std::move(range->lower), std::move(range->upper)});
  }
  if (auto* set = std::get_if<SetLeaf>(&leaf)) return std::make_unique<TermSetQuery>(std::move(set->terms));
  if (std::holds_alternative<AllLeaf>(leaf)) return std::make_unique<AllQuery>();
  auto& regex = std::get<RegexLeaf>(leaf);
  return std::make_unique<RegexQuery>(regex.regex, regex.field);
}

}  // namespace query_parser

// ---- QueryParser ----

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

QueryParser QueryParser::for_index(const Index& index, std::vector<Field> default_fields) {
  return QueryParser(index.schema(), std::move(default_fields), index.tokenizers());
}

Result<std::unique_ptr<Query>, QueryParserError> QueryParser::parse_query(std::string_view query) const {
  auto parsed = query_grammar::parse_user_input(query);
  if (!parsed.ok()) return QueryParserError::syntax_error(parsed.error().payload());
  const UserInputAst ast = query_grammar::dedup_clauses(std::move(parsed).value());
  auto [logical, errors] = to_logical_ast(ast);
  // An empty clause also counts as all-negative, hence the first test: a query reduced to nothing
  // is no error. A failed leaf has become an empty clause and can trigger this too, but the error
  // is appended last, so front() is still the leaf's own.
  if (!logical.is_empty_clause() && logical.is_all_negative()) errors.push_back(QueryParserError::only_excluding_terms());
  if (!errors.empty()) return std::move(errors.front());
  return query_parser::convert_to_query(fuzzy_settings_, std::move(logical).flatten());
}

// Errors of all children are collected in the order of the query instead of stopping at the first,
// and the entry of a failed child stays in the clause. An entry without a written occur takes
// default_occur_.
std::pair<LogicalAst, std::vector<QueryParserError>> QueryParser::to_logical_ast(const UserInputAst& ast) const {
  Errors errors;
  if (const auto* clause = ast.get_if<UserInputAst::Clause>()) {
    std::vector<std::pair<Occur, LogicalAst>> children;
    for (const auto& [occur, child] : clause->entries) {
      auto [node, child_errors] = to_logical_ast(child);
      children.emplace_back(occur.value_or(default_occur_), std::move(node));
      for (QueryParserError& e : child_errors) errors.push_back(std::move(e));
    }
    return {LogicalAst::clause(std::move(children)), std::move(errors)};
  }
  if (const auto* boost = ast.get_if<UserInputAst::Boost>()) {
    auto [inner, inner_errors] = to_logical_ast(*boost->inner);
    const float factor = static_cast<float>(boost->factor);
    // Narrowing to float comes first: 1.00000001 rounds to 1.0f and the boost is dropped. NaN
    // fails the comparison and is kept as a boost.
    if (std::fabs(factor - 1.0f) < kF32Epsilon) return {std::move(inner), std::move(inner_errors)};
    return {LogicalAst::boost(std::move(inner), factor), std::move(inner_errors)};
  }
  auto [node, leaf_errors] = leaf_to_logical_ast(ast.get_if<UserInputAst::Leaf>()->leaf);
  // No node means the leaf failed; the empty clause merely holds its place, since an error stops
  // parse_query() before a Query is built.
  return {node ? std::move(*node) : LogicalAst::empty_clause(), std::move(leaf_errors)};
}

// The kinds are tried one by one, and regex must stay last: its pointer is dereferenced unchecked,
// relying on the other kinds having returned above.
Converted QueryParser::leaf_to_logical_ast(const UserInputLeaf& leaf) const {
  if (const auto* literal = leaf.get_if<UserInputLiteral>()) return literal_to_logical_ast(*literal);
  if (leaf.get_if<UserInputLeaf::All>() != nullptr) return node_only(LogicalAst::leaf(AllLeaf{}));
  if (const auto* range = leaf.get_if<UserInputLeaf::Range>()) return range_to_logical_ast(*range);
  if (const auto* set = leaf.get_if<UserInputLeaf::Set>()) return set_to_logical_ast(*set);
  if (leaf.get_if<UserInputLeaf::Exists>() != nullptr) {
    return failed(QueryParserError::unsupported_query("Range query need to target a specific field."));
  }
  return regex_to_logical_ast(*leaf.get_if<UserInputLeaf::Regex>());
}

// Gives the leaves one literal stands for in one field: none when the text analyses to no tokens
// and has no typed reading, two when a JSON value reads both as typed and as text, otherwise one.
// The caller joins them as alternatives.
Result<std::vector<LogicalLeaf>, QueryParserError> QueryParser::literal_leaves(Field field, std::string_view json_path,
                                                                               const UserInputLiteral& literal) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  const FieldType::Code code = type.code();
  if (code != FieldType::Code::kFacet && !type.is_indexed()) return QueryParserError::field_not_indexed(entry.name());
  if ((!json_path.empty() && code != FieldType::Code::kJsonObject) || !usable_json_path(json_path)) {
    return QueryParserError::field_does_not_exist(entry.name() + "." + std::string(json_path));
  }
  std::vector<LogicalLeaf> leaves;
  const std::string_view text = literal.phrase;
  switch (code) {
    case FieldType::Code::kStr: {
      const TextFieldIndexing& indexing = *type.text_indexing();
      const std::string tokenizer(indexing.tokenizer.as_str());
      std::optional<TextAnalyzer> analyzer = tokenizer_manager_.get(tokenizer);
      if (!analyzer) return QueryParserError::tokenizer_not_found(tokenizer, entry.name());
      const std::vector<AnalysedToken> tokens = analyse(*analyzer, text);
      // Zero or one token cannot form a phrase. A prefix query is then an error; otherwise no
      // token gives an empty list without error, and one token gives a plain term, whatever the
      // slop.
      if (tokens.size() <= 1) {
        if (literal.prefix) return QueryParserError::phrase_needs_two_terms(literal.phrase, tokenizer);
        if (tokens.size() == 1) leaves.emplace_back(TermLeaf{Term::from_text(field, tokens[0].text)});
        return leaves;
      }
      // Tested this late so that single words still work on a field indexed without positions.
      if (!has_positions(indexing.record)) {
        return QueryParserError::field_does_not_have_positions_indexed(entry.name());
      }
      PhraseLeaf phrase{{}, literal.slop, literal.prefix};
      for (const AnalysedToken& token : tokens) phrase.terms.emplace_back(token.position, Term::from_text(field, token.text));
      leaves.emplace_back(std::move(phrase));
      return leaves;
    }
    case FieldType::Code::kJsonObject: {
      const TextFieldIndexing& indexing = *type.text_indexing();
      const std::string tokenizer(indexing.tokenizer.as_str());
      std::optional<TextAnalyzer> analyzer = tokenizer_manager_.get(tokenizer);
      if (!analyzer) return QueryParserError::tokenizer_not_found(tokenizer, entry.name());
      const std::string prefix =
          query_parser::json_term_prefix(json_path, type.json_object_options()->expand_dots_enabled);
      // A document may hold 5 as a number or as a string, so the typed term is added beside the
      // text term rather than instead of it.
      if (std::optional<Term> typed = query_parser::json_typed_term(field, prefix, text, true)) {
        leaves.emplace_back(TermLeaf{std::move(*typed)});
      }
      const std::vector<AnalysedToken> tokens = analyse(*analyzer, text);
      if (tokens.size() == 1) {
        leaves.emplace_back(TermLeaf{json_term(field, prefix, Type::kStr, tokens[0].text)});
      } else if (tokens.size() >= 2) {
        if (!has_positions(indexing.record)) {
          return QueryParserError::field_does_not_have_positions_indexed(entry.name());
        }
        PhraseLeaf phrase{{}, 0, false};
        for (const AnalysedToken& token : tokens) {
          phrase.terms.emplace_back(token.position, json_term(field, prefix, Type::kStr, token.text));
        }
        leaves.emplace_back(std::move(phrase));
      }
      return leaves;
    }
    default: {
      auto term = typed_term(field, code, text, true);
      if (!term.ok()) return std::move(term).error();
      leaves.emplace_back(TermLeaf{std::move(term).value()});
      return leaves;
    }
  }
  return leaves;
}

// Picks the target fields: the default fields for a bare word, the named field, or else the
// default JSON fields with the whole name taken as a path.
Converted QueryParser::literal_to_logical_ast(const UserInputLiteral& literal) const {
  std::vector<std::pair<Field, std::string>> targets;
  if (!literal.field_name) {
    if (default_fields_.empty()) return failed(QueryParserError::no_default_field_declared());
    for (const Field field : default_fields_) targets.emplace_back(field, "");
  } else if (const auto found = schema_.find_field_by_path(*literal.field_name)) {
    targets.emplace_back(found->first, std::string(found->second));
  } else {
    // An unknown name may be a path inside the default JSON fields.
    for (const Field field : default_fields_) {
      const FieldType& type = schema_.get_field_entry(field).field_type();
      if (type.code() == FieldType::Code::kJsonObject && type.text_indexing() != nullptr) {
        targets.emplace_back(field, *literal.field_name);
      }
    }
    if (targets.empty()) return failed(QueryParserError::field_does_not_exist(*literal.field_name));
  }
  std::vector<LogicalAst> nodes;
  Errors errors;
  for (const auto& [field, path] : targets) {
    auto leaves = literal_leaves(field, path, literal);
    if (!leaves.ok()) {
      // One field's refusal is not final. With a text and a U64 default field, the word abc fails
      // for the number but yields a text leaf, and the errors are dropped; they are returned if no
      // target gives a leaf.
      errors.push_back(std::move(leaves).error());
      continue;
    }
    const auto boost = field_boosts_.find(field);
    for (LogicalLeaf& leaf : *leaves) {
      LogicalAst node = LogicalAst::leaf(std::move(leaf));
      if (boost != field_boosts_.end() && !(std::fabs(boost->second - 1.0f) < kF32Epsilon)) {
        node = LogicalAst::boost(std::move(node), boost->second);
      }
      nodes.push_back(std::move(node));
    }
  }
  if (nodes.empty()) return {LogicalAst::empty_clause(), std::move(errors)};
  if (nodes.size() == 1) return node_only(std::move(nodes[0]));
  std::vector<std::pair<Occur, LogicalAst>> children;
  for (LogicalAst& node : nodes) children.emplace_back(Occur::kShould, std::move(node));
  return node_only(LogicalAst::clause(std::move(children)));
}

// Encodes one range end or set element as exactly one term. Unlike for a literal, a field that is
// fast but not indexed is accepted, and dates keep full precision.
Result<Term, QueryParserError> QueryParser::boundary_term(Field field, std::string_view json_path,
                                                          std::string_view text) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  const FieldType::Code code = type.code();
  if (code != FieldType::Code::kFacet && !type.is_fast() && !type.is_indexed()) {
    return QueryParserError::field_not_indexed(entry.name());
  }
  auto json_bound = [&]() -> Result<Term, QueryParserError> {
    const std::string prefix =
        query_parser::json_term_prefix(json_path, type.json_object_options()->expand_dots_enabled);
    // The typed reading comes first, so the bound 10 compares as an I64 rather than as text. What
    // is left becomes a string term from the raw text, without analysis.
    if (std::optional<Term> typed = query_parser::json_typed_term(field, prefix, text, false)) return *typed;
    return json_term(field, prefix, Type::kStr, text);
  };
  // Has to precede json_bound(), which would otherwise build a prefix that ends early at the 0x00
  // in the path.
  if (!usable_json_path(json_path)) {
    return QueryParserError::field_does_not_exist(entry.name() + "." + std::string(json_path));
  }
  if (code == FieldType::Code::kJsonObject) return json_bound();
  if (!json_path.empty()) {
    return QueryParserError::unsupported_query("Json path is not supported for field " + quote_text(entry.name()));
  }
  switch (code) {
    case FieldType::Code::kStr: {
      const TextFieldIndexing* indexing = type.text_indexing();
      // A text field can pass the check above by being fast alone, and then has no tokenizer to
      // analyse the bound with.
      if (indexing == nullptr) return QueryParserError::field_not_indexed(entry.name());
      const std::string tokenizer(indexing->tokenizer.as_str());
      std::optional<TextAnalyzer> analyzer = tokenizer_manager_.get(tokenizer);
      if (!analyzer) return QueryParserError::tokenizer_not_found(tokenizer, entry.name());
      std::vector<Term> terms;
      for (const AnalysedToken& token : analyse(*analyzer, text)) terms.push_back(Term::from_text(field, token.text));
      // Zero tokens fall through to the error just as several do, since either way there is no
      // single term to compare with.
      if (terms.size() == 1) return std::move(terms[0]);
      std::string list = "[";
      for (size_t i = 0; i < terms.size(); ++i) list += (i > 0 ? ", " : "") + terms[i].debug_string();
      list += "]";
      return QueryParserError::unsupported_query("Range query boundary cannot have multiple tokens: " +
                                                 quote_text(text) + " [" + list + "].");
    }
    default:
      return typed_term(field, code, text, false);
  }
}

Converted QueryParser::range_to_logical_ast(const UserInputLeaf::Range& range) const {
  if (!range.field) return failed(QueryParserError::unsupported_query("Range query need to target a specific field."));
  const auto found = schema_.find_field_by_path(*range.field);
  if (!found) return failed(QueryParserError::field_does_not_exist(*range.field));
  const auto& [field, path] = *found;
  Errors errors;
  // Converts one end. A failed end is returned as unbounded merely to have a value, so the errors
  // have to be checked before the test for two open ends, or a bad bound would pass as an open
  // one.
  auto convert = [&](const UserInputBound& bound) -> TermBound {
    if (bound.kind() == UserInputBound::Kind::kUnbounded || bound.text() == "*") return TermBound::unbounded();
    auto term = boundary_term(field, path, bound.text());
    if (!term.ok()) {
      errors.push_back(std::move(term).error());
      return TermBound::unbounded();
    }
    return bound.kind() == UserInputBound::Kind::kInclusive ? TermBound::included(std::move(term).value())
                                                            : TermBound::excluded(std::move(term).value());
  };
  TermBound lower = convert(range.lower);
  TermBound upper = convert(range.upper);
  if (!errors.empty()) return {std::nullopt, std::move(errors)};
  // Two open ends say nothing about the documents: no part of the query.
  if (lower.is_unbounded() && upper.is_unbounded()) return node_only(LogicalAst::empty_clause());
  return node_only(LogicalAst::leaf(RangeLeaf{std::move(lower), std::move(upper)}));
}

Converted QueryParser::set_to_logical_ast(const UserInputLeaf::Set& set) const {
  if (!set.field) return failed(QueryParserError::unsupported_query("Range query need to target a specific field."));
  const auto found = schema_.find_field_by_path(*set.field);
  if (!found) return failed(QueryParserError::field_does_not_exist(*set.field));
  const auto& [field, path] = *found;
  SetLeaf leaf;
  Errors errors;
  // Bad elements do not stop the loop: the leaf keeps the good terms and the errors travel beside
  // it, which makes parse_query() refuse the whole query.
  for (const std::string& element : set.elements) {
    auto term = boundary_term(field, path, element);
    if (term.ok()) {
      leaf.terms.push_back(std::move(term).value());
    } else {
      errors.push_back(std::move(term).error());
    }
  }
  return {LogicalAst::leaf(std::move(leaf)), std::move(errors)};
}

// Permission, field, path and type are checked before the pattern is compiled, so no work goes
// into a pattern for a field that cannot take one.
Converted QueryParser::regex_to_logical_ast(const UserInputLeaf::Regex& regex) const {
  if (!regexes_allowed_) return failed(QueryParserError::unsupported_query("Regex queries are not allowed."));
  if (!regex.field) return failed(QueryParserError::unsupported_query("Regex query need to target a specific field."));
  const auto found = schema_.find_field_by_path(*regex.field);
  if (!found) return failed(QueryParserError::field_does_not_exist(*regex.field));
  if (!found->second.empty()) {
    return failed(QueryParserError::unsupported_query("Regex query does not support json paths."));
  }
  if (schema_.get_field_entry(found->first).field_type().code() != FieldType::Code::kStr) {
    return failed(QueryParserError::unsupported_query("Regex query only supported on text fields"));
  }
  auto compiled = FstRegex::create(regex.pattern);
  if (!compiled.ok()) return failed(QueryParserError::unsupported_query("Invalid regex: " + compiled.error().to_string()));
  // The compiled expression is held through a shared pointer, so the RegexQuery built later uses
  // it without compiling the pattern again.
  return node_only(LogicalAst::leaf(RegexLeaf{std::make_shared<const FstRegex>(std::move(compiled).value()), found->first}));
}

}  // namespace quillon
