// Damaged postings met by a search: a block found damaged only when it is
// decoded, in the middle of a walk, and lists that name documents beyond
// their segment. Every query shape that reaches them fails with
// DataCorruption (never a panic, never a shorter answer passed off as
// whole), whichever way the segment is walked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/query/boolean_query.h"
#include "engine/query/boost_query.h"
#include "engine/query/phrase_query.h"
#include "engine/query/query_test_util.h"
#include "engine/query/term_query.h"

namespace quillon::damaged_postings_test {
namespace {

using namespace testing_util;

std::unique_ptr<Query> term(const std::string& word) {
  return std::make_unique<TermQuery>(Term::from_text(kBody, word), IndexRecordOption::kWithFreqs);
}

std::unique_ptr<Query> boolean(std::vector<std::pair<Occur, std::string>> words, uint64_t minimum = 0) {
  std::vector<BooleanQuery::Clause> clauses;
  for (auto& [occur, word] : words) clauses.emplace_back(occur, term(word));
  if (minimum == 0) return std::make_unique<BooleanQuery>(std::move(clauses));
  return std::make_unique<BooleanQuery>(std::move(clauses), minimum);
}

struct Walks {
  Result<void> scored;
  Result<void> unscored;
  Result<void> pruned;
  Result<uint32_t> counted;
};

Walks walk(const Query& query, const TestSearcher& searcher) {
  const SegmentReader& reader = searcher.segment_readers()[0];
  auto scoring = query.weight(ScoringMode::enabled(searcher)).value();
  auto plain = query.weight(ScoringMode::disabled(searcher.schema())).value();
  return Walks{
      scoring->for_each(reader, [](DocId, Score) {}),
      plain->for_each_no_score(reader, [](std::span<const DocId>) {}),
      scoring->for_each_pruning(-std::numeric_limits<Score>::infinity(), reader, [](DocId, Score score) {
        return score * 0.0f - std::numeric_limits<Score>::infinity();
      }),
      plain->count(reader),
  };
}

TEST(DamagedPostingsTest, EveryQueryShapeReachingADamagedBlockFails) {
  TempFolder folder;
  Index index = create_index(folder, search_test_schema());
  // "a" in the even documents (two full blocks and a tail, not
  // consecutive), "b" in every third, "c" in every fifth; "a b" is a phrase
  // in every sixth.
  std::vector<std::string> bodies;
  for (uint32_t i = 0; i < 600; ++i) {
    bodies.push_back(std::string(i % 2 == 0 ? "a" : "x") + (i % 3 == 0 ? " b" : " y") + (i % 5 == 0 ? " c" : " z"));
  }
  const Segment segment = write_body_segment(index, bodies);
  commit_segments(index, {segment});

  struct Case {
    const char* name;
    std::function<std::unique_ptr<Query>()> query;
    // Whether the walks without scores read "a" at all: an optional
    // clause is not read without scores, and a lone term's count is its
    // stored document count.
    bool unscored_walks;
    bool count_walks;
  };
  const std::vector<Case> cases = {
      {"term", [] { return term("a"); }, true, false},
      {"boosted term", [] { return std::make_unique<BoostQuery>(term("a"), 2.0f); }, true, false},
      {"intersection", [] { return boolean({{Occur::kMust, "a"}, {Occur::kMust, "b"}}); }, true, true},
      {"union", [] { return boolean({{Occur::kShould, "a"}, {Occur::kShould, "c"}}); }, true, true},
      {"exclusion", [] { return boolean({{Occur::kMust, "a"}, {Occur::kMustNot, "c"}}); }, true, true},
      {"excluded", [] { return boolean({{Occur::kMust, "b"}, {Occur::kMustNot, "a"}}); }, true, true},
      {"required and optional", [] { return boolean({{Occur::kMust, "b"}, {Occur::kShould, "a"}}); }, false, false},
      {"two of three",
       [] { return boolean({{Occur::kShould, "a"}, {Occur::kShould, "b"}, {Occur::kShould, "c"}}, 2); },
       true,
       true},
      {"phrase",
       [] {
         return std::make_unique<PhraseQuery>(
             std::vector<PhraseTerm>{{0, Term::from_text(kBody, "a")}, {1, Term::from_text(kBody, "b")}}, 0);
       },
       true,
       true},
  };

  {
    const TestSearcher intact = TestSearcher::open(index, {segment});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Walks walks = walk(*c.query(), intact);
      EXPECT_TRUE(walks.scored.ok() && walks.unscored.ok() && walks.pruned.ok() && walks.counted.ok());
    }
    damage_second_postings_block(folder.path(), intact.segment_readers()[0], Term::from_text(kBody, "a"));
  }

