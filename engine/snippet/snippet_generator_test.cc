/*
 * Pins down which fragment wins, where its highlights lie and how terms are weighed. The first two
 * tests hand weights straight to a generator, so the expected scores can be worked out from the
 * text alone. The fixture tests add the steps around that: create() against a small committed
 * index, and the joining of a document's values before the walk.
 */
#include "engine/snippet/snippet_generator.h"

#include <gtest/gtest.h>

#include "engine/query/boolean_query.h"
#include "engine/query/query_test_util.h"
#include "engine/query/term_query.h"
#include "engine/searcher/index_reader.h"

namespace quillon {
namespace {

using namespace testing_util;
using Ranges = std::vector<std::pair<size_t, size_t>>;

// Weights are taken as given, without document frequencies; only the analyser comes from the
// default tokenizer set.
SnippetGenerator generator(std::map<std::string, float> weights, size_t max = 150) {
  return SnippetGenerator(std::move(weights), *TokenizerManager::make_default().get("default"), kBody, max);
}

TEST(SnippetTest, FragmentsAndHighlights) {
  const SnippetGenerator g = generator({{"rust", 0.5f}, {"fast", 0.25f}});
  const Snippet empty = g.snippet("");
  EXPECT_TRUE(empty.fragment.empty());
  EXPECT_TRUE(empty.highlighted.empty());
  EXPECT_EQ(empty.highlight_prefix, "");
  EXPECT_EQ(empty.highlight_postfix, "");
  // Tokens without any matching term score 0, and the result equals that for empty text.
  EXPECT_TRUE(g.snippet("nothing to see here").is_empty());

  const Snippet simple = g.snippet("Rust is fast");
  EXPECT_EQ(simple.fragment, "Rust is fast");
  EXPECT_EQ(simple.highlighted, (Ranges{{0, 4}, {8, 12}}));
  EXPECT_EQ(simple.highlight_prefix, "<b>");
  EXPECT_EQ(simple.highlight_postfix, "</b>");

  // The term only after the first 150 bytes: the fragment starts at the
  // first token of its candidate.
  const std::string filler(20, 'x');
  std::string late;
  // Each round adds 21 bytes. The eighth filler ends at byte 167, beyond the limit of 150, so it
  // opens a new candidate at 147, and "rust" at 168 joins that one.
  for (int i = 0; i < 8; ++i) late += filler + " ";  // 168 bytes
  late += "rust end";
  const Snippet later = g.snippet(late);
  // rfind with position 0 can match only at the very start, so this states that the fragment does
  // not begin with "rust".
  EXPECT_EQ(later.fragment.rfind("rust", 0) == std::string::npos, true);
  EXPECT_NE(later.fragment.find("rust"), std::string::npos);
  EXPECT_GT(late.find(later.fragment), 0u);

  // A match ending exactly at byte 150 keeps the first fragment at 0..150.
  std::string exact = std::string(145, 'a') + " rust";
  ASSERT_EQ(exact.size(), 150u);
  // "rust" ends at byte 150 and 150 - 0 is not above the limit, so it still joins the first
  // candidate; "tail" would pass the limit and closes it.
  const Snippet at_limit = g.snippet(exact + " tail");
  EXPECT_EQ(at_limit.fragment, exact);

  // Equal scores: the earlier candidate wins.
  const Snippet tie = generator({{"rust", 1.0f}}, 10).snippet("rust aaaaaaaaaa rust");
  EXPECT_EQ(tie.fragment, "rust");
  EXPECT_EQ(tie.highlighted, (Ranges{{0, 4}}));

  // Only the token side is lower-cased.
  EXPECT_TRUE(generator({{"Rust", 1.0f}}).snippet("Rust rust").is_empty());
  // "STRASSE" lowers to "strasse", which is a different key. The second word starts at byte 8 and
  // takes 7 bytes, as its sharp s needs two in UTF-8, hence 8..15.
  EXPECT_EQ(generator({{"straße", 1.0f}}).snippet("STRASSE Straße").highlighted, (Ranges{{8, 15}}));

  // A rarer term twice beats each term once.
  const SnippetGenerator weighted = generator({{"rare", 0.5f}, {"common", 0.25f}}, 12);
  // "rare common" scores 0.5 + 0.25 = 0.75 over 11 bytes. The long token stands alone with 0, and
  // the last two words score 0.5 + 0.5 = 1.0 over 9 bytes, so they win.
  EXPECT_EQ(weighted.snippet("rare common xxxxxxxxxxxxxxx rare rare").fragment, "rare rare");
}

// Fed in pieces cut between tokens, the walk keeps its candidates across
// them and ends as over the whole text; it shows its state on the way.
TEST(SnippetTest, WalkOverPieces) {
  const SnippetGenerator g = generator({{"rare", 0.5f}, {"common", 0.25f}}, 12);
  const std::string text = "rare common xxxxxxxxxxxxxxx rare rare tail";
  // Each cut falls just after a space, so no token is split. The cut at 33 divides the winning
  // fragment itself, which shows that score and highlights carry over from one piece to the next.
  for (size_t cut : {size_t{5}, size_t{12}, size_t{28}, size_t{33}}) {
    SnippetGenerator::Walk walk(g);
    walk.feed(std::string_view(text).substr(0, cut), 0);
    walk.feed(std::string_view(text).substr(cut), cut);
    const Snippet pieces = std::move(walk).finish(text);
    EXPECT_EQ(pieces.fragment, "rare rare") << cut;
    EXPECT_EQ(pieces.highlighted, (Ranges{{0, 4}, {5, 9}})) << cut;
  }
  SnippetGenerator::Walk walk(g);
  EXPECT_FALSE(walk.best_score().has_value());
  // Both words fit within 12 bytes, so the candidate is still open and has not yet been kept as
  // the best.
  walk.feed("rare common ", 0);
  EXPECT_EQ(walk.current_start(), 0u);
  EXPECT_FLOAT_EQ(walk.current_score(), 0.75f);
  // The long token spans 12..27 and does not fit with the first candidate. That closes the
  // candidate, which becomes the best with 0.75, and a new one starts at 12 with no score.
  walk.feed("xxxxxxxxxxxxxxx ", 12);
  EXPECT_EQ(walk.best_score(), std::optional<float>(0.75f));
  EXPECT_EQ(walk.current_start(), 12u);
  EXPECT_FLOAT_EQ(walk.current_score(), 0.0f);
}

class SnippetSearchTest : public ::testing::Test {
 protected:
  // Declared before index_, whose initialiser uses it; members are built in declaration order and
  // destroyed in reverse.
  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
};

TEST_F(SnippetSearchTest, CreateWeighsTermsAndChecksTheField) {
  // "rare" occurs in one document and "common" in three, which gives the weights 1/2 and 1/4
  // expected below.
  commit_segments(index_, {write_body_segment(index_, {"rare common", "common", "common x"})});
  const IndexReader reader = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value();
  const auto searcher = reader.searcher();
  std::vector<BooleanQuery::Clause> clauses;
  for (const char* word : {"rare", "common", "absent"}) {
    clauses.emplace_back(Occur::kShould, std::make_unique<TermQuery>(Term::from_text(kBody, word), IndexRecordOption::kWithFreqs));
  }
  // This clause and the next use other fields, so neither may add to the weights for kBody.
  clauses.emplace_back(Occur::kShould, std::make_unique<TermQuery>(Term::from_text(kTag, "rare"), IndexRecordOption::kBasic));
  clauses.emplace_back(Occur::kShould, std::make_unique<TermQuery>(Term::from_u64(kNum, 3), IndexRecordOption::kBasic));
  const BooleanQuery query(std::move(clauses));
  const SnippetGenerator g = SnippetGenerator::create(*searcher, query, kBody).value();
  EXPECT_EQ(g.term_weights(), (std::map<std::string, float>{{"common", 0.25f}, {"rare", 0.5f}}));
  EXPECT_EQ(g.max_num_chars(), 150u);

  const Snippet snippet = g.snippet_from_doc(searcher->doc(DocAddress{0, 0}).value());
  EXPECT_EQ(snippet.fragment, "rare common");

  // The query does hold a term for kNum, but it is not a text term and is passed over; the error
  // comes from the check of the field's type.
  const Result<SnippetGenerator> number = SnippetGenerator::create(*searcher, query, kNum);
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().kind(), QuillonError::Kind::kSchemaError);
  EXPECT_EQ(*number.error().text(), "\"num\" is not a text field.");
}

TEST_F(SnippetSearchTest, DocumentTextJoinsTheFieldsTextValues) {
  CompactDoc doc;
  doc.add_field_value(kBody, OwnedValue::str("  first rust"));
  doc.add_field_value(kNum, OwnedValue::u64(7));
  // A number stored under the text field has no string form to join, so it must leave no trace,
  // not even an extra space.
  doc.add_field_value(kBody, OwnedValue::u64(9));
  doc.add_field_value(kBody, OwnedValue::str("second\u3000"));
  const Snippet snippet = generator({{"rust", 1.0f}, {"second", 1.0f}}).snippet_from_doc(doc);
  EXPECT_EQ(snippet.fragment, "first rust second");
  // In the trimmed text "first rust second", "rust" covers bytes 6..10 and "second" 11..17.
  EXPECT_EQ(snippet.highlighted, (Ranges{{6, 10}, {11, 17}}));
  EXPECT_TRUE(generator({{"rust", 1.0f}}).snippet_from_doc(CompactDoc()).is_empty());
}

}  // namespace
}  // namespace quillon
