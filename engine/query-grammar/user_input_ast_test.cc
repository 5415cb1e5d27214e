/*
 * Checks the query syntax tree as a value: filling in missing field names, comparing, hashing and
 * copying. Trees come from parse() for typed queries, or from word() wrapped in
 * UserInputAst::boost where a test sets the factor directly, and ast_text() turns results into
 * strings to compare. The tests share no state.
 */
#include "engine/query-grammar/user_input_ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/query-grammar/ast_test_text.h"
#include "engine/query-grammar/query_grammar.h"

namespace quillon {
namespace {

using testing_util::ast_text;

// Panics on a syntax error, because a test query that does not parse is a mistake in the test and
// the callers have no tree to go on with.
UserInputAst parse(const std::string& query) {
  auto parsed = query_grammar::parse_user_input(query);
  if (!parsed.ok()) panic("test query does not parse: " + query);
  return std::move(parsed).value();
}

UserInputAst word(const std::string& text) {
  UserInputLiteral lit;
  lit.phrase = text;
  return UserInputAst::leaf(UserInputLeaf(lit));
}

TEST(UserInputAstTest, SetDefaultFieldFillsOnlyLeavesWithoutField) {
  UserInputAst ast = parse("a OR title:b OR *");
  ast.set_default_field("body");
  EXPECT_EQ(ast_text(ast), "(?body:a ?title:b ?body:EXISTS)");

  // The default has to reach through the group and the boost to the leaves inside, while leaves
  // typed with t: keep their own field: a^2 becomes body:a^2.
  ast = parse("(a^2 [1 TO 2] IN [x] /r/ t:*) t:[1 TO 2] t:IN [x] t:/r/");
  ast.set_default_field("body");
  EXPECT_EQ(ast_text(ast),
            "((body:a^2 body:[1 TO 2] body:IN[x] body:REGEX(r) t:EXISTS) t:[1 TO 2] t:IN[x] t:REGEX(r))");
}

TEST(UserInputAstTest, SetFieldOnLeaves) {
  UserInputLeaf leaf(UserInputLeaf::Regex{std::string("x"), "p"});
  leaf.set_field(std::nullopt);
  EXPECT_FALSE(leaf.get_if<UserInputLeaf::Regex>()->field.has_value());
  leaf.set_field("f");
  EXPECT_EQ(leaf.get_if<UserInputLeaf::Regex>()->field, "f");

  UserInputLeaf exists(UserInputLeaf::Exists{});
  exists.set_field("f");
  EXPECT_EQ(exists.get_if<UserInputLeaf::Exists>()->field, "f");
  // An exists leaf holds nothing but its field, so clearing it panics, unlike the regex leaf
  // above, which may go without one.
  EXPECT_THROW(exists.set_field(std::nullopt), Panic);
}

// Pairs of trees that differ in one compared field each.
TEST(UserInputAstTest, EqualityComparesEveryFieldAndHashAgrees) {
  const std::vector<std::string> distinct = {
      "a",         "b",          "t:a",        "'a'",      "\"a\"",      "\"a\"~1",   "\"a\"<*>",
      "a +b",      "(a b)",      "(b a)",      "(+a b)",   "(a b c)",    "a^2",       "a^3",
      "*",         "t:*",        "u:*",        "[1 TO 2]", "{1 TO 2]",   "[1 TO 2}",  "[* TO 2]",
      "[1 TO 3]",  "t:[1 TO 2]", "IN [a b]",   "IN [a]",   "t:IN [a b]", "/a/",       "t:/a/",
      "/b/",       "-a",
  };
  // "\"a\"<*>" is written here as a prefix query; the others as typed.
  std::vector<UserInputAst> trees;
  // Each query is taken by value so that the rewrite leaves distinct untouched for the failure
  // messages.
  for (std::string q : distinct) {
    if (q == "\"a\"<*>") q = "\"a\"*";
    trees.push_back(parse(q));
  }
  for (size_t i = 0; i < trees.size(); ++i) {
    for (size_t j = 0; j < trees.size(); ++j) {
      EXPECT_EQ(trees[i] == trees[j], i == j) << distinct[i] << " vs " << distinct[j];
      if (i != j) {
        // Hashes may collide in principle; this can be demanded because the inputs are fixed and
        // the hash takes no random seed.
        EXPECT_NE(trees[i].hash(), trees[j].hash()) << distinct[i] << " vs " << distinct[j];
      }
    }
    const UserInputAst copy = trees[i];
    EXPECT_TRUE(copy == trees[i]);
    EXPECT_EQ(copy.hash(), trees[i].hash());
  }
}

TEST(UserInputAstTest, BoostFactorsCompareNaNAndSignedZeroAsEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const UserInputAst a = UserInputAst::boost(word("a"), nan);
  const UserInputAst b = UserInputAst::boost(word("a"), -nan);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());

  const UserInputAst zero = UserInputAst::boost(word("a"), 0.0);
  const UserInputAst minus_zero = UserInputAst::boost(word("a"), -0.0);
  EXPECT_TRUE(zero == minus_zero);
  EXPECT_EQ(zero.hash(), minus_zero.hash());
  EXPECT_FALSE(zero == a);
}

TEST(UserInputAstTest, HashIsFnv1aOverTheComparedFields) {
  // The empty clause: variant index 0, then the entry count 0, each as a
  // 64-bit little-endian integer.
  uint64_t h = 0xcbf29ce484222325ULL;
  // Two 8-byte integers make 16 zero bytes. XOR with 0 changes nothing, so each round is just the
  // multiplication, wrapping modulo 2^64.
  for (int i = 0; i < 16; ++i) {
    h ^= 0;
    h *= 0x100000001b3ULL;
  }
  EXPECT_EQ(UserInputAst::empty_clause().hash(), h);
}

TEST(UserInputAstTest, CopiesAreDeep) {
  UserInputAst original = parse("(a b)^2");
  UserInputAst copy = original;
  // This changes leaves below a boost and a clause; an inner node shared with the original would
  // show up there as f:.
  copy.set_default_field("f");
  EXPECT_EQ(ast_text(original), "(a b)^2");
  EXPECT_EQ(ast_text(copy), "(f:a f:b)^2");
  original = copy;
  EXPECT_TRUE(original == copy);
}

}  // namespace
}  // namespace quillon
