/*
 * Checks the query parser from query text to logical tree, error list and final query, mostly by
 * comparing exact debug text. The fixture's parsers share one schema, and its field order fixes
 * the numbers in the expected strings. The convert helper stops at the logical tree and keeps the
 * whole error list, while query_of and error_of go through parse_query, which gives either one
 * query or one error. The last test calls the value parsers directly, without a schema.
 */
#include "engine/query-parser/query_parser.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/query-grammar/query_grammar.h"
#include "engine/query-parser/logical_ast_test_text.h"
#include "engine/query-parser/value_parsers.h"
#include "engine/query/boolean_query.h"
#include "engine/query/boost_query.h"
#include "engine/query/const_scorer.h"
#include "engine/query/fuzzy_term_query.h"
#include "engine/query/phrase_prefix_query.h"
#include "engine/query/phrase_query.h"
#include "engine/query/range_query.h"
#include "engine/query/regex_query.h"
#include "engine/query/term_query.h"
#include "engine/query/term_set_query.h"

namespace quillon {
namespace {

using testing_util::logical_text;

// Fields are numbered in the order they are added, and expected texts rely on it: title is field=0
// and body is field=1. Add new fields after these two, or the expected strings change.
Schema parser_test_schema() {
  SchemaBuilder builder;
  auto text = [](IndexRecordOption record, std::string tokenizer = "default") {
    TextOptions options;
    options.indexing = TextFieldIndexing{.record = record, .tokenizer = TokenizerName(std::move(tokenizer))};
    return FieldType::new_str(options);
  };
  builder.add_field(FieldEntry("title", text(IndexRecordOption::kWithFreqsAndPositions)));
  builder.add_field(FieldEntry("body", text(IndexRecordOption::kWithFreqsAndPositions)));
  // Frequencies without positions: single words work here, but a phrase of two words is refused.
  builder.add_field(FieldEntry("freqbody", text(IndexRecordOption::kWithFreqs)));
  // The raw tokenizer keeps the whole text as one term, so the quoted "Hello World" becomes a
  // single term with its capitals, not a phrase.
  builder.add_field(FieldEntry("raw", text(IndexRecordOption::kBasic, "raw")));
  builder.add_field(FieldEntry("count", FieldType::new_u64({.indexed = true})));
  // Fast but not indexed: range bounds on this field are accepted, while a plain literal such as
  // fastnum:3 is refused.
  builder.add_field(FieldEntry("fastnum", FieldType::new_u64({.fast = true})));
  builder.add_field(FieldEntry("delta", FieldType::new_i64({.indexed = true})));
  builder.add_field(FieldEntry("ratio", FieldType::new_f64({.indexed = true})));
  builder.add_field(FieldEntry("flag", FieldType::new_bool({.indexed = true})));
  builder.add_field(FieldEntry("when", FieldType::new_date({.indexed = true})));
  builder.add_field(FieldEntry("cat", FieldType::new_facet({})));
  builder.add_field(FieldEntry("data", FieldType::new_bytes({.indexed = true})));
  builder.add_field(FieldEntry("addr", FieldType::new_ip_addr({.indexed = true})));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  builder.add_field(FieldEntry("attrs", FieldType::new_json_object(json)));
  // Only stored, so a word aimed at this field reports that it is not indexed.
  TextOptions stored;
  stored.stored = true;
  builder.add_field(FieldEntry("note", FieldType::new_str(stored)));
  // The schema accepts a tokenizer name that the default manager does not know; the error appears
  // only when a query needs the tokenizer.
  builder.add_field(FieldEntry("badtok", text(IndexRecordOption::kBasic, "abc")));
  // A fast text field without an index. Unlike the fast number above, it is refused as a range
  // target too.
  TextOptions fast_text;
  fast_text.fast = FastFieldTextOptions::is_enabled(true);
  builder.add_field(FieldEntry("fasttext", FieldType::new_str(fast_text)));
  // Neither indexed nor fast. The query uncounted:zz reports the missing index and not a bad
  // integer, which shows that the index test comes before the value is read.
  builder.add_field(FieldEntry("uncounted", FieldType::new_u64({})));
  return std::move(builder).build();
}

class QueryParserTest : public ::testing::Test {
 protected:
  Field field(std::string_view name) const { return schema_.get_field(name).value(); }

