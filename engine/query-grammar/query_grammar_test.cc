#include "engine/query-grammar/query_grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/query-grammar/ast_test_text.h"

namespace quillon::query_grammar {
namespace {

using testing_util::ast_text;

struct Case {
  std::string query;
  // The tree's text (ast_test_text.h), or "ERR" for a syntax error and
  // "DEEP" for one of nesting.
  std::string expected;
};

// The tree that parse_user_input gives, before removal of repeated clauses.
std::string parse_text(const std::string& query) {
  auto parsed = parse_user_input(query);
  if (!parsed.ok()) return parsed.error().reason() == GrammarError::kTooDeep ? "DEEP" : "ERR";
  return ast_text(parsed.value());
}

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << "query: " << c.query;
}

TEST(QueryGrammarTest, SignsAndOperators) {
  expect_cases({
      {"a", "a"},
      {"+a", "a"},  // a sign on a single leaf changes nothing but "-"
      {"-a", "(-a)"},
      {"NOT a", "(-a)"},
      {"a b", "(a b)"},
      {"a AND b", "(+a +b)"},
      {"a OR b", "(?a ?b)"},
      {"a OR b AND c", "(?a ?(+b +c))"},
      {"a AND b OR c", "(?(+a +b) ?c)"},
      {"a b AND c", "(a ?(+b +c))"},
      {"a AND b AND c OR d e", "(?(+a +b +c) ?d e)"},
      {"a OR -b", "(?a ?(-b))"},
      {"-a OR b", "(?(-a) ?b)"},
      {"a OR -b AND c", "(?a ?(-b +c))"},
      {"a AND -b", "(+a -b)"},
      {"+a OR b", "(+a ?b)"},
      {"+a -b c", "(+a -b c)"},
      {"a NOT b", "(a (-b))"},
      {"a OR NOT b", "(?a ?(-b))"},
      {"NOT NOT a", "(-(-a))"},
      {"NOT (a b)", "(-(a b))"},
      {"NOT\ta", "(-a)"},
      {"NOT -a", "ERR"},  // the leaf after NOT takes no sign
      {"NOTa", "NOTa"},
      {"NOT", "ERR"},
      {"a and b", "(a and b)"},
      {"a ANDb", "(a ANDb)"},
      {"a AND\tb", "ERR"},  // the operator needs a space
      {"AND a", "ERR"},
      {"a  AND   b", "(+a +b)"},
      {"a AND", "ERR"},
      {"a b AND", "ERR"},
      {"OR", "ERR"},
      {"a OR", "ERR"},
      {"+ a", "ERR"},  // the sign must touch its leaf
      {"+ IN [a]", "IN[a]"},
      {"+ >=5", "[5 TO *)"},
      {"x (a)(b)", "(x a b)"},
      {"a(b)", "ERR"},
      {"a)", "ERR"},
      {"(a b", "ERR"},
      {"()", "ERR"},
      {"(a b) c", "((a b) c)"},
      {" ( a ) ", "a"},
  });
}

TEST(QueryGrammarTest, Boosts) {
  expect_cases({
      {"a^2", "a^2"},
      {"a^1", "a"},
      {"a^1.0", "a"},
      {"a^0", "a^0"},
      {"a^2.5 b", "(a^2.5 b)"},
      {"(a b)^0.5", "(a b)^0.5"},
      {"NOT a^2", "(-a)^2"},
      {"-a^2", "(-a^2)"},
      {"a^", "ERR"},
      {"a^.5", "ERR"},
      {"a^2.", "ERR"},
      {"a^" + std::string(400, '9'), "a^inf"},
      {"a^0." + std::string(400, '0') + "1", "a^0"},
  });
}

TEST(QueryGrammarTest, FieldsAndLiterals) {
  expect_cases({
      {"title:abc", "title:abc"},
      {"title: abc", "title:abc"},
      {"title :abc", "title:abc"},
      {"title:-abc", "ERR"},
      {"title:-5", "title:-5"},
      {"-5", "(-5)"},
      {"+-5", "-5"},
      {"-5.25", "(-5.25)"},
      {"title:-5.25", "title:-5.25"},
      {"title:-5abc", "ERR"},
      {"my\\ field:x", "my field:x"},
      {"a\\:b:x", "a:b:x"},
      {"a\\b:x", "a\\b:x"},  // a backslash before an ordinary character stays
      {"a-b:x", "a-b:x"},
      {"a:b:c", "ERR"},
      {"title:", "ERR"},
      {"a\tb:x", "a\tb:x"},  // TAB, LF and CR may stand in a field name
      {"abc*", "abc*"},
      {"\"big bad wo\"*", "\"big bad wo\"<*>"},
      {"\"a b\"~2", "\"a b\"~2"},
      {"\"a b\"~", "ERR"},
      {"\"a b\"~4294967295", "\"a b\"~4294967295"},
      {"\"a b\"~4294967296", "ERR"},
      {"-5*", "(-5*)"},  // the sign is read first, then the word 5*
      {"title:-5*", "title:-5<*>"},
      {"title:-5~3", "title:-5~3"},
      {"abc~2", "abc~2"},
      {"'it\\'s'", "'it's'"},
      {"\"\"", "\"\""},
      {"\"a AND (b\"", "\"a AND (b\""},
      {"\"unclosed", "ERR"},
      {"a\\:b", "a:b"},
      {"a\\ b", "a b"},
      {"\\-x", "-x"},
      {"a\\*", "a\\*"},
      {"a\\\\b", "a\\b"},
      {"a\\", "ERR"},
      {"-x", "(-x)"},
      {"a-b", "a-b"},
      {"ANDROID OR ORACLE", "(?ANDROID ?ORACLE)"},
      {"IN", "ERR"},
      {"中文 搜索", "(中文 搜索)"},
      {"中文:abc", "中文:abc"},
  });
}

TEST(QueryGrammarTest, AllExistsRangesSetsAndRegexes) {
  expect_cases({
      {"*", "*"},
      {"* a", "(* a)"},
      {"(*)", "*"},
      {"title:*", "title:EXISTS"},
      {"title:*^2", "title:EXISTS^2"},
      {"title:*abc", "title:*abc"},
      {"title:**", "title:**"},
      {"*^2", "ERR"},
      {"+ *", "ERR"},
      {"a *:", "ERR"},
      {"*\\x", "ERR"},  // an existence test without a field refuses the query
      {"*abc", "*abc"},
      {"[1 TO 5]", "[1 TO 5]"},
      {"{1 TO *]", "{1 TO *)"},
      {"[* TO 5}", "(* TO 5}"},
      {"[ 1 TO 5 ]", "[1 TO 5]"},
      {"[1 TO 5}", "[1 TO 5}"},
      {"[1TO 5]", "ERR"},
      {"[1 TO5]", "ERR"},
      {"[-3.5 TO abc]", "[-3.5 TO abc]"},
      {"price:>=10", "price:[10 TO *)"},
      {"price:<=10", "price:(* TO 10]"},
      {"price:> 10", "price:{10 TO *)"},
      {"<2020-01-01", "(* TO 2020-01-01}"},
      {">=*", "[* TO *)"},
      {">=-5", "[-5 TO *)"},
      {">=-5abc", "ERR"},
      {">=", ">="},  // no bound: the operator text is a word
      {"date:[2020-01-01T00:00:00Z TO *]", "date:[2020-01-01T00:00:00Z TO *)"},
      {"IN [a 'b c' -1]", "IN[a|b c|-1]"},
      {"IN []", "IN[]"},
      {"IN [ ]", "IN[]"},
      {"IN [ a\tb]", "IN[a|b]"},
      {"IN [a ]", "ERR"},
      {"title: IN [a b]", "title:IN[a|b]"},
      {"/ab.*c/", "REGEX(ab.*c)"},
      {"/a\\/b/", "REGEX(a/b)"},
      {"/a\\d/", "REGEX(a\\d)"},
      {"title:/ab/", "title:REGEX(ab)"},
      {"/ab/)", "ERR"},
      {"(/ab/)", "REGEX(ab)"},
      {"//", "//"},
      {"/ab/c", "/ab/c"},
      {"title:(a body:b *)", "(title:a body:b title:EXISTS)"},
      {"title:(a OR (b c))", "(?title:a ?(title:b title:c))"},
      {"title : ( a )", "title:a"},
  });
}

TEST(QueryGrammarTest, EmptyAndBlankTextsAreTheEmptyQuery) {
  expect_cases({
      {"", "()"},
      {" \t\r\n", "()"},
      {"\u3000", "()"},
      {" \u00A0 ", "()"},
  });
}

// Words typed with an input method's ideographic space, a no-break space or
// any other Unicode white space between them are separate words.
TEST(QueryGrammarTest, EveryUnicodeWhiteSpaceSeparatesWords) {
  const char* const spaces[] = {"\t",       "\n",       "\v",       "\f",       "\r",       " ",
                                "\u0085",   "\u00A0",   "\u1680",   "\u2000",   "\u2005",   "\u200A",
                                "\u2028",   "\u2029",   "\u202F",   "\u205F",   "\u3000"};
  for (const std::string space : spaces) {
    SCOPED_TRACE(::testing::PrintToString(space));
    expect_cases({
        {"中文" + space + "搜索", "(中文 搜索)"},
        {space + "a" + space, "a"},
        {"a" + space + "AND b", "(+a +b)"},
        {"NOT" + space + "a", "(-a)"},
        {"*" + space + "a", "(* a)"},
        {"/ab/" + space + "a", "(REGEX(ab) a)"},
        {"title:" + space + "a", "title:a"},
        {"[1" + space + "TO" + space + "5]", "[1 TO 5]"},
        {"IN [a" + space + "b]", "IN[a|b]"},
    });
  }
  // Space, TAB, LF and CR are the white space that may stand in a field
  // name; the others end it.
  expect_cases({
      {"中文\u3000title:abc", "(中文 title:abc)"},
      {"title\u3000:abc", "title:abc"},
      {"a\u00A0b:x", "(a b:x)"},
  });
}

TEST(QueryGrammarTest, ParseQueryReturnsTheUnreadRest) {
  auto parsed = parse_query("a b )rest");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(ast_text(parsed->ast), "(a b)");
  EXPECT_EQ(parsed->rest, ")rest");

  parsed = parse_query("  (a)  ");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(ast_text(parsed->ast), "a");
  EXPECT_EQ(parsed->rest, "");

  EXPECT_EQ(parse_query("").error(), GrammarError::kSyntax);
  EXPECT_EQ(parse_query(")").error(), GrammarError::kSyntax);
  EXPECT_EQ(parse_query("a \xFF").error(), GrammarError::kSyntax);  // not UTF-8
}

TEST(QueryGrammarTest, SyntaxErrorsRepeatTheWholeQuery) {
  auto parsed = parse_user_input(" a)");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().query(), " a)");
  EXPECT_EQ(parsed.error().reason(), GrammarError::kSyntax);
  EXPECT_EQ(parsed.error().to_string(), "Syntax Error:  a)");

