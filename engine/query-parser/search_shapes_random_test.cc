// Queries shaped as a desktop search sends them (two text fields searched by
// default, AND between words; words, OR, NOT and exclusions, parentheses,
// phrases with and without slop, field qualifiers; two to four clauses),
// run over an index of many segments, some larger than the 4,096-document
// window of a union and some with deleted documents, and checked against a
// brute-force evaluation of the same query over the documents' words: the
// set of matches, the count, and the best k found by the pruned walk the
// top-score collector uses against the best k of an exhaustive scored walk.
//
// QUILLON_SEARCH_SHAPES_ROUNDS raises the number of corpora (default 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/collector/collector.h"
#include "engine/document/compact_doc.h"
#include "engine/indexer/segment_test_util.h"
#include "engine/query-parser/query_parser.h"
#include "engine/query/query_test_util.h"
#include "engine/searcher/index_reader.h"

namespace quillon {
namespace {

using testing_util::create_index;
using testing_util::TempFolder;
using testing_util::with_deletes;
using testing_util::write_segment;

constexpr Field kFilename{0};
constexpr Field kContent{1};
constexpr int kNumFields = 2;

Schema shapes_schema() {
  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  builder.add_field(FieldEntry("filename", FieldType::new_str(text)));
  builder.add_field(FieldEntry("content", FieldType::new_str(text)));
  return std::move(builder).build();
}

// Two- and three-syllable words: the analyser keeps each one whole.
std::vector<std::string> make_vocabulary() {
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "si", "ta", "vo", "ze", "pu", "be", "do"};
  std::vector<std::string> words;
  for (const char* a : syllables) {
    for (const char* b : syllables) {
      words.push_back(std::string(a) + b);
      for (const char* c : {"n", "x"}) words.push_back(std::string(a) + b + c);
    }
  }
  return words;
}

// A document's words per field; a global document number is its place in
// the corpus (segment after segment).
struct Doc {
  std::vector<uint32_t> words[kNumFields];
};

using DocFlags = std::vector<uint8_t>;  // one flag per global document

struct Corpus {
  std::vector<std::string> vocabulary = make_vocabulary();
  std::vector<Doc> docs;
  std::vector<uint8_t> alive;
  std::vector<uint32_t> first_doc;  // per segment, its first global number
  // Per field and word, the global documents holding it.
  std::vector<std::vector<uint32_t>> postings[kNumFields];
};

// Zipf-like: a few words in most documents, most words in few.
uint32_t skewed_word(std::mt19937& rng, size_t vocabulary_size) {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return static_cast<uint32_t>(std::min<double>(vocabulary_size - 1, std::floor(vocabulary_size * std::pow(u, 3.0))));
}

std::string text_of(const std::vector<std::string>& vocabulary, const std::vector<uint32_t>& words) {
  std::string out;
  for (uint32_t w : words) {
    if (!out.empty()) out += ' ';
    out += vocabulary[w];
  }
  return out;
}

// One leaf of a query: a word, or a phrase (with a slop), in both fields or
// in one named field.
struct Leaf {
  std::vector<uint32_t> words;
  bool phrase = false;
  uint32_t slop = 0;
  int field = -1;  // -1: every default field

  std::string text(const std::vector<std::string>& vocabulary) const {
    std::string out = field < 0 ? "" : (field == 0 ? "filename:" : "content:");
    if (!phrase) return out + vocabulary[words[0]];
    out += "\"" + text_of(vocabulary, words) + "\"";
    if (slop > 0) out += "~" + std::to_string(slop);
    return out;
  }