  const TestSearcher damaged = TestSearcher::open(index, {segment});
  const auto is_corruption = [](const QuillonError& error) {
    return error.kind() == QuillonError::Kind::kDataCorruption;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walks walks = walk(*c.query(), damaged);
    ASSERT_FALSE(walks.scored.ok());
    EXPECT_TRUE(is_corruption(walks.scored.error())) << walks.scored.error().to_string();
    if (c.unscored_walks) {
      ASSERT_FALSE(walks.unscored.ok());
      EXPECT_TRUE(is_corruption(walks.unscored.error())) << walks.unscored.error().to_string();
    }
    ASSERT_FALSE(walks.pruned.ok());
    EXPECT_TRUE(is_corruption(walks.pruned.error())) << walks.pruned.error().to_string();
    if (c.count_walks) {
      ASSERT_FALSE(walks.counted.ok());
      EXPECT_TRUE(is_corruption(walks.counted.error())) << walks.counted.error().to_string();
    }
  }
}

// The inverted index of a five-document segment under the name of a
// three-document one: its lists name documents 3 and 4, beyond the field
// norms, the alive set and the columns of the segment they are read with.
TEST(DamagedPostingsTest, ListsNamingDocumentsBeyondTheirSegmentAreDataCorruption) {
  TempFolder folder;
  Index index = create_index(folder, search_test_schema());
  const Segment small = write_body_segment(index, {"a b", "a b", "a b"});
  const Segment large = write_body_segment(index, {"a b", "a b", "a b", "a b", "a b"});
  for (const SegmentComponent component :
       {SegmentComponent::kTerms, SegmentComponent::kPostings, SegmentComponent::kPositions}) {
    std::filesystem::copy_file(folder.path() / large.meta().relative_path(component),
                               folder.path() / small.meta().relative_path(component),
                               std::filesystem::copy_options::overwrite_existing);
  }
  commit_segments(index, {small});
  const TestSearcher searcher = TestSearcher::open(index, {small});
  const std::vector<std::pair<const char*, std::unique_ptr<Query>>> queries = [] {
    std::vector<std::pair<const char*, std::unique_ptr<Query>>> out;
    out.emplace_back("term", term("a"));
    out.emplace_back("union", boolean({{Occur::kShould, "a"}, {Occur::kShould, "b"}}));
    out.emplace_back("phrase", std::make_unique<PhraseQuery>(
                                   std::vector<PhraseTerm>{{0, Term::from_text(kBody, "a")},
                                                           {1, Term::from_text(kBody, "b")}},
                                   0));
    return out;
  }();
  for (const auto& [name, query] : queries) {
    SCOPED_TRACE(name);
    // Scoring needs the terms' counts, which already exceed the segment's.
    const Result<std::unique_ptr<Weight>> scoring = query->weight(ScoringMode::enabled(searcher));
    ASSERT_FALSE(scoring.ok());
    EXPECT_EQ(scoring.error().kind(), QuillonError::Kind::kDataCorruption) << scoring.error().to_string();
    const auto plain = query->weight(ScoringMode::disabled(searcher.schema())).value();
    const SegmentReader& reader = searcher.segment_readers()[0];
    const Result<void> unscored = plain->for_each_no_score(reader, [](std::span<const DocId>) {});
    ASSERT_FALSE(unscored.ok());
    EXPECT_EQ(unscored.error().kind(), QuillonError::Kind::kDataCorruption) << unscored.error().to_string();
    const Result<uint32_t> counted = plain->count(reader);
    ASSERT_FALSE(counted.ok());
    EXPECT_EQ(counted.error().kind(), QuillonError::Kind::kDataCorruption) << counted.error().to_string();
  }
}

}  // namespace
}  // namespace quillon::damaged_postings_test