  parsed = parse_user_input("a)");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().to_string(), "Syntax Error: a)");
  EXPECT_EQ(parsed.error().payload(), "a)");
}

std::string nested(const std::string& open, int levels, const std::string& inner, const std::string& close) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += inner;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

// Every level below would double the work if a leaf were read twice; these
// finish at once because each is read once and nesting stops at the limit.
TEST(QueryGrammarTest, NestingIsLimitedAndReadOnce) {
  const int limit = kMaxNestingDepth;
  expect_cases({
      {nested("(", limit, "a", ")"), "a"},
      {nested("(", limit + 1, "a", ")"), "DEEP"},
      {nested("(", 1000, "a", ")"), "DEEP"},
      {nested("(", 1000, "", ""), "DEEP"},
      {nested("(", limit, "a", ""), "ERR"},     // unclosed at every level
      {nested("(", limit, "a", ") "), "a"},     // white space, then no operand
      {nested("(x ", limit, "a", ")"), nested("(x ", limit, "a", ")")},
      {nested("NOT ", limit, "a", ""), nested("(-", limit, "a", ")")},
      {nested("NOT ", limit + 1, "a", ""), "DEEP"},
      {nested("NOT ", limit, "-a", ""), "ERR"},
      {nested("f:(", limit, "a", ")"), "f:a"},
      {nested("f:(", limit + 1, "a", ")"), "DEEP"},
      {nested("-(", limit, "a", ")^2"), "(-" + nested("(-", limit - 1, "a^2", ")^2") + ")"},
  });
  auto parsed = parse_user_input(nested("(", 1000, "a", ")"));
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().to_string(),
            "Syntax Error: groups nested more than 100 levels deep: " + nested("(", 1000, "a", ")"));
}