  // Whether the word list holds the leaf. A phrase of two words within a
  // slop: the second word within `slop` of standing right after the first
  // (in either order). Longer phrases with a slop have no reference here.
  bool matches(const std::vector<uint32_t>& tokens) const {
    if (!phrase) return std::find(tokens.begin(), tokens.end(), words[0]) != tokens.end();
    if (slop > 0) {
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] != words[0]) continue;
        for (size_t j = 0; j < tokens.size(); ++j) {
          const int64_t distance = static_cast<int64_t>(i) + 1 - static_cast<int64_t>(j);
          if (tokens[j] == words[1] && std::abs(distance) <= slop) return true;
        }
      }
      return false;
    }
    for (size_t i = 0; i + words.size() <= tokens.size(); ++i) {
      if (std::equal(words.begin(), words.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
    return false;
  }
};

// A query shape: clauses joined as the shape says.
struct Shape {
  enum Kind { kAnd, kAndWritten, kOr, kAndNot, kMinus, kGroupOr } kind = kAnd;
  std::vector<Leaf> leaves;

  std::string text(const std::vector<std::string>& vocabulary) const {
    std::vector<std::string> parts;
    for (const Leaf& leaf : leaves) parts.push_back(leaf.text(vocabulary));
    auto joined = [&](size_t from, size_t to, const std::string& separator) {
      std::string out;
      for (size_t i = from; i < to; ++i) out += (i == from ? "" : separator) + parts[i];
      return out;
    };
    const size_t n = parts.size();
    switch (kind) {
      case kAnd: return joined(0, n, " ");
      case kAndWritten: return joined(0, n, " AND ");
      case kOr: return joined(0, n, " OR ");
      case kAndNot: return joined(0, n - 1, " ") + " NOT " + parts[n - 1];
      case kMinus: return joined(0, n - 1, " ") + " -" + parts[n - 1];
      case kGroupOr: return "(" + joined(0, 2, " OR ") + ")" + (n > 2 ? " " + joined(2, n, " ") : "");
    }
    return "";
  }
};

// One random corpus, its index and its brute-force evaluation.
class ShapesIndex {
 public:
  // Segments of random sizes, a few beyond one union window (4,096
  // documents), about half with deletions.
  void build_corpus(std::mt19937& rng) {
    const std::vector<std::string>& vocabulary = corpus_.vocabulary;
    for (auto& field_postings : corpus_.postings) field_postings.resize(vocabulary.size());
    std::vector<Segment> segments;
    const int num_segments = 10 + static_cast<int>(rng() % 6);
    for (int s = 0; s < num_segments; ++s) {
      const uint32_t size = s % 4 == 0 ? 4'500 + rng() % 5'000 : 1 + rng() % (rng() % 2 ? 40 : 900);
      corpus_.first_doc.push_back(static_cast<uint32_t>(corpus_.docs.size()));
      std::vector<CompactDoc> compact;
      std::vector<uint32_t> deleted;
      const bool deletes = rng() % 2 == 0;
      // Folders drift from topic to topic: every field draws part of its
      // words from a run of common words that changes every few hundred
      // documents, so a word's postings in one field often stop long before
      // its postings in the other, and come back later.
      uint32_t topic[kNumFields] = {0, 0};
      for (uint32_t d = 0; d < size; ++d) {
        for (int f = 0; f < kNumFields; ++f) {
          if (d == 0 || rng() % 700 == 0) topic[f] = static_cast<uint32_t>(rng() % (vocabulary.size() / 3 - 16));
        }
        auto draw = [&](int f, size_t range) -> uint32_t {
          if (rng() % 5 < 2) return topic[f] + static_cast<uint32_t>(rng() % 16);
          return skewed_word(rng, range);
        };
        Doc doc;
        // Names are short and drawn from the common words, contents longer
        // and sometimes empty.
        const size_t name_len = 1 + rng() % 4;
        for (size_t i = 0; i < name_len; ++i) doc.words[0].push_back(draw(0, vocabulary.size() / 4));
        const size_t content_len = rng() % 10 == 0 ? 0 : 1 + rng() % (rng() % 8 == 0 ? 150 : 30);
        for (size_t i = 0; i < content_len; ++i) doc.words[1].push_back(draw(1, vocabulary.size()));
        CompactDoc c;
        c.add_field_value(kFilename, OwnedValue::str(text_of(vocabulary, doc.words[0])));
        if (!doc.words[1].empty()) c.add_field_value(kContent, OwnedValue::str(text_of(vocabulary, doc.words[1])));
        compact.push_back(std::move(c));
        const uint32_t global = static_cast<uint32_t>(corpus_.docs.size());
        for (int f = 0; f < kNumFields; ++f) {
          std::set<uint32_t> distinct(doc.words[f].begin(), doc.words[f].end());
          for (uint32_t w : distinct) corpus_.postings[f][w].push_back(global);
        }
        const bool dead = deletes && rng() % 7 == 0;
        if (dead) deleted.push_back(d);
        corpus_.alive.push_back(dead ? 0 : 1);
        corpus_.docs.push_back(std::move(doc));
      }
      Segment segment = write_segment(index_, compact);
      if (!deleted.empty()) segment = with_deletes(segment, deleted);
      segment_order_[segment.id()] = s;
      segments.push_back(std::move(segment));
    }
    testing_util::commit_segments(index_, segments);
    reader_.emplace(IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value());
    ASSERT_EQ(reader_->searcher()->segment_readers().size(), segments.size());
  }

  Leaf random_leaf(std::mt19937& rng) const {
    const size_t common = corpus_.vocabulary.size() / 3;
    Leaf leaf;
    const uint32_t pick = rng() % 100;
    if (pick < 14) {
      leaf.phrase = true;
      leaf.words.resize(2 + rng() % 2);
      // A phrase of common words, else it never occurs.
      for (uint32_t& w : leaf.words) w = skewed_word(rng, common / 4);
      // Mostly two words within a slop; a few longer phrases with a slop,
      // which have no reference: their scored and unscored matches must
      // agree.
      if (pick < 5) {
        if (pick < 4) leaf.words.resize(2);
        leaf.slop = 1 + rng() % 3;
      }
    } else {
      leaf.words = {skewed_word(rng, rng() % 3 == 0 ? corpus_.vocabulary.size() : common)};
      if (pick < 24) leaf.field = static_cast<int>(rng() % 2);
    }
    return leaf;
  }

  // The leaf's alive and deleted matches, over the default fields
  // `fields`.
  DocFlags leaf_docs(const Leaf& leaf, const std::vector<int>& fields) const {
    DocFlags out(corpus_.docs.size(), 0);
    for (int f : fields) {
      if (leaf.field >= 0 && leaf.field != f) continue;
      const std::vector<uint32_t>& first = corpus_.postings[f][leaf.words[0]];
      for (uint32_t d : first) {
        if (!leaf.phrase || leaf.matches(corpus_.docs[d].words[f])) out[d] = 1;
      }
    }
    return out;
  }

  DocFlags evaluate(const Shape& shape, const std::vector<int>& fields) const {
    std::vector<DocFlags> sets;
    for (const Leaf& leaf : shape.leaves) sets.push_back(leaf_docs(leaf, fields));
    const size_t n = sets.size();
    DocFlags out(corpus_.docs.size(), 0);
    for (size_t d = 0; d < out.size(); ++d) {
      bool match = true;
      switch (shape.kind) {
        case Shape::kAnd:
        case Shape::kAndWritten:
          for (const DocFlags& s : sets) match = match && s[d];
          break;
        case Shape::kOr:
          match = false;
          for (const DocFlags& s : sets) match = match || s[d];
          break;
        case Shape::kAndNot:
        case Shape::kMinus:
          for (size_t i = 0; i + 1 < n; ++i) match = match && sets[i][d];
          match = match && !sets[n - 1][d];
          break;
        case Shape::kGroupOr:
          match = sets[0][d] || sets[1][d];
          for (size_t i = 2; i < n; ++i) match = match && sets[i][d];
          break;
      }
      out[d] = match && corpus_.alive[d] ? 1 : 0;
    }
    return out;
  }

  uint32_t global_of(const Searcher& searcher, DocAddress address) const {
    const SegmentReader& reader = searcher.segment_readers()[address.segment_ord];
    return corpus_.first_doc[segment_order_.at(reader.segment_id())] + address.doc_id;
  }

  // Runs `text` every way a search runs it and compares with `expected`;
  // `has_reference` false compares the ways with each other only.
  void check(const std::string& text, const QueryParser& parser, const DocFlags& expected, bool has_reference) {
    SCOPED_TRACE(text);
    const std::shared_ptr<const Searcher> searcher = reader_->searcher();
    auto query = parser.parse_query(text);
    ASSERT_TRUE(query.ok()) << query.error().to_string();

    // Unscored: the document set and the counts.
    auto all = searcher->search(**query, DocSetCollector());
    ASSERT_TRUE(all.ok()) << all.error();
    std::set<uint32_t> unscored;
    for (const DocAddress& address : *all) unscored.insert(global_of(*searcher, address));
    std::set<uint32_t> reference;
    for (uint32_t d = 0; d < expected.size(); ++d) {
      if (expected[d]) reference.insert(d);
    }
    if (has_reference) {
      EXPECT_EQ(unscored, reference);
    }
    EXPECT_EQ(searcher->search(**query, CountCollector()).value(), unscored.size());
    EXPECT_EQ((*query)->count(*searcher).value(), unscored.size());

    // Exhaustive scored walk over the alive matches.
    auto weight = (*query)->weight(ScoringMode::enabled(*searcher));
    ASSERT_TRUE(weight.ok()) << weight.error();
    std::vector<std::pair<Score, DocAddress>> exhaustive;
    const std::vector<SegmentReader>& readers = searcher->segment_readers();
    for (uint32_t ord = 0; ord < readers.size(); ++ord) {
      const auto& alive = readers[ord].alive_bitset();
      ASSERT_TRUE((*weight)
                      ->for_each(readers[ord],
                                 [&](DocId doc, Score score) {
                                   if (!alive || alive->is_alive(doc)) exhaustive.emplace_back(score, DocAddress{ord, doc});
                                 })
                      .ok());
    }
    std::set<uint32_t> scored;
    for (const auto& [score, address] : exhaustive) {
      EXPECT_TRUE(std::isfinite(score) && score > 0.0f) << score;
      scored.insert(global_of(*searcher, address));
    }
    EXPECT_EQ(scored, unscored);
    std::sort(exhaustive.begin(), exhaustive.end(), [](const auto& a, const auto& b) {
      return ranks_before(a.first, a.second, b.first, b.second);
    });

    for (const size_t k : {size_t{1}, size_t{10}, size_t{100}}) {
      SCOPED_TRACE(k);
      const TopScoreCollector top = TopScoreCollector::with_limit(k);
      // Pruned, the segments sharing their threshold as a search service
      // runs them; pruned alone through the searcher; unpruned beside a
      // count.
      const std::shared_ptr<TopScoreCollector::SearchState> state = top.new_search_state();
      std::vector<TopScoreCollector::Fruit> fruits;
      for (uint32_t ord = 0; ord < readers.size(); ++ord) {
        auto fruit = top.collect_segment(**weight, ord, readers[ord], state.get());
        ASSERT_TRUE(fruit.ok()) << fruit.error();
        fruits.push_back(std::move(fruit).value());
      }
      const auto shared = top.merge_fruits(std::move(fruits));
      const auto alone = searcher->search(**query, top);
      ASSERT_TRUE(alone.ok()) << alone.error();
      const auto unpruned = searcher->search(**query, CollectorPair(top, CountCollector()));
      ASSERT_TRUE(unpruned.ok()) << unpruned.error();
      EXPECT_EQ(unpruned->second, unscored.size());
      expect_same_top(exhaustive, shared, k);
      expect_same_top(exhaustive, *alone, k);
      expect_same_top(exhaustive, unpruned->first, k);
    }
  }

  // The best k equal the exhaustive order's first k; sums added in another
  // order may differ in their last bits, so documents may change places only
  // where their scores tie within that.
  static void expect_same_top(const std::vector<std::pair<Score, DocAddress>>& exhaustive,
                              const std::vector<std::pair<Score, DocAddress>>& got, size_t k) {
    const size_t n = std::min(k, exhaustive.size());
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const Score want = exhaustive[i].first;
      ASSERT_NEAR(got[i].first, want, 1e-5f * want) << i;
      if (got[i].second == exhaustive[i].second) continue;
      // Another document: it must tie with the one it replaces.
      const auto same = std::find_if(exhaustive.begin(), exhaustive.end(),
                                     [&](const auto& e) { return e.second == got[i].second; });
      ASSERT_NE(same, exhaustive.end()) << i;
      ASSERT_NEAR(same->first, want, 1e-5f * want) << i;
    }
  }

  const Index& index() const { return index_; }
  const std::vector<std::string>& vocabulary() const { return corpus_.vocabulary; }

 private:
  TempFolder folder_;
  Index index_ = create_index(folder_, shapes_schema());
  Corpus corpus_;
  std::map<SegmentId, size_t> segment_order_;
  std::optional<IndexReader> reader_;
};

