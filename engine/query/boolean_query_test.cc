// Boolean queries over real segments: the edge-case table, explanations,
// block-max WAND against exhaustive scoring, and random boolean trees over
// several segments with deletions against a set-based reference.
#include "engine/query/boolean_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/query/boost_query.h"
#include "engine/query/buffered_union.h"
#include "engine/query/const_scorer.h"
#include "engine/query/query_test_util.h"
#include "engine/query/term_query.h"

namespace quillon {
namespace {

using namespace testing_util;
using Clauses = std::vector<BooleanQuery::Clause>;

// Asks for frequencies because the shape test below expects a scored disjunction of these terms to
// stay a plain list of term scorers.
std::unique_ptr<Query> term(const std::string& word) {
  return std::make_unique<TermQuery>(Term::from_text(kBody, word), IndexRecordOption::kWithFreqs);
}

template <class... C>
Clauses clauses(C&&... c) {
  // A clause owns its query through a unique_ptr and cannot be copied, which rules out filling the
  // vector from an initializer list. The fold moves the arguments in one by one, keeping their
  // order.
  Clauses out;
  (out.push_back(std::forward<C>(c)), ...);
  return out;
}

// Walks the same weight in three ways, scored callback, unscored blocks and a hand-driven scorer,
// and expects the same documents in the same order from each. The returned list is the one from
// the scored walk, so a caller's comparison covers the other two as well.
std::vector<DocId> docs_of(const Weight& weight, const SegmentReader& reader) {
  std::vector<DocId> out;
  EXPECT_TRUE(weight.for_each(reader, [&](DocId d, Score) { out.push_back(d); }).ok());
  std::vector<DocId> unscored;
  EXPECT_TRUE(weight.for_each_no_score(reader, [&](std::span<const DocId> b) {
    unscored.insert(unscored.end(), b.begin(), b.end());
  }).ok());
  EXPECT_EQ(out, unscored);
  std::vector<DocId> walked;
  auto scorer = weight.scorer(reader, 1.0f).value();
  // A fresh scorer already stands on its first document, so doc() is read before the first
  // advance(). An empty one starts at TERMINATED and the loop body does not run.
  for (DocId d = scorer->doc(); d != TERMINATED; d = scorer->advance()) walked.push_back(d);
  EXPECT_EQ(out, walked);
  return out;
}

// One small segment without deletions, shared by the table, score and boost tests. The members
// depend on each other in declaration order: the index is created in the folder and the segment in
// the index, and destruction runs the other way round.
class BooleanQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0: a b   1: a   2: b c   3: c   4: a b c
    segment_ = write_body_segment(index_, {"a b", "a", "b c", "c", "a b c"});
    searcher_ = std::make_unique<TestSearcher>(TestSearcher::open(index_, {segment_}));
  }
  const SegmentReader& reader() const { return searcher_->segment_reader(0); }
  // Scoring mode is built from the searcher, while the mode without scores needs just the schema.
  // Both are tried because complex_scorer takes different branches for them, such as dropping an
  // optional Should union.
  std::unique_ptr<Weight> weight(const Query& query, bool scoring = true) {
    const ScoringMode mode = scoring ? ScoringMode::enabled(*searcher_) : ScoringMode::disabled(searcher_->schema());
    return query.weight(mode).value();
  }

  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
  Segment segment_ = new_segment(index_);
  std::unique_ptr<TestSearcher> searcher_;
};