  // The order of the names matters: a word without a field expands to one clause for each default
  // field in this order, and errors come in the same order. An empty list gives a parser that
  // needs a field in the query.
  QueryParser parser(std::initializer_list<std::string_view> defaults) const {
    std::vector<Field> fields;
    for (std::string_view name : defaults) fields.push_back(field(name));
    return QueryParser(schema_, std::move(fields), TokenizerManager::make_default());
  }

  // The logical tree's text and the error texts, in order.
  struct Converted {
    std::string tree;
    std::vector<std::string> errors;
  };
  // Removes repeated clauses before the conversion, so the tree never shows a clause that the
  // syntax tree merely repeated. A syntax error fails the test and returns an empty result,
  // because there is no tree to convert.
  Converted convert(const QueryParser& p, std::string_view text) const {
    auto parsed = query_grammar::parse_user_input(text);
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return {};
    auto [ast, errors] = p.to_logical_ast(query_grammar::dedup_clauses(std::move(parsed).value()));
    Converted out{logical_text(ast, schema_), {}};
    for (const QueryParserError& e : errors) out.errors.push_back(e.to_string());
    return out;
  }
  // Gives the text of the one error that parse_query returns, even where the conversion gathers
  // several. If the query parses, the expectation records the failure and the empty string keeps
  // the caller's comparison from reading a missing error.
  std::string error_of(const QueryParser& p, std::string_view text) const {
    auto query = p.parse_query(text);
    EXPECT_FALSE(query.ok()) << text;
    return query.ok() ? std::string() : query.error().to_string();
  }
  // The counterpart of error_of: the debug text shows the final query after flattening, with field
  // numbers instead of the names that convert prints.
  std::string query_of(const QueryParser& p, std::string_view text) const {
    auto query = p.parse_query(text);
    EXPECT_TRUE(query.ok()) << text << ": " << query.error();
    return query.ok() ? (*query)->debug_string() : std::string();
  }

