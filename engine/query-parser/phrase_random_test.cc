// Phrase and phrase-prefix queries typed as query text, checked against a
// brute-force walk over the token positions of random documents written by
// the index writer as several segments, some documents deleted.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "engine/collector/collector.h"
#include "engine/document/compact_doc.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/segment_test_util.h"
#include "engine/query-parser/query_parser.h"
#include "engine/searcher/index_reader.h"

namespace quillon {
namespace {

using testing_util::create_index;
using testing_util::TempFolder;

// Field ids count up in the order random_schema() adds the fields, so id must stay first and body
// second.
constexpr Field kId{0};
constexpr Field kBody{1};

// Words that share beginnings, so prefixes expand to several terms.
const std::vector<std::string> kVocabulary = {"ab", "abc", "abd", "b", "ba", "bab", "c", "ca"};
// ab stands for ab, abc and abd, while x starts no vocabulary word, which covers a prefix that
// expands to nothing.
const std::vector<std::string> kPrefixes = {"a", "ab", "abc", "b", "ba", "c", "x"};

// id is stored because search() reads it back from each hit; body keeps positions because the
// parser rejects a phrase on a text field without them.
Schema random_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("id", FieldType::new_u64({.indexed = true, .stored = true})));
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  return std::move(builder).build();
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Builds the index anew for each test and keeps the written words in docs_ and the removed ids in
// deleted_, from which brute_force() derives the answer that search() must reproduce.
class PhraseRandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed makes each run write the same documents: commits of 100, 150, 200 and 250, so
    // ids 0 to 699, with 1 to 12 words apiece.
    std::mt19937 rng(20240611);
    auto writer = IndexWriter::create(index_, 1, 15'000'000).value();
    uint64_t id = 0;
    for (int segment = 0; segment < 4; ++segment) {
      const int num_docs = 100 + 50 * segment;
      for (int i = 0; i < num_docs; ++i, ++id) {
        std::vector<std::string> words(1 + rng() % 12);
        for (std::string& w : words) w = kVocabulary[rng() % kVocabulary.size()];
        CompactDoc doc;
        doc.add_field_value(kId, OwnedValue::u64(id));
        doc.add_field_value(kBody, OwnedValue::str(join(words)));
        ASSERT_TRUE(writer->add_document(std::move(doc)).ok());
        // Moved only now, after join() has read the words.
        docs_[id] = std::move(words);
      }
      ASSERT_TRUE(writer->commit().ok());
    }
    // Every seventh document deleted.
    for (uint64_t d = 0; d < id; d += 7) {
      ASSERT_TRUE(writer->delete_term(Term::from_u64(kId, d)).ok());
      deleted_.insert(d);
    }
    ASSERT_TRUE(writer->commit().ok());
    writer.reset();
    // The reader is built after the last commit because a manual policy does not reload by itself;
    // built earlier, it would miss the deletions.
    reader_.emplace(IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value());
    // More than one segment has to survive any merging, or the tests would not cover queries
    // across segments.
    ASSERT_GE(reader_->searcher()->segment_readers().size(), 2u);
  }

  // The ids of the alive documents `query_text` matches, through the
  // unscored collector and through the scored one.
  std::pair<std::set<uint64_t>, std::set<uint64_t>> search(const std::string& query_text) {
    const std::shared_ptr<const Searcher> searcher = reader_->searcher();
    auto query = parser_.parse_query(query_text);
    EXPECT_TRUE(query.ok()) << query_text;
    // gtest's ASSERT macros need a function returning void, so here a failure is recorded by
    // EXPECT and the function leaves with two empty sets.
    if (!query.ok()) return {};
    auto id_of = [&](DocAddress address) {
      const CompactDoc doc = searcher->doc(address).value();
      for (const auto& [field, value] : doc.field_values()) {
        if (field == kId) return *decode_compact_value(value).as_u64();
      }
      ADD_FAILURE() << "no id";
      return uint64_t{0};
    };
    std::set<uint64_t> unscored, scored;
    auto all = searcher->search(**query, DocSetCollector());
    EXPECT_TRUE(all.ok()) << query_text << ": " << all.error();
    if (!all.ok()) return {};
    for (const DocAddress& address : *all) unscored.insert(id_of(address));
    // The limit lies far above the 700 documents, so the ranking cuts no match off and both sets
    // can be compared whole.
    auto best = searcher->search(**query, TopScoreCollector::with_limit(10'000));
    EXPECT_TRUE(best.ok()) << query_text << ": " << best.error();
    if (!best.ok()) return {};
    for (const auto& [score, address] : *best) {
      EXPECT_GT(score, 0.0f);
      scored.insert(id_of(address));
    }
    EXPECT_EQ(searcher->search(**query, CountCollector()).value(), unscored.size()) << query_text;
    EXPECT_EQ((*query)->count(*searcher).value(), unscored.size()) << query_text;
    return {unscored, scored};
  }

  // The alive documents holding `phrase` with its last word a prefix when
  // `prefix`, or, for two words and a slop, the words within that distance
  // of being adjacent.
  std::set<uint64_t> brute_force(const std::vector<std::string>& phrase, uint32_t slop, bool prefix) const {
    std::set<uint64_t> out;
    for (const auto& [id, words] : docs_) {
      if (deleted_.contains(id)) continue;
      bool match = false;
      if (slop > 0) {
        for (size_t i = 0; i < words.size() && !match; ++i) {
          for (size_t j = 0; j < words.size() && !match; ++j) {
            // 0 when the second word directly follows the first. With slop 2, a first word at i =
            // 3 accepts the second at j = 2 to 6, where j = 2 is the reversed pair. Signed,
            // because j may exceed i + 1.
            const int64_t distance = static_cast<int64_t>(i) + 1 - static_cast<int64_t>(j);
            match = words[i] == phrase[0] && words[j] == phrase[1] && std::abs(distance) <= slop;
          }
        }
      } else {
        // Written as a sum because words.size() - phrase.size() would wrap around for a document
        // shorter than the phrase.
        for (size_t i = 0; i + phrase.size() <= words.size() && !match; ++i) {
          match = true;
          for (size_t k = 0; k < phrase.size() && match; ++k) {
            const bool last = k + 1 == phrase.size();
            match = prefix && last ? words[i + k].starts_with(phrase[k]) : words[i + k] == phrase[k];
          }
        }
      }
      if (match) out.insert(id);
    }
    return out;
  }

  // Declaration order matters: the index is created in the folder and the parser from the index,
  // and destruction runs in reverse. The reader is optional because it is built in SetUp(), after
  // the commits.
  TempFolder folder_;
  Index index_ = create_index(folder_, random_schema());
  QueryParser parser_ = QueryParser::for_index(index_, {kBody});
  std::map<uint64_t, std::vector<std::string>> docs_;
  std::set<uint64_t> deleted_;
  std::optional<IndexReader> reader_;
};

TEST_F(PhraseRandomTest, PhrasesAgreeWithPositions) {
  std::mt19937 rng(7);
  size_t nonempty = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> phrase(2 + rng() % 3);
    for (std::string& w : phrase) w = kVocabulary[rng() % kVocabulary.size()];
    const std::string text = "\"" + join(phrase) + "\"";
    const std::set<uint64_t> expected = brute_force(phrase, 0, false);
    nonempty += expected.empty() ? 0 : 1;
    const auto [unscored, scored] = search(text);
    EXPECT_EQ(unscored, expected) << text;
    EXPECT_EQ(scored, expected) << text;
  }
  // Guards against agreement on empty results alone: more than 20 of the 60 phrases must occur in
  // an alive document.
  EXPECT_GT(nonempty, 20u);
}

