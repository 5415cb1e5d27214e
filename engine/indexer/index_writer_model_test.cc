// Random sequences of adds, deletes, commits and reopenings against an
// in-memory model. After every commit the index, read back from disk
// through fresh segment readers, must hold every live document exactly once
// with its stored fields, postings, positions and fast values.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/segment_test_util.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace quillon {
namespace {

using namespace testing_util;

// The values double as field numbers, so they must follow the order of the add_field calls in
// model_schema; Field(kId) and the comparisons in read_back depend on it.
enum : uint32_t { kSerial = 0, kId = 1, kTag = 2, kBody = 3 };

Schema model_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("serial", FieldType::new_u64({.fast = true, .stored = true})));
  builder.add_field(FieldEntry("id", FieldType::new_u64({.indexed = true, .fast = true, .stored = true})));
  TextOptions tag;
  // The model treats the whole tag as a single term, both when deleting by tag and when comparing
  // terms.
  tag.indexing = TextFieldIndexing{.record = IndexRecordOption::kBasic, .tokenizer = TokenizerName("raw")};
  tag.stored = true;
  tag.fast = FastFieldTextOptions::is_enabled(true);
  builder.add_field(FieldEntry("tag", FieldType::new_str(tag)));
  TextOptions body;
  // No tokenizer is named here, while expected() cuts bodies with "default"; the two must produce
  // the same tokens or every body comparison fails.
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  body.stored = true;
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  return std::move(builder).build();
}

struct Doc {
  uint64_t id = 0;
  std::string tag;
  std::string body;
};

// serial -> document
using State = std::map<uint64_t, Doc>;

const std::vector<std::string> kWords = {"red", "green", "blue", "stone", "river", "light", "sky", "x"};
const std::vector<std::string> kTags = {"a", "b", "c", "d", "e"};

// term -> serial -> positions
using Postings = std::map<std::string, std::map<uint64_t, std::vector<uint32_t>>>;

struct Snapshot {
  std::map<uint64_t, Doc> docs;
  Postings body;
  std::map<std::string, std::set<uint64_t>> tags;
  std::map<uint64_t, uint64_t> fast_ids;
};

// Derives from the model alone what read_back should find. A document with an empty body adds
// nothing to the body postings but still counts in docs, tags and fast_ids.
Snapshot expected(const State& state) {
  static TokenizerManager tokenizers = TokenizerManager::make_default();
  Snapshot snapshot;
  snapshot.docs = state;
  for (const auto& [serial, doc] : state) {
    TextAnalyzer analyzer = *tokenizers.get("default");
    auto tokens = analyzer.token_stream(doc.body);
    while (tokens->advance()) {
      // Positions are appended in token order, so "red blue red" gives red {0, 2} and blue {1}.
      snapshot.body[tokens->token().text][serial].push_back(static_cast<uint32_t>(tokens->token().position));
    }
    snapshot.tags[doc.tag].insert(serial);
    snapshot.fast_ids[serial] = doc.id;
  }
  return snapshot;
}