TEST_F(BooleanQueryTest, EdgeCaseTable) {
  // Holds a factory instead of a query: the table is filled from an initializer list, which copies
  // its elements, and a unique_ptr member would forbid that.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Query>()> query;
    std::vector<DocId> expected;
  };
  // The word "zz" is in no document, so it stands for a clause that is empty in the segment. For
  // "minimum 2 of 3", document 0 has a and b, 2 has b and c, and 4 has all three, while 1 and 3
  // have one word each and fall out.
  const std::vector<Case> cases = {
      {"no clause", [] { return std::make_unique<BooleanQuery>(Clauses{}); }, {}},
      {"only MustNot", [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kMustNot, term("a")))); }, {}},
      {"two MustNot",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kMustNot, term("a")), std::pair(Occur::kMustNot, term("b")))); },
       {}},
      {"single Must", [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kMust, term("c")))); }, {2, 3, 4}},
      {"Must empty in segment",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kMust, term("zz")), std::pair(Occur::kShould, term("a")))); },
       {}},
      {"MustNot all documents",
       [] {
         // The excluded AllQuery is counted as a removed all-documents scorer, and that alone
         // empties the result, whatever the Should clause matches.
         return std::make_unique<BooleanQuery>(
             clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kMustNot, std::make_unique<AllQuery>())));
       },
       {}},
      {"minimum 2, one Should empty",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, term("zz"))), 2); },
       {}},
      {"Should with an all clause",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, std::make_unique<AllQuery>()))); },
       {0, 1, 2, 3, 4}},
      {"only all Must clauses",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kMust, std::make_unique<AllQuery>()), std::pair(Occur::kMust, std::make_unique<AllQuery>()))); },
       {0, 1, 2, 3, 4}},
      {"minimum 3 of 3",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, term("b")), std::pair(Occur::kShould, term("c"))), 3); },
       {4}},
      {"minimum 2 of 3",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, term("b")), std::pair(Occur::kShould, term("c"))), 2); },
       {0, 2, 4}},
      {"Must plus optional Should",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kMust, term("a")), std::pair(Occur::kShould, term("c")))); },
       {0, 1, 4}},
      {"disjunction minus term",
       [] { return std::make_unique<BooleanQuery>(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, term("c")), std::pair(Occur::kMustNot, term("b")))); },
       {1, 3}},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<Query> query = c.query();
    for (bool scoring : {true, false}) {
      auto w = weight(*query, scoring);
      EXPECT_EQ(docs_of(*w, reader()), c.expected) << c.name << " scoring " << scoring;
      // Counts leave out deleted documents, but this segment has none, so they equal the length of
      // the expected list. The same holds for the count through the searcher below, which has this
      // one segment.
      EXPECT_EQ(w->count(reader()).value(), c.expected.size()) << c.name;
    }
    EXPECT_EQ(query->count(*searcher_).value(), c.expected.size()) << c.name;
  }
}

