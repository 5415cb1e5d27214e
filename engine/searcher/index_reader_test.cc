#include "engine/searcher/index_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/query/query_test_util.h"
#include "engine/query/term_query.h"

namespace quillon {
namespace {

using namespace testing_util;
using namespace std::chrono_literals;

uint64_t count_of(const Searcher& searcher, const std::string& word) {
  return TermQuery(Term::from_text(kBody, word), IndexRecordOption::kBasic).count(searcher).value();
}

// Waits (up to a generous bound, so a loaded machine does not fail the
// test) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class IndexReaderTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
};

TEST_F(IndexReaderTest, GenerationsCountEveryAttempt) {
  IndexReader reader = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value();
  EXPECT_EQ(reader.searcher()->generation().generation_id, 0u);
  ASSERT_TRUE(reader.reload().ok());
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(reader.searcher()->generation().generation_id, 2u);
  // A reload that fails while opening the segments takes no id.
  const Segment segment = write_body_segment(index_, {"a"});
  commit_segments(index_, {segment});
  const std::filesystem::path store = folder_.path() / segment.meta().relative_path(SegmentComponent::kStore);
  const std::filesystem::path saved = folder_.path() / "store.saved";
  std::filesystem::rename(store, saved);
  EXPECT_FALSE(reader.reload().ok());
  std::filesystem::rename(saved, store);
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(reader.searcher()->generation().generation_id, 3u);
}

TEST_F(IndexReaderTest, ManualKeepsItsSearcher) {
  IndexReader reader = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value();
  commit_segments(index_, {write_body_segment(index_, {"a"})});
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(reader.searcher()->segment_readers().empty());
}

TEST_F(IndexReaderTest, FollowsCommitsWhileOldSearchersKeepAnswering) {
  const Segment first = write_body_segment(index_, {"a", "a b"});
  commit_segments(index_, {first});
  std::atomic<int> errors{0};
  IndexReader reader = IndexReaderBuilder(index_)
                           .on_reload_error([&](const QuillonError&) { ++errors; })
                           .build()
                           .value();
  const std::shared_ptr<const Searcher> old = reader.searcher();
  EXPECT_EQ(count_of(*old, "a"), 2u);

  const Segment second = write_body_segment(index_, {"a c"});
  commit_segments(index_, {first, second}, 2);
  ASSERT_TRUE(eventually([&] { return reader.searcher()->segment_readers().size() == 2; }));
  EXPECT_EQ(count_of(*reader.searcher(), "a"), 3u);
  // The searcher taken before the commit still answers from its snapshot.
  EXPECT_EQ(count_of(*old, "a"), 2u);
  EXPECT_EQ(errors.load(), 0);
}

// Mend: a failed reload is reported, the current searcher stays, and the
// next change of meta.json tries again.
TEST_F(IndexReaderTest, FailedReloadIsReportedAndRetriedAtTheNextChange) {
  const Segment first = write_body_segment(index_, {"a"});
  commit_segments(index_, {first});
  std::mutex mutex;
  std::vector<std::string> reported;
  IndexReader reader = IndexReaderBuilder(index_)
                           .on_reload_error([&](const QuillonError& e) {
                             std::lock_guard<std::mutex> lock(mutex);
                             reported.push_back(e.to_string());
                           })
                           .build()
                           .value();
  // A commit naming a segment whose files are missing.
  Segment missing = write_body_segment(index_, {"b"});
  const std::filesystem::path terms = folder_.path() / missing.meta().relative_path(SegmentComponent::kTerms);
  const std::filesystem::path saved = folder_.path() / "terms.saved";
  std::filesystem::rename(terms, saved);
  commit_segments(index_, {first, missing}, 2);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !reported.empty();
  }));
  ASSERT_TRUE(reader.last_reload_error().has_value());
  EXPECT_EQ(reader.last_reload_error()->kind(), QuillonError::Kind::kOpenReadError);
  EXPECT_EQ(reader.searcher()->segment_readers().size(), 1u);
  EXPECT_EQ(count_of(*reader.searcher(), "a"), 1u);

  // The files come back and the next commit goes through.
  std::filesystem::rename(saved, terms);
  commit_segments(index_, {first, missing}, 3);
  ASSERT_TRUE(eventually([&] { return reader.searcher()->segment_readers().size() == 2; }));
  EXPECT_FALSE(reader.last_reload_error().has_value());
}