TEST(SearchShapesRandomTest, ShapesAgreeWithBruteForcePrunedAndExhaustive) {
  const char* env = std::getenv("QUILLON_SEARCH_SHAPES_ROUNDS");
  const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 1;
  std::mt19937 rng(20250130);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ShapesIndex shapes;
    ASSERT_NO_FATAL_FAILURE(shapes.build_corpus(rng));
    // Both fields by default, AND between clauses; and the file name alone.
    QueryParser both = QueryParser::for_index(shapes.index(), {kContent, kFilename});
    both.set_conjunction_by_default();
    both.set_regexes_allowed(false);
    QueryParser name_only = QueryParser::for_index(shapes.index(), {kFilename});
    name_only.set_conjunction_by_default();
    name_only.set_regexes_allowed(false);
    size_t nonempty = 0;
    for (int q = 0; q < 120; ++q) {
      Shape shape;
      shape.kind = static_cast<Shape::Kind>(rng() % 6);
      const bool filename_only = rng() % 4 == 0;
      const std::vector<int> fields = filename_only ? std::vector<int>{0} : std::vector<int>{0, 1};
      auto leaf = [&] {
        Leaf l = shapes.random_leaf(rng);
        // A qualified leaf names its own field; keep the shape name-only.
        if (filename_only) l.field = -1;
        return l;
      };
      shape.leaves.resize(2 + rng() % 3);
      for (Leaf& l : shape.leaves) l = leaf();
      // "(a OR a) b" loses its group to the parser's removal of repeated
      // clauses, which leaves a optional: not the reference's reading.
      while (shape.kind == Shape::kGroupOr &&
             shape.leaves[1].text(shapes.vocabulary()) == shape.leaves[0].text(shapes.vocabulary())) {
        shape.leaves[1] = leaf();
      }
      const bool has_reference = std::none_of(shape.leaves.begin(), shape.leaves.end(),
                                              [](const Leaf& l) { return l.phrase && l.slop > 0 && l.words.size() > 2; });
      const DocFlags expected = shapes.evaluate(shape, fields);
      nonempty += std::count(expected.begin(), expected.end(), 1) > 0 ? 1 : 0;
      ASSERT_NO_FATAL_FAILURE(
          shapes.check(shape.text(shapes.vocabulary()), filename_only ? name_only : both, expected, has_reference));
    }
    EXPECT_GT(nonempty, 40u);
  }
}

}  // namespace
}  // namespace quillon