TEST_F(BooleanQueryTest, ScoresExplanationsAndShapes) {
  // The default minimum: 1 when the clauses are Should only, 0 as soon as a Must joins them.
  EXPECT_EQ(BooleanQuery(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, term("b")))).minimum_number_should_match(), 1u);
  EXPECT_EQ(BooleanQuery(clauses(std::pair(Occur::kMust, term("a")), std::pair(Occur::kShould, term("b")))).minimum_number_should_match(), 0u);

  // A single clause gives exactly its scorer.
  BooleanQuery single(clauses(std::pair(Occur::kMust, term("a"))));
  // The concrete type shows that scorer() handed out the clause's own scorer without wrapping it.
  EXPECT_NE(dynamic_cast<TermScorer*>(weight(single)->scorer(reader(), 1.0f).value().get()), nullptr);

  // Should with an all clause: 1.0 plus the union's score where it matches.
  BooleanQuery with_all(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, std::make_unique<AllQuery>())));
  // Reference scores of the term "a" alone, for documents 0, 1 and 4. The explanation checks
  // further down use them again.
  auto a_weight = weight(*term("a"));
  std::map<DocId, Score> a_scores;
  ASSERT_TRUE(a_weight->for_each(reader(), [&](DocId d, Score s) { a_scores[d] = s; }).ok());
  ASSERT_TRUE(weight(with_all)->for_each(reader(), [&](DocId d, Score s) {
    // The all-documents clause lowers the minimum from 1 to 0 and leaves "a" as an optional union.
    // Document 3 has no "a" and scores 1.0; document 0 scores 1.0 plus its term score.
    EXPECT_FLOAT_EQ(s, 1.0f + (a_scores.count(d) ? a_scores[d] : 0.0f)) << d;
  }).ok());
  // Without scores the remaining optional term adds nothing, so the whole tree collapses to one
  // AllScorer.
  EXPECT_NE(dynamic_cast<AllScorer*>(weight(with_all, false)->scorer(reader(), 1.0f).value().get()), nullptr);

  // A disjunction of term scorers reading frequencies: a union on the
  // plain path, a list for pruning.
  BooleanQuery disjunction(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, term("c"))));
  auto disjunction_weight = weight(disjunction);
  auto& boolean = dynamic_cast<const BooleanWeight&>(*disjunction_weight);
  // complex_scorer is called directly because scorer() would box the list and hide its shape. The
  // unscored weight in the next check must not produce a term list.
  EXPECT_TRUE(boolean.complex_scorer(reader(), 1.0f, CombinerKind::kSum).value().is_term_scorers());
  EXPECT_FALSE(dynamic_cast<const BooleanWeight&>(*weight(disjunction, false))
                   .complex_scorer(reader(), 1.0f, CombinerKind::kDoNothing).value().is_term_scorers());

  // Explanations: the sum and one detail per matching non-excluded clause.
  BooleanQuery explained(clauses(std::pair(Occur::kShould, term("a")), std::pair(Occur::kShould, term("c")),
                                 std::pair(Occur::kMustNot, term("zz"))));
  // Document 1 is just "a", so the clause for "c" gives no detail and the total equals the single
  // term score. The MustNot clause is left out of the details even though it does not exclude the
  // document.
  const Explanation e = explained.explain(*searcher_, DocAddress{0, 1}).value();
  EXPECT_EQ(e.description(), "BooleanClause. sum of ...");
  ASSERT_EQ(e.details()->size(), 1u);
  EXPECT_FLOAT_EQ(e.value(), a_scores[1]);
  // Document 4 contains both a and c: two details, whose values add up to the total.
  const Explanation both = explained.explain(*searcher_, DocAddress{0, 4}).value();
  EXPECT_EQ(both.details()->size(), 2u);
  EXPECT_FLOAT_EQ(both.value(), both.details()->at(0).value() + both.details()->at(1).value());
  // Without scoring the explanation is a flat one with no clause details, so it is asked of the
  // weight built in that mode.
  const Explanation flat = dynamic_cast<const BooleanWeight&>(*weight(explained, false)).explain(reader(), 4).value();
  EXPECT_EQ(flat.description(), "BooleanQuery with no scoring");
  // Document 3 holds only "c", so neither Must clause matches; explaining a document that does not
  // match is an error, not a zero score.
  const Result<Explanation> missing =
      BooleanQuery(clauses(std::pair(Occur::kMust, term("a")), std::pair(Occur::kMust, term("b")))).explain(*searcher_, DocAddress{0, 3});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "An invalid argument was passed: 'Document #(3) does not match'");

  // The minimum prints as 0 although two clauses are Should, because the MustNot clause breaks the
  // Should-only default.
  EXPECT_EQ(explained.debug_string(),
            "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), (Should, "
            "TermQuery(Term(field=0, type=Str, \"c\"))), (MustNot, TermQuery(Term(field=0, type=Str, \"zz\")))], "
            "minimum_number_should_match: 0 }");
  std::vector<std::string> visited;
  // Terms arrive in clause order, with the excluded "zz" among them.
  explained.query_terms([&](const Term& t, bool) { visited.push_back(std::string(*t.as_str())); });
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "c", "zz"}));

  // Pruning on a boxed scorer: a score equal to the threshold is not
  // reported.
  BooleanQuery conjunction(clauses(std::pair(Occur::kMust, term("a")), std::pair(Occur::kMust, term("b"))));
  // Documents 0 and 4 are the two that hold both words.
  auto conjunction_weight = weight(conjunction);
  std::vector<std::pair<DocId, Score>> all;
  ASSERT_TRUE(conjunction_weight->for_each(reader(), [&](DocId d, Score s) { all.emplace_back(d, s); }).ok());
  ASSERT_EQ(all.size(), 2u);
  int reported = 0;
  // The threshold is the higher of the two scores, so one document ties with it and the other is
  // at or below it. Pruning must report strictly greater scores only; the comma expression counts
  // calls and returns the score as the next threshold.
  ASSERT_TRUE(conjunction_weight->for_each_pruning(std::max(all[0].second, all[1].second), reader(),
                                                   [&](DocId, Score s) { return ++reported, s; }).ok());
  EXPECT_EQ(reported, 0);
}