Snapshot read_back(const std::filesystem::path& path) {
  const Index index = Index::open(MmapDirectory::open(path).value()).value();
  // As a searcher does: merges finishing in the background may collect the
  // files of segments a meta.json just read still lists, but not while this
  // lock is held.
  const DirectoryLock meta_lock = index.directory().acquire_lock(META_LOCK).value();
  Snapshot snapshot;
  const IndexMeta committed_meta = index.load_metas().value();
  for (const SegmentMeta& segment : committed_meta.segments) {
    const auto opened = SegmentReader::open(Segment(index, segment));
    if (!opened.ok()) {
      // The skipped segment's documents then also turn up as missing in expect_equal.
      ADD_FAILURE() << "segment " << segment.id().uuid_string() << ": " << opened.error().to_string();
      continue;
    }
    const SegmentReader& reader = opened.value();
    // Document ids are local to a segment, so this map is rebuilt for each one; serials are what
    // identifies a document across segments and merges.
    std::map<uint32_t, uint64_t> serial_of;
    const Column<uint64_t> fast_serials = reader.fast_fields().u64_column("serial").value();
    const Column<uint64_t> fast_ids = reader.fast_fields().u64_column("id").value();
    // Only live documents enter serial_of. The postings loops below must therefore skip deleted
    // ones first, since at() throws for an id that is not in the map.
    for (auto it = reader.alive_doc_ids(); auto doc = it.next();) {
      Doc stored;
      uint64_t serial = 0;
      for (const auto& [field, value] : read_stored(reader, *doc)) {
        if (field == kSerial) serial = *value.as_u64();
        if (field == kId) stored.id = *value.as_u64();
        if (field == kTag) stored.tag = *value.as_str();
        if (field == kBody) stored.body = *value.as_str();
      }
      // The emplace fails if the serial was already read, in this segment or an earlier one, for
      // instance when a merged segment and its source are both listed.
      EXPECT_TRUE(snapshot.docs.emplace(serial, stored).second) << "document " << serial << " twice";
      serial_of[*doc] = serial;
      EXPECT_EQ(fast_serials.first(*doc), serial);
      // A missing value becomes the largest u64, which no generated id (0 to 39) can equal, so it
      // shows up as a mismatch.
      snapshot.fast_ids[serial] = fast_ids.first(*doc).value_or(~uint64_t{0});
    }
    for (const auto& [term, postings] : read_terms(reader, Field(kBody), true)) {
      for (const DocPositions& posting : postings) {
        // Postings may still name deleted documents. Skipping before the map is indexed also keeps
        // a term with only deleted documents from leaving an empty entry, which expected() would
        // not have.
        if (reader.is_deleted(posting.doc)) continue;
        snapshot.body[term][serial_of.at(posting.doc)] = posting.positions;
      }
    }
    for (const auto& [term, postings] : read_terms(reader, Field(kTag), false)) {
      for (const DocPositions& posting : postings) {
        if (!reader.is_deleted(posting.doc)) snapshot.tags[term].insert(serial_of.at(posting.doc));
      }
    }
  }
  return snapshot;
}

void expect_equal(const Snapshot& got, const Snapshot& want) {
  // With equal sizes, finding each wanted serial below also proves that there are no extra
  // documents.
  ASSERT_EQ(got.docs.size(), want.docs.size());
  for (const auto& [serial, doc] : want.docs) {
    const auto it = got.docs.find(serial);
    ASSERT_NE(it, got.docs.end()) << "document " << serial << " missing";
    EXPECT_EQ(it->second.id, doc.id);
    EXPECT_EQ(it->second.tag, doc.tag);
    EXPECT_EQ(it->second.body, doc.body);
  }
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(got.tags, want.tags);
  EXPECT_EQ(got.fast_ids, want.fast_ids);
}

struct Params {
  uint32_t seed;
  size_t threads;
  uint64_t budget;
};

class IndexWriterModelTest : public ::testing::TestWithParam<Params> {};