TEST_F(PhraseRandomTest, TwoWordsWithinASlop) {
  std::mt19937 rng(8);
  for (int round = 0; round < 40; ++round) {
    const std::vector<std::string> phrase = {kVocabulary[rng() % kVocabulary.size()],
                                             kVocabulary[rng() % kVocabulary.size()]};
    const uint32_t slop = 1 + rng() % 4;
    const std::string text = "\"" + join(phrase) + "\"~" + std::to_string(slop);
    const std::set<uint64_t> expected = brute_force(phrase, slop, false);
    const auto [unscored, scored] = search(text);
    EXPECT_EQ(unscored, expected) << text;
    EXPECT_EQ(scored, expected) << text;
  }
}

TEST_F(PhraseRandomTest, PhrasePrefixesAgreeWithPositions) {
  std::mt19937 rng(9);
  size_t nonempty = 0;
  for (int round = 0; round < 60; ++round) {
    // 1 to 3 whole words plus the prefix make 2 to 4 terms; a lone prefix would be rejected by the
    // parser.
    std::vector<std::string> phrase(1 + rng() % 3);
    for (std::string& w : phrase) w = kVocabulary[rng() % kVocabulary.size()];
    phrase.push_back(kPrefixes[rng() % kPrefixes.size()]);
    const std::string text = "\"" + join(phrase) + "\"*";
    const std::set<uint64_t> expected = brute_force(phrase, 0, true);
    nonempty += expected.empty() ? 0 : 1;
    const auto [unscored, scored] = search(text);
    EXPECT_EQ(unscored, expected) << text;
    // A one-word phrase part scores 1.0; longer ones their BM25.
    EXPECT_EQ(scored, expected) << text;
  }
  EXPECT_GT(nonempty, 20u);
}

}  // namespace
}  // namespace quillon