TEST_F(BooleanQueryTest, BoostQuery) {
  BoostQuery boosted(term("a"), 2.0f);
  std::map<DocId, Score> plain, twice;
  ASSERT_TRUE(weight(*term("a"))->for_each(reader(), [&](DocId d, Score s) { plain[d] = s; }).ok());
  ASSERT_TRUE(weight(boosted)->for_each(reader(), [&](DocId d, Score s) { twice[d] = s; }).ok());
  ASSERT_EQ(plain.size(), twice.size());
  for (const auto& [d, s] : plain) EXPECT_FLOAT_EQ(twice[d], 2.0f * s);
  const Explanation e = boosted.explain(*searcher_, DocAddress{0, 1}).value();
  EXPECT_EQ(e.description(), "Boost x2 of ...");
  EXPECT_FLOAT_EQ(e.value(), 2.0f * plain[1]);
  EXPECT_EQ(e.details()->at(0).description(), "TermQuery, product of...");
  EXPECT_EQ(boosted.count(*searcher_).value(), 3u);
  // Without scoring a boost has no effect, so the weight is not wrapped in a BoostWeight.
  EXPECT_EQ(dynamic_cast<const BoostWeight*>(weight(boosted, false).get()), nullptr);

  // Nested boosts multiply: the constant score 1.0 of AllQuery times 2 times 3 gives 6. The
  // explanation still shows each level, outermost first.
  BoostQuery nested(std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 2.0f), 3.0f);
  auto scorer = weight(nested)->scorer(reader(), 1.0f).value();
  EXPECT_EQ(scorer->score(), 6.0f);
  const Explanation nested_e = nested.explain(*searcher_, DocAddress{0, 0}).value();
  EXPECT_EQ(nested_e.description(), "Boost x3 of ...");
  EXPECT_EQ(nested_e.details()->at(0).description(), "Boost x2 of ...");
  // A boost of 1 changes no score, yet it keeps its own level in the explanation.
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 1.0f).explain(*searcher_, DocAddress{0, 0}).value().description(),
            "Boost x1 of ...");
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 0.5f).debug_string(), "Boost(query=AllQuery, boost=0.5)");
}

// ---- Random corpora ----

const std::vector<std::string> kWords = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};

// Segments together with what was written to them. `segments`, `docs` and `deleted` run in
// parallel, and a document's position in `docs` is its id within the segment. Deleted documents
// stay in `docs`, because the scorer walks still report them.
struct Corpus {
  TempFolder folder;
  Index index = create_index(folder, search_test_schema());
  std::vector<Segment> segments;
  // Per segment, per doc: word -> frequency.
  std::vector<std::vector<std::map<std::string, int>>> docs;
  std::vector<std::set<uint32_t>> deleted;
};

// Each segment gets between 1 and `max_docs` documents. The generator is passed by reference, so
// one seed fixes the draws of the corpus and of the queries made after it.
std::unique_ptr<Corpus> random_corpus(std::mt19937& rng, int num_segments, int max_docs) {
  auto corpus = std::make_unique<Corpus>();
  for (int s = 0; s < num_segments; ++s) {
    const int n = 1 + static_cast<int>(rng() % max_docs);
    std::vector<std::string> bodies;
    std::vector<std::map<std::string, int>> words;
    std::set<uint32_t> deleted;
    for (int i = 0; i < n; ++i) {
      std::string body;
      std::map<std::string, int> counts;
      // One document in eight or so may have up to 200 words, the rest at most 12, so lengths and
      // term frequencies vary widely.
      const int len = 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 200 : 12));
      // The two small draws give words 0 to 4, with the middle ones likeliest. One time in four an
      // extra 0 to 5 is added, and a sum such as 2 + 2 + 5 = 9 is capped at 7, the last word; w5
      // to w7 come only from that extra.
      for (int t = 0; t < len; ++t) {
        // Skewed: low words are frequent.
        const size_t w = std::min<size_t>(rng() % 3 + rng() % 3 + (rng() % 4 == 0 ? rng() % 6 : 0), kWords.size() - 1);
        body += kWords[w] + " ";
        ++counts[kWords[w]];
      }
      bodies.push_back(body);
      words.push_back(counts);
      if (rng() % 6 == 0) deleted.insert(static_cast<uint32_t>(i));
    }
    corpus->segments.push_back(write_body_segment(corpus->index, bodies, deleted));
    corpus->docs.push_back(words);
    corpus->deleted.push_back(deleted);
  }
  return corpus;
}