TEST(QueryGrammarTest, DedupRemovesRepeatedClauses) {
  const std::vector<Case> cases = {
      {"a a b", "(a b)"},
      {"+a a", "(+a a)"},
      {"(a b) (a b)", "((a b))"},
      {"(a b) (b a)", "((a b) (b a))"},
      {"a^2 a^2", "(a^2)"},
      {"a^2 a^3", "(a^2 a^3)"},
      {"a NOT b", "(a -b)"},
      {"(a a)^2", "(a a)^2"},  // the inside of a boost is not visited
      {"((a a))", "(a)"},
      {"x (a a) (a a)", "(x a)"},
      // Lifting a one-entry clause runs after the filtering, so the
      // duplicate it makes stays.
      {"-b (-b)", "(-b -b)"},
      {"a OR a", "(?a)"},
      {"title:a a", "(title:a a)"},
      {"'a' a \"a\"", "('a' a \"a\")"},
      {"[1 TO 2] [1 TO 2] {1 TO 2]", "([1 TO 2] {1 TO 2])"},
      {"a", "a"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_user_input(c.query);
    ASSERT_TRUE(parsed.ok()) << c.query;
    EXPECT_EQ(ast_text(dedup_clauses(std::move(parsed).value())), c.expected) << c.query;
  }
}

}  // namespace
}  // namespace quillon::query_grammar