// Mend: an index created anew in the same folder with another schema (a
// full rebuild with another analyser) is never opened by a reader made for
// the old one, whose queries would look for terms of the old analyser.
TEST_F(IndexReaderTest, IndexCreatedAgainWithAnotherSchemaIsNotReloaded) {
  const Segment first = write_body_segment(index_, {"a"});
  commit_segments(index_, {first});
  IndexReader reader = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value();

  // The same fields, the body cut by another analyser.
  SchemaBuilder builder;
  const Schema old_schema = search_test_schema();
  for (uint32_t i = 0; i < old_schema.num_fields(); ++i) {
    FieldEntry entry = old_schema.get_field_entry(Field(i));
    if (i == kBody.field_id()) {
      TextOptions options;
      options.indexing =
          TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true, TokenizerName("whitespace")};
      entry = FieldEntry("body", FieldType::new_str(options.set_stored()));
    }
    builder.add_field(entry);
  }
  std::filesystem::remove(folder_.path() / "meta.json");
  Index again = Index::create_in_dir(folder_.path(), std::move(builder).build()).value();
  commit_segments(again, {write_body_segment(again, {"B"})});

  const Result<void> reloaded = reader.reload();
  ASSERT_FALSE(reloaded.ok());
  EXPECT_EQ(reloaded.error().kind(), QuillonError::Kind::kSchemaError);
  ASSERT_TRUE(reader.last_reload_error().has_value());
  // The searcher of the old index stays, whole.
  ASSERT_EQ(reader.searcher()->segment_readers().size(), 1u);
  EXPECT_EQ(count_of(*reader.searcher(), "a"), 1u);
  // A reader of the index opened again follows it.
  IndexReader fresh = IndexReaderBuilder(Index::open(MmapDirectory::open(folder_.path()).value()).value())
                          .reload_policy(ReloadPolicy::kManual)
                          .build()
                          .value();
  EXPECT_EQ(count_of(*fresh.searcher(), "B"), 1u);
}

class CountingWarmer final : public SearcherWarmer {
 public:
  explicit CountingWarmer(bool fail = false) : fail_(fail) {}
  Result<void> warm(const Searcher&) override {
    ++warmed;
    if (fail_) return QuillonError::internal_error("warmer failed");
    return {};
  }
  void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    ++collected;
    last_live = live.size();
  }
  std::atomic<int> warmed{0};
  std::atomic<int> collected{0};
  std::atomic<size_t> last_live{0};

 private:
  bool fail_;
};

TEST_F(IndexReaderTest, WarmersRunOnEveryNewSearcherAndCollectDeadGenerations) {
  {
    IndexReader plain = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value();
    ASSERT_TRUE(plain.reload().ok());
  }
  auto first = std::make_shared<CountingWarmer>();
  auto second = std::make_shared<CountingWarmer>(true);
  auto third = std::make_shared<CountingWarmer>();
  IndexReader reader = IndexReaderBuilder(index_)
                           .reload_policy(ReloadPolicy::kManual)
                           .warmers({first, third})
                           .build()
                           .value();
  EXPECT_EQ(first->warmed.load(), 1);
  EXPECT_EQ(third->warmed.load(), 1);
  std::shared_ptr<const Searcher> held = reader.searcher();
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(first->warmed.load(), 2);
  // The first generation is still held: nothing to collect yet.
  third.reset();
  EXPECT_TRUE(eventually([&] { return first->collected.load() == 0; }));
  held.reset();
  ASSERT_TRUE(eventually([&] { return first->collected.load() >= 1; }));
  EXPECT_EQ(first->last_live.load(), 1u);

  // One thread, three warmers, the second failing: the third is not called.
  auto a = std::make_shared<CountingWarmer>();
  auto c = std::make_shared<CountingWarmer>();
  const Result<IndexReader> failing =
      IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).warmers({a, second, c}).build();
  EXPECT_FALSE(failing.ok());
  EXPECT_EQ(a->warmed.load(), 1);
  EXPECT_EQ(c->warmed.load(), 0);
}

}  // namespace
}  // namespace quillon