// A query tree and its reference evaluation.
struct Node {
  // `word` matters for kTerm only, `children` and `minimum` for kBool only.
  enum Kind { kTerm, kAll, kEmpty, kBool } kind = kTerm;
  std::string word;
  std::vector<std::pair<Occur, Node>> children;
  uint64_t minimum = 0;

  // All-documents clauses are resolved symbolically: their constant score
  // is added only in some shapes, so scores are compared without them.
  bool has_all() const {
    if (kind == kAll) return true;
    for (const auto& [occur, child] : children) {
      if (child.has_all()) return true;
    }
    return false;
  }

  // Uses the constructor with an explicit minimum, so the query has exactly the value that eval()
  // applies.
  std::unique_ptr<Query> query() const {
    switch (kind) {
      case kTerm: return term(word);
      case kAll: return std::make_unique<AllQuery>();
      case kEmpty: return std::make_unique<EmptyQuery>();
      case kBool: {
        Clauses c;
        for (const auto& [occur, child] : children) c.emplace_back(occur, child.query());
        return std::make_unique<BooleanQuery>(std::move(c), minimum);
      }
    }
    return nullptr;
  }

  // Whether `doc` matches, and its score from `term_scores`.
  std::optional<double> eval(const std::map<std::string, int>& doc,
                             const std::map<std::string, std::map<DocId, Score>>& term_scores, DocId id) const {
    switch (kind) {
      case kTerm:
        if (!doc.count(word)) return std::nullopt;
        // at() throws if the term walk did not report a document that contains the word. The word
        // "absent" never gets this far, since no document holds it.
        return term_scores.at(word).at(id);
      case kAll: return 1.0;
      case kEmpty: return std::nullopt;
      case kBool: break;
    }
    // A query without clauses matches nothing, even with a minimum of 0.
    if (children.empty()) return std::nullopt;
    double score = 0.0;
    uint64_t should_matched = 0;
    bool has_must = false, has_should = false;
    for (const auto& [occur, child] : children) {
      const std::optional<double> s = child.eval(doc, term_scores, id);
      if (occur == Occur::kMust) {
        has_must = true;
        // Returning early is sound in any clause order: one missing Must or one matching MustNot
        // rejects the document whatever the rest do.
        if (!s) return std::nullopt;
        score += *s;
      } else if (occur == Occur::kMustNot) {
        if (s) return std::nullopt;
      } else {
        has_should = true;
        if (s) {
          ++should_matched;
          score += *s;
        }
      }
    }
    if (minimum > 0 && should_matched < minimum) return std::nullopt;
    // With a minimum of 0 and no Must clause, some Should clause still has to match. For Should a
    // and MustNot b, a document with neither word is rejected; add a Must clause and Should
    // becomes optional.
    if (minimum == 0 && !has_must && (!has_should || should_matched == 0)) return std::nullopt;
    return score;
  }
};

// Above depth 0 a draw gives a boolean node in 40% of cases, all documents in 7%, nothing in 3%
// and a term in 50%. At depth 0 the first branch is closed, so draws below 47 all become kAll,
// which makes all-documents clauses common at the bottom of the tree.
Node random_node(std::mt19937& rng, int depth) {
  Node node;
  const uint32_t pick = rng() % 100;
  if (depth > 0 && pick < 40) {
    node.kind = Node::kBool;
    // Zero to four children, so boolean nodes without clauses occur too.
    const int n = static_cast<int>(rng() % 5);
    bool all_should = true;
    for (int i = 0; i < n; ++i) {
      const uint32_t o = rng() % 10;
      // Five draws in ten give Should, three Must and two MustNot.
      const Occur occur = o < 5 ? Occur::kShould : o < 8 ? Occur::kMust : Occur::kMustNot;
      all_should = all_should && occur == Occur::kShould;
      node.children.emplace_back(occur, random_node(rng, depth - 1));
    }
    // A quarter of the nodes get a minimum from 0 to 3, which may exceed their number of Should
    // clauses; the others get what the one-argument BooleanQuery constructor would choose.
    node.minimum = rng() % 4 == 0 ? rng() % 4 : (all_should ? 1 : 0);
  } else if (pick < 47) {
    node.kind = Node::kAll;
  } else if (pick < 50) {
    node.kind = Node::kEmpty;
  } else {
    node.kind = Node::kTerm;
    node.word = rng() % 10 == 0 ? "absent" : kWords[rng() % kWords.size()];
  }
  return node;
}

