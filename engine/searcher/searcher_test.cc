/*
 * Checks Searcher's statistics, document fetches and error results on small indexes built in a
 * temporary folder. Each test writes and commits its segments first, then calls open(), which
 * builds a manual reader and hands out its first Searcher. The expected numbers follow from the
 * few words written, with one document deleted to tell statistics from query counts.
 */
#include "engine/searcher/searcher.h"

#include <gtest/gtest.h>

#include "engine/query/query_test_util.h"
#include "engine/query/term_query.h"
#include "engine/searcher/index_reader.h"

namespace quillon {
namespace {

using namespace testing_util;

class SearcherTest : public ::testing::Test {
 protected:
  // A commit made after this call is not seen, since the reader is manual, so tests must commit
  // before it. A second call would replace the reader and start again at generation 0.
  std::shared_ptr<const Searcher> open() {
    reader_ = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value();
    return reader_->searcher();
  }
  // Declared before index_, which is created inside it, and therefore destroyed after both the
  // index and the reader.
  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
  // Optional because an IndexReader has no default constructor and can only come from the builder.
  std::optional<IndexReader> reader_;
};

// With no segments the sums never enter their loops and give 0, and a search merges an empty list
// of fruits instead of failing.
TEST_F(SearcherTest, NoSegments) {
  const auto searcher = open();
  EXPECT_TRUE(searcher->segment_readers().empty());
  EXPECT_EQ(searcher->total_num_docs().value(), 0u);
  EXPECT_EQ(searcher->total_num_tokens(kBody).value(), 0u);
  const Term a = Term::from_text(kBody, "a");
  EXPECT_EQ(searcher->doc_freq(a).value(), 0u);
  TermQuery query(a, IndexRecordOption::kWithFreqs);
  EXPECT_EQ(query.count(*searcher).value(), 0u);
  const auto [top, count] = searcher->search(query, collect_both(TopScoreCollector::with_limit(5), CountCollector())).value();
  EXPECT_TRUE(top.empty());
  EXPECT_EQ(count, 0u);
}

TEST_F(SearcherTest, StatisticsDocumentsAndErrors) {
  // The last argument deletes document 2, the one holding "c c c".
  const Segment first = write_test_segment(index_, {{"a b", "t1", 1}, {"a", "", std::nullopt}, {"c c c", "", 2}}, {2});
  const Segment second = write_test_segment(index_, {{"b", "", std::nullopt}});
  commit_segments(index_, {first, second});
  const auto searcher = open();
  ASSERT_EQ(searcher->segment_readers().size(), 2u);
  EXPECT_EQ(searcher->generation().generation_id, 0u);
  EXPECT_EQ(searcher->generation().segments.size(), 2u);
  // Deleted documents count in the statistics.
  EXPECT_EQ(searcher->total_num_docs().value(), 4u);
  // Tokens per document are 2, 1 and 3 in the first segment and 1 in the second, together 7.
  EXPECT_EQ(searcher->total_num_tokens(kBody).value(), 7u);
  EXPECT_EQ(searcher->doc_freq(Term::from_text(kBody, "a")).value(), 2u);
  EXPECT_EQ(searcher->doc_freq(Term::from_text(kBody, "b")).value(), 2u);
  EXPECT_EQ(searcher->doc_freq(Term::from_text(kBody, "c")).value(), 1u);
  EXPECT_EQ(searcher->doc_freq(Term::from_u64(kFastOnly, 1)).value(), 0u);

  // Document 1 of the first segment was written with a body only, hence one stored value.
  const CompactDoc doc = searcher->doc(DocAddress{0, 1}).value();
  EXPECT_EQ(doc.field_values().size(), 1u);
  const Result<CompactDoc> bad_ord = searcher->doc(DocAddress{2, 0});
  ASSERT_FALSE(bad_ord.ok());
  EXPECT_EQ(bad_ord.error().kind(), QuillonError::Kind::kDataCorruption);
  // Segment 1 exists but holds one document, so id 1 is the first beyond its end.
  EXPECT_FALSE(searcher->doc(DocAddress{1, 1}).ok());

  // A weight that fails fails the search before any segment is visited: a
  // fast-only field cannot be scored (counted, it is read from its column).
  TermQuery not_indexed(Term::from_u64(kFastOnly, 1), IndexRecordOption::kBasic);
  EXPECT_FALSE(searcher->search(not_indexed, TopScoreCollector::with_limit(5)).ok());
  // The only document with "c" is deleted: doc_freq above still gives 1 for it, while the query
  // counts 0.
  EXPECT_EQ(TermQuery(Term::from_text(kBody, "c"), IndexRecordOption::kBasic).count(*searcher).value(), 0u);
}

}  // namespace
}  // namespace quillon