  Schema schema_ = parser_test_schema();
};

// Every kind of QueryParserError and the input that produces it.
TEST_F(QueryParserTest, EveryErrorText) {
  QueryParser p = parser({"title"});
  // Needed for one row only: a bare word fails for lack of a field just when the parser has no
  // default field.
  QueryParser no_default = parser({});
  struct Case {
    const QueryParser* parser;
    std::string query;
    QueryParserError::Kind kind;
    std::string text;
  };
  using K = QueryParserError::Kind;
  // Each text is compared whole, including echoed input: " a)" keeps its leading space, so two
  // spaces follow the colon.
  const std::vector<Case> cases = {
      {&p, " a)", K::kSyntaxError, "Syntax Error:  a)"},
      {&p, "title:*", K::kUnsupportedQuery, "Unsupported query: Range query need to target a specific field."},
      {&p, "nofield:a", K::kFieldDoesNotExist, "Field does not exist: 'nofield'"},
      {&p, "count:abc", K::kExpectedInt, "Expected a valid integer: 'invalid digit'"},
      {&p, "data:abc", K::kExpectedBase64, "Expected base64: 'invalid length'"},
      {&p, "ratio:abc", K::kExpectedFloat, "Expected a valid float: 'invalid float literal'"},
      {&p, "flag:True", K::kExpectedBool, "Expected a bool value: 'the text is neither true nor false'"},
      {&p, "-a", K::kOnlyExcludingTerms, "Invalid query: Only excluding terms given"},
      {&no_default, "a", K::kNoDefaultFieldDeclared, "No default field declared and no field specified in query"},
      {&p, "note:a", K::kFieldNotIndexed, "The field 'note' is not declared as indexed"},
      {&p, "freqbody:\"a b\"", K::kFieldDoesNotHavePositionsIndexed,
       "The field 'freqbody' does not have positions indexed"},
      {&p, "\"abc\"*", K::kPhraseNeedsTwoTerms,
       "The phrase '\"abc\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {&p, "badtok:a", K::kTokenizerNotFound, "The tokenizer '\"abc\"' for the field '\"badtok\"' is unknown"},
      {&p, "when:yesterday", K::kDateFormatError, "The date field has an invalid format"},
      {&p, "cat:a/b", K::kFacetFormatError, "The facet field is malformed: Failed to parse the facet string: 'a/b'"},
      {&p, "addr:1.2.3", K::kIpFormatError, "The ip field is malformed: invalid IP address syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = c.parser->parse_query(c.query);
    // Stops the test here, since the next two lines read an error that a successful result does
    // not have.
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().kind(), c.kind);
    EXPECT_EQ(query.error().to_string(), c.text);
  }
  // No input raises this kind; it keeps its text.
  EXPECT_EQ(QueryParserError::range_must_not_have_phrase().to_string(),
            "A range query cannot have a phrase as one of the bounds");
  // Pins the numeric values as well as the names. Thirteen rows stand before the date row, so
  // counting from 0 this kind takes 13, and the date, facet and IP kinds take 14 to 16. A kind
  // inserted earlier would shift them.
  EXPECT_EQ(static_cast<int>(K::kRangeMustNotHavePhrase), 13);
  EXPECT_EQ(static_cast<int>(K::kIpFormatError), 16);
}

TEST_F(QueryParserTest, EntryAndSyntax) {
  QueryParser p = parser({"title"});
  // Blank input is a valid query that matches nothing, not a syntax error.
  for (std::string_view blank : {"", "  \t\r\n"}) EXPECT_EQ(query_of(p, blank), "EmptyQuery");
  // An ideographic space first is no syntax error: it separates words.
  EXPECT_EQ(query_of(p, "\xE3\x80\x80" "a"), "TermQuery(Term(field=0, type=Str, \"a\"))");
  // The two leading spaces are echoed after the one that follows the colon, which makes three.
  EXPECT_EQ(error_of(p, "  a)"), "Syntax Error:   a)");
  // A thousand levels is far beyond the limit of 100, so the parser must answer with an error
  // instead of recursing to the bottom. The whole input is still echoed.
  EXPECT_EQ(error_of(p, std::string(1000, '(') + "a" + std::string(1000, ')')),
            "Syntax Error: groups nested more than 100 levels deep: " + std::string(1000, '(') + "a" +
                std::string(1000, ')'));
  // A lone excluded word fails; beside a plain word it does not.
  EXPECT_EQ(error_of(p, "-a"), "Invalid query: Only excluding terms given");
  // The minimum is 0 once a MustNot clause is present, although b is a Should clause; two Should
  // clauses alone get a minimum of 1.
  EXPECT_EQ(query_of(p, "-a b"),
            "BooleanQuery { subqueries: [(MustNot, TermQuery(Term(field=0, type=Str, \"a\"))), "
            "(Should, TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 0 }");
  // A conversion error wins over the all-negative test.
  EXPECT_EQ(error_of(p, "-count:x"), "Expected a valid integer: 'invalid digit'");
}

TEST_F(QueryParserTest, DefaultOccurAndDefaultFields) {
  QueryParser should = parser({"title"});
  EXPECT_EQ(query_of(should, "a b"),
            "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), "
            "(Should, TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 1 }");
  QueryParser must = parser({"title"});
  // With the conjunction on, both words become Must, and with no Should clause left the minimum
  // falls to 0.
  must.set_conjunction_by_default();
  EXPECT_EQ(query_of(must, "a b"),
            "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"a\"))), "
            "(Must, TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 0 }");
  // The search service's two default fields: each word a Should pair, the
  // words Must (not spliced: the occurs differ).
  QueryParser service = parser({"body", "title"});
  service.set_conjunction_by_default();
  service.set_regexes_allowed(false);
  // The conjunction joins the words, not the fields: a must occur in body or title, and so must b.
  // Body (field=1) comes first because it was listed first.
  EXPECT_EQ(query_of(service, "a b"),
            "BooleanQuery { subqueries: [(Must, BooleanQuery { subqueries: [(Should, TermQuery(Term(field=1, "
            "type=Str, \"a\"))), (Should, TermQuery(Term(field=0, type=Str, \"a\")))], "
            "minimum_number_should_match: 1 }), (Must, BooleanQuery { subqueries: [(Should, TermQuery(Term(field=1, "
            "type=Str, \"b\"))), (Should, TermQuery(Term(field=0, type=Str, \"b\")))], "
            "minimum_number_should_match: 1 })], minimum_number_should_match: 0 }");
  EXPECT_EQ(error_of(service, "title:/a.*/"), "Unsupported query: Regex queries are not allowed.");
}

TEST_F(QueryParserTest, Conversion) {
  QueryParser p = parser({"title"});
  struct Case {
    std::string query;
    std::string tree;
    std::vector<std::string> errors = {};
  };
  // The lone star matches every document, but the star behind a field name is read as a range and
  // refused. Rows with an error still have a tree, since the conversion puts an empty clause where
  // the failed part stood and goes on.
  const std::vector<Case> cases = {
      {"a", "title:a"},
      {"a b", "(title:a title:b)"},
      {"+a -b", "(+title:a -title:b)"},
      {"a^2", "(title:a)^2"},
      {"(a b)^0.5", "((title:a title:b))^0.5"},
      {"*", "*"},
      {"title:*", "()", {"Unsupported query: Range query need to target a specific field."}},
      // A failed child stays in place as an empty clause with its occur.
      {"+a -count:x", "(+title:a -())", {"Expected a valid integer: 'invalid digit'"}},
      // Punctuation alone gives no token and no error.
      {"!!", "()"},
      {"title:/ab.*/", "title:/ab.*/"},
      {"/ab/", "()", {"Unsupported query: Regex query need to target a specific field."}},
      {"nofield:/a/", "()", {"Field does not exist: 'nofield'"}},
      {"attrs.x:/a/", "()", {"Unsupported query: Regex query does not support json paths."}},
      {"count:/a/", "()", {"Unsupported query: Regex query only supported on text fields"}},
      {"title:/a(/", "()", {}},  // checked below: an invalid pattern
      {"count:5 delta:-3 ratio:2.5 flag:true", "(count:U64, 5 delta:I64, -3 ratio:F64, 2.5 flag:Bool, true)"},
      {"raw:\"Hello World\"", "raw:Hello World"},
      {"title:\"a b\"~2", "title:\"a b\"~2"},
      {"title:\"a b\"*", "title:\"a b\"*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Converted out = convert(p, c.query);
    EXPECT_EQ(out.tree, c.tree);
    // The rest of this message comes from the regex engine, so only its fixed beginning is
    // compared, after the loop.
    if (c.query != "title:/a(/") {
      EXPECT_EQ(out.errors, c.errors);
    }
  }
  const Converted invalid = convert(p, "title:/a(/");
  ASSERT_EQ(invalid.errors.size(), 1u);
  EXPECT_TRUE(invalid.errors[0].starts_with("Unsupported query: Invalid regex: ")) << invalid.errors[0];

  QueryParser no_regex = parser({"title"});
  // The refusal comes before the field is looked up: with regular expressions allowed, the same
  // text reports the unknown field instead.
  no_regex.set_regexes_allowed(false);
  EXPECT_EQ(convert(no_regex, "nofield:/a/").errors, (std::vector<std::string>{
                                                          "Unsupported query: Regex queries are not allowed."}));
}

TEST_F(QueryParserTest, BoostsAndTargets) {
  QueryParser p = parser({"title"});
  // A boost within the f32 epsilon of 1 is dropped; others kept.
  UserInputLiteral literal;
  // No field name is set, so the literal goes to the default field, title.
  literal.phrase = "a";
  const UserInputAst leaf = UserInputAst::leaf(UserInputLeaf(literal));
  // The factor differs from 1 by 1e-8, well below the f32 epsilon of about 1.2e-7, so no boost
  // node appears in the tree.
  EXPECT_EQ(logical_text(p.to_logical_ast(UserInputAst::boost(leaf, 1.00000001)).first, schema_), "title:a");
  EXPECT_EQ(logical_text(p.to_logical_ast(UserInputAst::boost(leaf, 2.0)).first, schema_), "(title:a)^2");

  // A typed default field that cannot read the word does not fail it when
  // another one can.
  EXPECT_EQ(convert(parser({"count", "title"}), "hello").tree, "title:hello");
  // The failure on count is dropped, not just outvoted: once title can read the word, no error is
  // left to make parse_query fail.
  EXPECT_TRUE(convert(parser({"count", "title"}), "hello").errors.empty());
  // When no default field can read the word, the error of each one is kept, in the order of the
  // fields.
  const Converted neither = convert(parser({"count", "when"}), "hello");
  EXPECT_EQ(neither.tree, "()");
  EXPECT_EQ(neither.errors, (std::vector<std::string>{"Expected a valid integer: 'invalid digit'",
                                                       "The date field has an invalid format"}));
  // Of the two errors gathered above, parse_query reports the first.
  EXPECT_EQ(error_of(parser({"count", "when"}), "hello"), "Expected a valid integer: 'invalid digit'");

  QueryParser boosted = parser({"title", "body"});
  // The boost wraps only the clause of its own field, so the title clause beside it keeps its
  // plain score.
  boosted.set_field_boost(field("body"), 2.0f);
  EXPECT_EQ(convert(boosted, "hello").tree, "(title:hello (body:hello)^2)");

  // An unknown name is tried as a path inside the default JSON fields.
  EXPECT_EQ(convert(parser({"attrs"}), "color:red").tree, "attrs:color.Str=red");
  // Without a JSON field among the defaults there is no path to try, and the name stays unknown.
  EXPECT_EQ(convert(parser({"title"}), "color:red").errors,
            (std::vector<std::string>{"Field does not exist: 'color'"}));
  EXPECT_EQ(error_of(parser({"title"}), "-title:foo"), "Invalid query: Only excluding terms given");
  EXPECT_EQ(query_of(parser({"title"}), "+body:bar -title:foo"),
            "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=1, type=Str, \"bar\"))), (MustNot, "
            "TermQuery(Term(field=0, type=Str, \"foo\")))], minimum_number_should_match: 0 }");
}

TEST_F(QueryParserTest, TermsByFieldType) {
  QueryParser p = parser({"title"});
  struct Case {
    std::string query;
    std::string tree;
    std::string error = {};
  };
  // An unquoted JSON value is tried as a typed value and as text, so 42 gives an I64 clause and a
  // text clause. Dates are cut to whole seconds towards zero: half a second before 1970 becomes
  // 1970-01-01T00:00:00Z, not the second before it. IPv4 addresses are held in their IPv6-mapped
  // form.
  const std::vector<Case> cases = {
      {"title:\"a\"*", "()", "The phrase '\"a\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {"title:\"a b\"*", "title:\"a b\"*"},
      {"freqbody:\"a b\"", "()", "The field 'freqbody' does not have positions indexed"},
      {"title:\"a b\"~3", "title:\"a b\"~3"},
      {"attrs.k:\"a b\"~3", "attrs:k.Str=a k.Str=b\""},  // fixed below: JSON phrases drop slop
      {"attrs.k:42", "(attrs:k.I64=I64, 42 attrs:k.Str=42)"},
      {"attrs.k:true", "(attrs:k.Bool=Bool, true attrs:k.Str=true)"},
      {"when:\"1969-12-31T23:59:59.5Z\"", "when:Date, 1970-01-01T00:00:00Z"},
      {"count:-1", "()", "Expected a valid integer: 'invalid digit'"},
      {"delta:+7", "delta:I64, 7"},
      {"flag:True", "()", "Expected a bool value: 'the text is neither true nor false'"},
      {"cat:a/b", "()", "The facet field is malformed: Failed to parse the facet string: 'a/b'"},
      {"uncounted:zz", "()", "The field 'uncounted' is not declared as indexed"},
      {"title.sub:a", "()", "Field does not exist: 'title.sub'"},
      {"addr:10.0.0.1", "addr:IpAddr, ::ffff:10.0.0.1"},
      {"data:AAE=", "data:Bytes, [0, 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Converted out = convert(p, c.query);
    // This row is converted but not compared; the leaf itself is examined after the loop.
    if (c.query == "attrs.k:\"a b\"~3") continue;
    EXPECT_EQ(out.tree, c.tree);
    EXPECT_EQ(out.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }

  // JSON phrases keep neither slop nor prefix.
  auto [json_phrase, json_errors] =
      p.to_logical_ast(query_grammar::parse_user_input("attrs.k:\"a b\"~3").value());
  const auto* phrase = std::get_if<PhraseLeaf>(&json_phrase.get_if<LogicalAst::Leaf>()->leaf);
  ASSERT_NE(phrase, nullptr);
  // The query asked for a slop of 3, and the JSON phrase falls back to exact adjacency.
  EXPECT_EQ(phrase->slop, 0u);
  EXPECT_EQ(phrase->terms.size(), 2u);

  // A JSON date keeps whole seconds in UTC, before the text's tokens.
  auto [json_date, date_errors] =
      p.to_logical_ast(query_grammar::parse_user_input("attrs.d:\"2024-03-01T10:20:30.5+02:00\"").value());
  // The quoted text has two readings: the first child is the date term and the second the phrase
  // made of the text's tokens.
  const auto& children = json_date.get_if<LogicalAst::Clause>()->children;
  const Term& date = std::get<TermLeaf>(children[0].second.get_if<LogicalAst::Leaf>()->leaf).term;
  // 10:20:30.5 at +02:00 is 08:20:30.5 in UTC, and the half second is dropped.
  const auto expected = DateTime::parse_rfc3339("2024-03-01T08:20:30Z").value();
  EXPECT_EQ(testing_util::term_value_text(date), "d.Date=Date, " + expected.fmt());
  EXPECT_NE(std::get_if<PhraseLeaf>(&children[1].second.get_if<LogicalAst::Leaf>()->leaf), nullptr);

  // No indexed key holds a 0x00 byte in its path: such a path names nothing.
  const Converted nul_path = convert(parser({"attrs"}), std::string("k\0x:true", 8));
  // The explicit length of 8 above carries the zero byte into the query; a plain literal would end
  // after k. The error echoes the path whole, behind the name of the default field that was tried.
  EXPECT_EQ(nul_path.tree, "()");
  EXPECT_EQ(nul_path.errors, (std::vector<std::string>{"Field does not exist: 'attrs.k" + std::string(1, '\0') + "x'"}));

  // Facet escapes.
  auto facet = query_parser::facet_from_text("/a\\/b/c");
  ASSERT_TRUE(facet.ok());
  // Separators become zero bytes while an escaped slash stays an ordinary character, so the two
  // cannot be confused. The leading slash leaves no byte.
  EXPECT_EQ(*facet, std::string("a/b") + '\0' + "c");
  // The root facet is the empty string.
  EXPECT_EQ(*query_parser::facet_from_text("/"), "");
  // A trailing slash is not trimmed: it opens an empty last segment, which leaves a zero byte at
  // the end.
  EXPECT_EQ(*query_parser::facet_from_text("/a/"), std::string("a") + '\0');
}

TEST_F(QueryParserTest, RangesAndSets) {
  QueryParser p = parser({"title"});
  struct Case {
    std::string query;
    std::string tree;
    std::vector<std::string> errors = {};
  };
  // Square brackets include a bound and braces exclude it. Text bounds pass through the tokenizer,
  // so Apple becomes apple. Each bound is converted by itself, which is why one range can give the
  // same error twice. In a set, a bad element is left out with an error and the others stay: [1 x
  // 3] keeps 1 and 3. Ranges and sets need a named field even if the parser has a default one.
  const std::vector<Case> cases = {
      {"title:[Apple TO pear}", "title:[apple TO pear}"},
      {"title:>=*", "()"},  // an open end, then nothing to range over
      {"title:[* TO *]", "()"},
      {"count:{5 TO 10]", "count:{U64, 5 TO U64, 10]"},
      {"fastnum:>=3", "fastnum:[U64, 3 TO *]"},
      {"fasttext:[a TO b]", "()",
       {"The field 'fasttext' is not declared as indexed", "The field 'fasttext' is not declared as indexed"}},
      {"when:>=2024-01-01T00:00:00.999Z", "when:[Date, 2024-01-01T00:00:00.999Z TO *]"},
      {"attrs.k:>=Hello", "attrs:[k.Str=Hello TO *]"},
      {"attrs.k:<5", "attrs:[* TO k.I64=I64, 5}"},
      {"title.sub:>=a", "()", {"Unsupported query: Json path is not supported for field \"title\""}},
      {"count:[x TO y]", "()",
       {"Expected a valid integer: 'invalid digit'", "Expected a valid integer: 'invalid digit'"}},
      {"[a TO b]", "()", {"Unsupported query: Range query need to target a specific field."}},
      {"nofield:[a TO b]", "()", {"Field does not exist: 'nofield'"}},
      {"title: IN [b A b]", "title:IN[b a b]"},
      {"count: IN [1 x 3]", "count:IN[U64, 1 U64, 3]", {"Expected a valid integer: 'invalid digit'"}},
      {"IN [a]", "()", {"Unsupported query: Range query need to target a specific field."}},
      {"nofield: IN [a]", "()", {"Field does not exist: 'nofield'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Converted out = convert(p, c.query);
    EXPECT_EQ(out.tree, c.tree);
    EXPECT_EQ(out.errors, c.errors);
  }
  // Two words as a bound, and a punctuation-only set element.
  EXPECT_EQ(p.boundary_term(field("title"), "", "big apple").error().to_string(),
            "Unsupported query: Range query boundary cannot have multiple tokens: \"big apple\" [[Term(field=0, "
            "type=Str, \"big\"), Term(field=0, type=Str, \"apple\")]].");
  // A text bound must give exactly one token; none at all is refused with the same message and an
  // empty list.
  EXPECT_EQ(p.boundary_term(field("title"), "", "!!").error().to_string(),
            "Unsupported query: Range query boundary cannot have multiple tokens: \"!!\" [[]].");
  // A fast-only number takes range bounds but no literal.
  EXPECT_TRUE(p.boundary_term(field("fastnum"), "", "3").ok());
  // The literal demands an index, while the range bound on the line before is content with the
  // fast column.
  EXPECT_EQ(convert(p, "fastnum:3").errors, (std::vector<std::string>{"The field 'fastnum' is not declared as indexed"}));
  // A literal date keeps whole seconds, a bound all of them.
  EXPECT_EQ(convert(p, "when:\"2024-01-01T00:00:00.999Z\"").tree, "when:Date, 2024-01-01T00:00:00Z");
}

TEST_F(QueryParserTest, FlattenSimplifyAndQueries) {
  QueryParser p = parser({"title"});
  p.set_conjunction_by_default();
  // A Must clause of Must children joins its parent; under MustNot it
  // stays nested.
  EXPECT_EQ(query_of(p, "x (a b)"),
            "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"x\"))), (Must, "
            "TermQuery(Term(field=0, type=Str, \"a\"))), (Must, TermQuery(Term(field=0, type=Str, \"b\")))], "
            "minimum_number_should_match: 0 }");
  // Splicing here would change the meaning: -(a b) excludes documents that hold both words, while
  // two separate MustNot clauses would exclude those that hold either.
  EXPECT_EQ(query_of(p, "x -(a b)"),
            "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"x\"))), (MustNot, "
            "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"a\"))), (Must, "
            "TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 0 })], "
            "minimum_number_should_match: 0 }");
  // A boost over nothing boosts the empty query (alone it counts as only
  // excluding: nothing in it can match).
  EXPECT_EQ(query_parser::convert_to_query({}, LogicalAst::boost(LogicalAst::empty_clause(), 2.0f))->debug_string(),
            "Boost(query=EmptyQuery, boost=2)");
  EXPECT_EQ(error_of(p, "(!!)^2"), "Invalid query: Only excluding terms given");
  // Without the boost, the same punctuation is an empty query and no error.
  EXPECT_EQ(query_of(p, "!!"), "EmptyQuery");

  // Each leaf kind becomes its query.
  auto kind_of = [&](std::string_view text) -> const Query& {
    // The static pointer owns the query behind the returned reference. The next call destroys it,
    // so a result must be used before kind_of runs again and two results cannot be compared.
    static std::unique_ptr<Query> keep;
    keep = std::move(p.parse_query(text).value());
    return *keep;
  };
  EXPECT_NE(dynamic_cast<const PhraseQuery*>(&kind_of("\"a b\"~1")), nullptr);
  // The reference cast throws on a wrong type where the pointer cast above gives null, so the type
  // is tested first.
  EXPECT_EQ(dynamic_cast<const PhraseQuery&>(kind_of("\"a b\"~1")).slop(), 1u);
  EXPECT_NE(dynamic_cast<const PhrasePrefixQuery*>(&kind_of("\"a b\"*")), nullptr);
  EXPECT_NE(dynamic_cast<const RangeQuery*>(&kind_of("count:>5")), nullptr);
  EXPECT_NE(dynamic_cast<const TermSetQuery*>(&kind_of("raw: IN [b a b]")), nullptr);
  // The map groups terms by field, and equal terms collapse: three elements with b repeated leave
  // 2.
  EXPECT_EQ(dynamic_cast<const TermSetQuery&>(kind_of("raw: IN [b a b]")).terms_map().begin()->second.size(), 2u);
  EXPECT_NE(dynamic_cast<const AllQuery*>(&kind_of("*")), nullptr);
  EXPECT_NE(dynamic_cast<const RegexQuery*>(&kind_of("title:/a.*/")), nullptr);

  // Fuzzy settings turn single terms of their field into fuzzy queries;
  // phrases stay phrases.
  p.set_field_fuzzy(field("title"), FuzzySettings{.prefix = false, .distance = 1, .transposition_cost_one = true});
  // The setting is read when a query is parsed, so the parser used above now turns the same kind
  // of word into a fuzzy query.
  EXPECT_EQ(query_of(p, "house"),
            "FuzzyTermQuery { term: Term(field=0, type=Str, \"house\"), distance: 1, transposition_cost_one: true, "
            "prefix: false }");
  EXPECT_NE(dynamic_cast<const PhraseQuery*>(&kind_of("\"a b\"")), nullptr);
}

// The error texts matter here because the parser quotes them inside its own messages, such as
// 'invalid digit' for a bad integer.
TEST(ValueParsersTest, NumbersBase64AndAddresses) {
  using namespace query_parser;
  EXPECT_EQ(parse_u64("").error().text(), "empty text");
  // This is 2^64, one more than a u64 can hold. Overflow has its own text, distinct from that of a
  // bad digit.
  EXPECT_EQ(parse_u64("18446744073709551616").error().text(), "above the largest value of the type");
  EXPECT_EQ(parse_i64("-9223372036854775809").error().text(), "below the smallest value of the type");
  // The smallest value must parse although its magnitude does not fit a positive i64.
  EXPECT_EQ(*parse_i64("-9223372036854775808"), INT64_MIN);
  // A sign alone counts as a bad digit, not as empty text.
  EXPECT_EQ(parse_i64("-").error().text(), "invalid digit");
  EXPECT_EQ(*parse_f64("+1.5e3"), 1500.0);
  EXPECT_TRUE(std::isinf(*parse_f64("-inf")));
  EXPECT_FALSE(parse_f64("1.5x").ok());
  EXPECT_EQ(*bytes_from_base64("aGk="), (std::vector<uint8_t>{'h', 'i'}));
  // Empty text is valid base64 for zero bytes, unlike the empty number above.
  EXPECT_EQ(*bytes_from_base64(""), std::vector<uint8_t>{});
  // Two bytes take 16 of the 18 bits in three symbols, so the last two bits must be zero. The
  // symbol k is 36 (100100) and passes; l is 37 (100101) and fails. The message gives its
  // character code, 108.
  EXPECT_EQ(bytes_from_base64("aGl=").error().text(), "invalid last symbol 108 at offset 2");
  // One symbol holds six bits, too few for a byte, so no amount of padding completes it.
  EXPECT_EQ(bytes_from_base64("a===").error().text(), "invalid padding");
  // Padding may stand only at the end; a symbol after it makes the text invalid.
  EXPECT_EQ(bytes_from_base64("aG=k").error().text(), "invalid padding");
  EXPECT_EQ(bytes_from_base64("a*k=").error().text(), "invalid symbol 42 at offset 1");
  // Addresses are 16 bytes with the most significant first, so the 1 of the loopback address is in
  // the last byte.
  EXPECT_EQ((*parse_ip("::1"))[15], 1);
  EXPECT_FALSE(parse_ip("1.2.3.4.5").ok());
  // The zero byte is part of the text and must be refused; a parser that stopped at it would
  // accept 1.2.3.4.
  EXPECT_FALSE(parse_ip(std::string("1.2.3.4") + '\0').ok());
}

}  // namespace
}  // namespace quillon