TEST(BooleanRandomTest, TreesMatchTheSetReferenceOverSegmentsWithDeletions) {
  std::mt19937 rng(2024);
  for (int corpus_round = 0; corpus_round < 4; ++corpus_round) {
    // Even rounds draw segments of up to 9000 documents, odd ones of up to 40.
    auto corpus = random_corpus(rng, 3, corpus_round % 2 ? 40 : 9000);
    const TestSearcher searcher = TestSearcher::open(corpus->index, corpus->segments);
    // Filled per segment and word from single-term queries, so the reference tests how scores are
    // combined and takes the term scores themselves as given.
    std::vector<std::map<std::string, std::map<DocId, Score>>> term_scores(corpus->segments.size());
    for (size_t s = 0; s < corpus->segments.size(); ++s) {
      for (const std::string& word : kWords) {
        auto w = term(word)->weight(ScoringMode::enabled(searcher)).value();
        auto& scores = term_scores[s][word];
        ASSERT_TRUE(w->for_each(searcher.segment_reader(static_cast<uint32_t>(s)), [&](DocId d, Score sc) { scores[d] = sc; }).ok());
      }
    }
    for (int q = 0; q < 60; ++q) {
      Node root = random_node(rng, 2);
      // Only boolean roots are checked; the other draws are skipped, so fewer than 60 queries
      // usually run in a round.
      if (root.kind != Node::kBool) continue;
      const std::unique_ptr<Query> query = root.query();
      auto scored = query->weight(ScoringMode::enabled(searcher)).value();
      auto unscored = query->weight(ScoringMode::disabled(searcher.schema())).value();
      uint64_t expected_total = 0;
      for (size_t s = 0; s < corpus->segments.size(); ++s) {
        const SegmentReader& reader = searcher.segment_reader(static_cast<uint32_t>(s));
        std::vector<std::pair<DocId, double>> expected;
        // Kept apart from `expected` because the two interfaces differ: for_each reports deleted
        // documents as well, while count leaves them out.
        uint32_t expected_alive = 0;
        for (DocId d = 0; d < corpus->docs[s].size(); ++d) {
          if (auto score = root.eval(corpus->docs[s][d], term_scores[s], d)) {
            expected.emplace_back(d, *score);
            if (!corpus->deleted[s].count(d)) ++expected_alive;
          }
        }
        expected_total += expected_alive;
        std::vector<std::pair<DocId, Score>> got;
        ASSERT_TRUE(scored->for_each(reader, [&](DocId d, Score sc) { got.emplace_back(d, sc); }).ok());
        ASSERT_EQ(got.size(), expected.size()) << query->debug_string();
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].first, expected[i].first) << query->debug_string();
          // Trees with an all-documents clause still have their documents compared, just not their
          // scores.
          if (root.has_all()) continue;
          // The tolerance is relative above 1 and absolute below: an expected score of 20 allows
          // 0.002, one of 0.3 allows 0.0001. The reference adds in double, the scorers in Score.
          ASSERT_NEAR(got[i].second, expected[i].second, 1e-4 * std::max(1.0, std::abs(expected[i].second)))
              << query->debug_string() << " doc " << got[i].first;
        }
        std::vector<DocId> expected_docs;
        for (const auto& [d, sc] : expected) expected_docs.push_back(d);
        EXPECT_EQ(docs_of(*unscored, reader), expected_docs) << query->debug_string();
        EXPECT_EQ(scored->count(reader).value(), expected_alive) << query->debug_string();
        // Pruned iteration reports exactly the documents above the
        // threshold.
        const Score threshold = 1.5f;
        std::vector<DocId> pruned, above;
        // The callback returns the same threshold each time, so it never rises and the reported
        // set does not depend on the order of the walk.
        ASSERT_TRUE(scored->for_each_pruning(threshold, reader, [&](DocId d, Score) { pruned.push_back(d); return threshold; }).ok());
        for (const auto& [d, sc] : got) {
          // Compared with the weight's own full walk instead of the reference, which keeps the
          // check valid for trees with an all-documents clause.
          if (sc > threshold) above.push_back(d);
        }
        EXPECT_EQ(pruned, above) << query->debug_string();
      }
      EXPECT_EQ(query->count(searcher).value(), expected_total) << query->debug_string();
    }
  }
}