TEST_P(IndexWriterModelTest, MatchesTheModelAfterEveryCommit) {
  const Params params = GetParam();
  std::mt19937 rng(params.seed);
  TempFolder folder;
  const Index index = create_index(folder, model_schema());
  // The merge policy and error handler belong to a writer, so each reopening has to set them
  // again.
  auto open_writer = [&] {
    auto created = IndexWriter::create(index, params.threads, params.budget);
    if (!created.ok()) ADD_FAILURE() << "writer: " << created.error().to_string();
    auto writer = std::move(created).value();
    // Small levels, so that merges happen often.
    auto policy = std::make_shared<LogMergePolicy>();
    policy->min_num_segments = 3;
    writer->set_merge_policy(policy);
    writer->set_background_error_handler(
        [](const QuillonError& error) { ADD_FAILURE() << "background error: " << error.to_string(); });
    return writer;
  };
  auto writer = open_writer();
  // `live` has every accepted add and delete applied; `committed` is its copy at the last commit
  // made in the loop, the state a reopening falls back to.
  State live;
  State committed;
  // Not rewound on reopening, so a serial lost with an uncommitted document is not reused, and
  // that document reappearing would be noticed.
  uint64_t next_serial = 0;
  int commits = 0;
  for (int step = 0; step < 600; ++step) {
    // Out of 100: 60 add, 15 delete by id, 5 delete by tag, 15 commit and 5 reopen.
    const uint32_t dice = rng() % 100;
    if (dice < 60) {
      // With just 40 ids, many documents share one, so a delete by id often hits several, in
      // different segments.
      Doc doc{rng() % 40, kTags[rng() % kTags.size()], ""};
      // From 0 to 5 words; 0 leaves the body empty.
      const int words = static_cast<int>(rng() % 6);
      for (int w = 0; w < words; ++w) doc.body += (w > 0 ? " " : "") + kWords[rng() % kWords.size()];
      CompactDoc compact;
      compact.add_field_value(Field(kSerial), OwnedValue::u64(next_serial));
      compact.add_field_value(Field(kId), OwnedValue::u64(doc.id));
      compact.add_field_value(Field(kTag), OwnedValue::str(doc.tag));
      compact.add_field_value(Field(kBody), OwnedValue::str(doc.body));
      ASSERT_TRUE(writer->add_document(std::move(compact)).ok());
      live[next_serial++] = doc;
    } else if (dice < 75) {
      const uint64_t id = rng() % 40;
      ASSERT_TRUE(writer->delete_term(Term::from_u64(Field(kId), id)).ok());
      // Erasing at once mirrors the stamp order: a document added later with the same id stays.
      std::erase_if(live, [&](const auto& entry) { return entry.second.id == id; });
    } else if (dice < 80) {
      const std::string& tag = kTags[rng() % kTags.size()];
      ASSERT_TRUE(writer->delete_term(Term::from_text(Field(kTag), tag)).ok());
      std::erase_if(live, [&](const auto& entry) { return entry.second.tag == tag; });
    } else if (dice < 95) {
      const auto opstamp = writer->commit();
      ASSERT_TRUE(opstamp.ok()) << opstamp.error().to_string();
      committed = live;
      ++commits;
      SCOPED_TRACE("commit " + std::to_string(commits));
      expect_equal(read_back(folder.path()), expected(committed));
      // A failed ASSERT in expect_equal returns only from that function, so the test has to stop
      // itself.
      if (HasFatalFailure()) return;
    } else {
      // Reopen: what was not committed is gone.
      writer.reset();
      live = committed;
      // Checked while no writer is open, so it shows what the dropped writer left on disk.
      expect_equal(read_back(folder.path()), expected(committed));
      writer = open_writer();
    }
  }
  ASSERT_TRUE(writer->commit().ok());
  writer->wait_merging_threads();
  writer.reset();
  // Compared with `live`, because the final commit above did not update `committed`. Merges have
  // ended by now, so this checks their result too.
  expect_equal(read_back(folder.path()), expected(live));
  // Guards against a sequence that passes because it hardly ever committed.
  EXPECT_GT(commits, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, IndexWriterModelTest,
    ::testing::Values(
        // Segments cut only at commits.
        Params{1, 2, 64'000'000}, Params{2, 4, 64'000'000},
        // A budget this small cuts a segment after every document: many
        // segments, many merges.
        Params{3, 2, 2 * 1'100'000}, Params{4, 1, 1'100'000}),
    [](const ::testing::TestParamInfo<Params>& info) {
      // Gives names such as "seed1_threads2"; the seeds differ, which keeps the names unique.
      return "seed" + std::to_string(info.param.seed) + "_threads" + std::to_string(info.param.threads);
    });

}  // namespace
}  // namespace quillon