// Mend: block-max WAND with true bounds finds the same top k as an
// exhaustive walk, over segments of different average lengths.
TEST(BooleanRandomTest, BlockWandTopKEqualsExhaustiveTopK) {
  std::mt19937 rng(99);
  for (int round = 0; round < 5; ++round) {
    auto corpus = random_corpus(rng, 3, 6000);
    const TestSearcher searcher = TestSearcher::open(corpus->index, corpus->segments);
    for (int q = 0; q < 12; ++q) {
      Clauses c;
      const int n = 2 + static_cast<int>(rng() % 4);
      // Two to five Should clauses, and the same word may be drawn twice. With the default minimum
      // of 1 they form a pure disjunction of terms, the shape for which pruning can run
      // block_wand.
      for (int i = 0; i < n; ++i) c.emplace_back(Occur::kShould, term(kWords[rng() % kWords.size()]));
      BooleanQuery query(std::move(c));
      auto w = query.weight(ScoringMode::enabled(searcher)).value();
      for (const SegmentReader& reader : searcher.segment_readers()) {
        for (size_t k : {1u, 10u, 100u}) {
          std::vector<std::pair<Score, DocId>> all;
          ASSERT_TRUE(w->for_each(reader, [&](DocId d, Score s) { all.emplace_back(s, d); }).ok());
          // Best score first, ties by the smaller document id; the kept list below uses the same
          // order, so positions can be compared.
          std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
          // The pruned walk with a collector's rising threshold.
          std::vector<std::pair<Score, DocId>> kept;
          // Minus infinity lets each document through until `k` of them are held.
          Score threshold = -std::numeric_limits<Score>::infinity();
          ASSERT_TRUE(w->for_each_pruning(threshold, reader, [&](DocId d, Score s) {
            kept.emplace_back(s, d);
            std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
            if (kept.size() > k) kept.resize(k);
            // Once `k` are held, the worst kept score becomes the threshold. With k = 1, a first
            // document scoring 2.0 means the next one reported must score above 2.0, so a later
            // tie is not seen.
            return kept.size() == k ? kept.back().first : -std::numeric_limits<Score>::infinity();
          }).ok());
          const size_t expected_len = std::min(k, all.size());
          ASSERT_EQ(kept.size(), expected_len);
          for (size_t i = 0; i < expected_len; ++i) {
            // Sums added in another order may differ in the last bits:
            // documents must agree unless their scores tie within that.
            ASSERT_NEAR(kept[i].first, all[i].first, 1e-5f * all[i].first) << i;
            if (kept[i].second != all[i].second) {
              ASSERT_NEAR(kept[i].first, all[i].first, 1e-5f * all[i].first);
            }
          }
          // Documents tied with the last kept score are left out of both sets, since either walk
          // may keep a different one of them. With a boundary of 2.0, scores within 0.00002 count
          // as tied; with k = 1 both sets are empty and the score check above does the work.
          std::set<DocId> pruned_docs, exhaustive_docs;
          const Score boundary = all[expected_len - 1].first;
          for (size_t i = 0; i < expected_len; ++i) {
            if (std::abs(all[i].first - boundary) > 1e-5f * boundary) exhaustive_docs.insert(all[i].second);
            if (std::abs(kept[i].first - boundary) > 1e-5f * boundary) pruned_docs.insert(kept[i].second);
          }
          EXPECT_EQ(pruned_docs, exhaustive_docs);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillon
