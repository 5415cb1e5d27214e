// Searches over an index whose files are damaged on disk. A damaged store
// or postings block costs only the hits it holds; zeroed ranges, flipped
// bits, truncations and deletions of every file kind at many offsets never
// crash or panic a search, never leave the index out unnamed, and never
// touch the answer of the other index searched with it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "engine/common/testing/test_util.h"
#include "engine/common/thread.h"
#include "engine/directory/mmap_directory.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "src/indexer/schema.h"
#include "src/searcher/search.h"
#include "engine/query/query_test_util.h"
#include "src/searcher/search_test_util.h"

namespace nimbat::searcher::damage_test {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::TempFolder;
using testing_util::TestDoc;
using testing_util::write_index;

const std::atomic<bool> kRunning{false};

// A small pseudo-random corpus: common words in most documents (full
// postings blocks with skip entries), rarer ones in a few, phrases, sizes
// for the size filter.
std::vector<TestDoc> corpus(const std::string& folder, size_t n, uint32_t seed) {
  static const std::vector<std::string> kWords = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                                                  "eta",   "theta", "iota",  "kappa", "lambda",  "omicron"};
  uint32_t state = seed;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<TestDoc> docs;
  for (size_t i = 0; i < n; ++i) {
    std::string content;
    const size_t words = 8 + next() % 40;
    for (size_t w = 0; w < words; ++w) {
      // Skewed: low ranks far more often.
      const size_t rank = std::min<size_t>(next() % kWords.size(), next() % kWords.size());
      content += kWords[rank] + " ";
    }
    if (next() % 4 == 0) content += "alpha beta ";
    content += "unique" + std::to_string(i);
    docs.push_back({.path = folder + "/doc" + std::to_string(i) + ".txt",
                    .content = content,
                    .file_size = 100 + next() % 5000,
                    .modified_ts = 1'600'000'000 + i});
  }
  return docs;
}

struct Query {
  std::string text;
  SearchFilters filters = {};
  bool name_only = false;
  uint64_t offset = 0;
  uint64_t page_size = 1000;
  // Also over the damaged index alone, on the calling thread.
  bool alone = false;
};

const std::vector<Query>& queries() {
  static const std::vector<Query> kQueries = {
      {.text = "alpha", .alone = true},
      {.text = "alpha beta"},
      {.text = "kappa OR unique7"},
      {.text = "\"alpha beta\"", .alone = true},
      {.text = "gamma", .filters = {.min_size = 2000}, .alone = true},
      {.text = "doc1*", .name_only = true},
      {.text = "beta", .offset = 5, .page_size = 10},
  };
  return kQueries;
}

// What a search answered, by index.
struct Seen {
  std::map<std::string, std::multiset<std::pair<std::string, float>>> hits;  // index id -> (path, score)
  uint64_t total = 0;
};

Seen seen_of(const SearchOutcome& outcome) {
  Seen seen;
  for (const SearchHit& hit : outcome.hits) seen.hits[hit.index_id].insert({hit.path, hit.score});
  seen.total = outcome.total;
  return seen;
}

enum class Damage { kZero, kFlip, kTruncate, kDelete };

const char* damage_name(Damage damage) {
  switch (damage) {
    case Damage::kZero:
      return "zeroed";
    case Damage::kFlip:
      return "flipped";
    case Damage::kTruncate:
      return "truncated";
    case Damage::kDelete:
      return "deleted";
  }
  return "?";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Damages `path` and puts its bytes back when it goes.
class DamagedFile {
 public:
  DamagedFile(fs::path path, Damage damage, size_t offset) : path_(std::move(path)), original_(read_all(path_)) {
    std::string bytes = original_;
    switch (damage) {
      case Damage::kZero:
        for (size_t i = offset; i < std::min(bytes.size(), offset + 16); ++i) bytes[i] = 0;
        break;
      case Damage::kFlip:
        // One bit in each of 8 bytes.
        for (size_t i = offset, bit = 0; i < std::min(bytes.size(), offset + 8); ++i, ++bit) {
          bytes[i] = static_cast<char>(bytes[i] ^ (1 << (bit % 8)));
        }
        break;
      case Damage::kTruncate:
        bytes.resize(std::min(bytes.size(), offset));
        break;
      case Damage::kDelete:
        fs::remove(path_);
        return;
    }
    write_all(path_, bytes);
  }
  DamagedFile(const DamagedFile&) = delete;
  DamagedFile& operator=(const DamagedFile&) = delete;
  ~DamagedFile() { write_all(path_, original_); }

 private:
  fs::path path_;
  std::string original_;
};

// Offsets spread over a file of `size` bytes, its first bytes and the
// footer at its end included.
std::vector<size_t> offsets_in(size_t size, size_t count) {
  std::set<size_t> out = {0, 1, 4, 8};
  for (size_t i = 1; i < count; ++i) out.insert(size * i / count);
  for (size_t back : {4, 8, 12, 24, 40, 64}) {
    if (size > back) out.insert(size - back);
  }
  std::erase_if(out, [&](size_t o) { return o >= size; });
  return {out.begin(), out.end()};
}

std::multiset<std::pair<std::string, float>> hits_of(const SearchOutcome& outcome, const std::string& index_id) {
  return seen_of(outcome).hits[index_id];
}

TEST(DamagedIndexTest, ADamagedStoreLeavesOutOnlyTheHitsItCannotRead) {
  TempFolder dir;
  // Texts of a few kilobytes that hardly compress: the store keeps them in
  // many blocks, and damage in one block leaves the others readable.
  std::vector<TestDoc> docs;
  uint32_t state = 7;
  for (int i = 0; i < 40; ++i) {
    std::string content = "word";
    while (content.size() < 3000) {
      state = state * 1664525u + 1013904223u;
      content += " w" + std::to_string(state >> 12);
    }
    docs.push_back({.path = "/a/doc" + std::to_string(i) + ".txt", .content = content});
  }
  const IndexInfo a = write_index("/a", dir.path() / "a", "a", indexer::build_schema(), docs);
  const std::vector<TestDoc> b_docs = {{.path = "/b/one.txt", .content = "word"},
                                       {.path = "/b/two.txt", .content = "word"}};
  const IndexInfo b = write_index("/b", dir.path() / "b", "b", indexer::build_schema(), b_docs);
  ReaderCache intact_cache;
  const SearchOutcome intact = search({a, b}, "word", {}, false, 0, 1000, intact_cache, kRunning).value();
  ASSERT_EQ(intact.total, 42u);
  ASSERT_TRUE(intact.damaged.empty());

  fs::path store;
  for (const auto& entry : fs::directory_iterator(a.index_path)) {
    if (entry.path().extension() == ".store") store = entry.path();
  }
  DamagedFile damaged_store(store, Damage::kFlip, fs::file_size(store) / 2);
  ReaderCache cache;
  const SearchOutcome outcome = search({a, b}, "word", {}, false, 0, 1000, cache, kRunning).value();
  EXPECT_TRUE(outcome.failures.empty());
  ASSERT_EQ(outcome.damaged.size(), 1u);
  EXPECT_EQ(outcome.damaged[0].index_id, "a");
  EXPECT_EQ(hits_of(outcome, "b"), hits_of(intact, "b"));
  // Only the hits of the damaged block are missing, the match count is not.
  const auto readable = hits_of(outcome, "a");
  EXPECT_FALSE(readable.empty());
  EXPECT_LT(readable.size(), 40u);
  EXPECT_TRUE(std::includes(hits_of(intact, "a").begin(), hits_of(intact, "a").end(), readable.begin(),
                            readable.end()));
  EXPECT_EQ(outcome.total, 42u);
  EXPECT_EQ(outcome.next_offset, 42u);

  // Pages are cut from the whole ranking: chained by their next offsets they
  // give the readable hits once each, in order, and a page that lost hits
  // still moves on by its full size.
  std::vector<std::string> paged;
  bool short_page = false;
  for (uint64_t offset = 0; offset < outcome.total;) {
    const SearchOutcome page = search({a, b}, "word", {}, false, offset, 7, cache, kRunning).value();
    EXPECT_EQ(page.next_offset, std::min<uint64_t>(offset + 7, 42));
    EXPECT_EQ(page.total, 42u);
    short_page = short_page || page.hits.size() < page.next_offset - offset;
    for (const SearchHit& hit : page.hits) paged.push_back(hit.path);
    offset = page.next_offset;
  }
  EXPECT_TRUE(short_page);
  std::vector<std::string> whole;
  for (const SearchHit& hit : outcome.hits) whole.push_back(hit.path);
  EXPECT_EQ(paged, whole);
}

TEST(DamagedIndexTest, ADamagedPostingsBlockLeavesOutOnlyItsSegment) {
  TempFolder dir;
  // Two segments of 600 documents: "word" in the even documents of the
  // first (full postings blocks) and in the first 20 of the second.
  std::vector<TestDoc> docs;
  for (int i = 0; i < 1200; ++i) {
    const bool early = i < 600;
    const bool word = early ? i % 2 == 0 : i < 620;
    docs.push_back({.path = std::string(early ? "/a/early" : "/a/late") + std::to_string(i) + ".txt",
                    .content = word ? "word here" : "other here"});
  }
  const IndexInfo a = write_index("/a", dir.path() / "a", "a", indexer::build_schema(), docs, /*commits=*/2);
  const IndexInfo b = write_index("/b", dir.path() / "b", "b", indexer::build_schema(),
                                  {{.path = "/b/one.txt", .content = "word"}});
  const quillon::Term word =
      quillon::Term::from_text(indexer::SchemaFields::of(indexer::build_schema()).content, "word");
  {
    ReaderCache cache;
    const auto searcher = cache.get_or_open(a).value()->reader.searcher();
    ASSERT_EQ(searcher->segment_readers().size(), 2u);
    for (const quillon::SegmentReader& segment : searcher->segment_readers()) {
      const auto info = segment.inverted_index(word.field()).value()->term_info(word.serialized_value_bytes());
      if (info.value()->doc_freq != 300) continue;
      quillon::testing_util::damage_second_postings_block(a.index_path, segment, word);
    }
  }
  ReaderCache cache;
  const SearchOutcome outcome = search({a, b}, "word", {}, false, 0, 1000, cache, kRunning).value();
  ASSERT_EQ(outcome.damaged.size(), 1u);
  EXPECT_EQ(outcome.damaged[0].index_id, "a");
  EXPECT_TRUE(outcome.failures.empty());
  std::set<std::string> paths;
  for (const SearchHit& hit : outcome.hits) paths.insert(hit.path);
  std::set<std::string> expected = {"/b/one.txt"};
  for (int i = 600; i < 620; ++i) expected.insert("/a/late" + std::to_string(i) + ".txt");
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(outcome.total, 21u);
}

// A file of an open index cut short by another program (a sync or backup
// tool, a disk repair) while the search's maps hold it. Its lost pages read
// as zeros where they used to end the program with SIGBUS, and the index is
// named damaged whatever its decoders made of the zeros; the other index
// answers in full.
TEST(DamagedIndexTest, AFileCutShortUnderAnOpenIndexIsNamedDamagedNotASignal) {
  // The phrase reads terms, postings, positions and field norms, the filter
  // a column, the hits stored documents; the folders overlap, so path hashes
  // are read too.
  const Query q = {.text = "\"alpha beta\"", .filters = {.min_size = 1}};
  std::mutex panics_mutex;
  std::vector<std::string> panics;
  quillon::set_panic_hook([&](const quillon::PanicReport& report) {
    std::lock_guard lock(panics_mutex);
    panics.push_back(report.message);
  });
  for (const std::string kind : {".term", ".store", ".idx", ".pos", ".fieldnorm", ".fast"}) {
    SCOPED_TRACE(kind);
    TempFolder dir;
    const IndexInfo cut = write_index("/d", dir.path() / "cut", "cut", indexer::build_schema(), corpus("/d", 300, 3),
                                      /*commits=*/2);
    const IndexInfo whole = write_index("/d/sub", dir.path() / "whole", "whole", indexer::build_schema(),
                                        corpus("/d/sub", 60, 4));
    ReaderCache cache;
    const auto search_both = [&](uint64_t page_size) {
      return search({cut, whole}, q.text, q.filters, q.name_only, q.offset, page_size, cache, kRunning);
    };
    ReaderCache first_readers;
    const SearchOutcome intact =
        search({cut, whole}, q.text, q.filters, q.name_only, q.offset, q.page_size, first_readers, kRunning).value();
    ASSERT_TRUE(intact.damaged.empty());
    ASSERT_FALSE(hits_of(intact, "cut").empty());
    ASSERT_FALSE(hits_of(intact, "whole").empty());
    // The readers the search below uses map the files as they were; they
    // have shown no document yet, which the store's block cache would keep
    // and show again without reading the file.
    ASSERT_TRUE(search_both(0).value().hits.empty());

    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(cut.index_path)) {
      if (entry.path().extension() != kind) continue;
      ASSERT_EQ(::truncate(entry.path().c_str(), 0), 0);
      ++files;
    }
    ASSERT_EQ(files, 2u);

    const SearchOutcome outcome = search_both(q.page_size).value();
    EXPECT_TRUE(outcome.failures.empty());
    ASSERT_EQ(outcome.damaged.size(), 1u);
    EXPECT_EQ(outcome.damaged[0].index_id, "cut");
    EXPECT_EQ(hits_of(outcome, "whole"), hits_of(intact, "whole"));
    // The same index alone, searched on the calling thread.
    const SearchOutcome alone = search({cut}, q.text, q.filters, q.name_only, 0, 10, cache, kRunning).value();
    ASSERT_EQ(alone.damaged.size(), 1u);
    EXPECT_EQ(alone.damaged[0].index_id, "cut");
  }
  quillon::set_panic_hook(nullptr);
  EXPECT_TRUE(panics.empty()) << panics.front();
}

// Every file of one kind of a two-segment index (and its meta.json) zeroed,
// flipped and truncated at offsets spread over it, and deleted. Bytes that
// no structure constrains (a field length, a frequency, a column value, a
// position, a deleted-document bit, a stored byte that still decompresses)
// change answers without a trace: only their files' checksums tell, which
// the start-up check reads. Those cases are counted and printed, not
// failed.
//
// DAMAGE_OFFSETS=150 runs about 480 damages per file instead of about 58
// (7,000 over all kinds: no crash, no panic, nothing left out, the other
// index whole each time; 3,100 with DAMAGE_OFFSETS=60 under the address and
// undefined-behaviour sanitizers, clean).
class EveryDamageTest : public testing::TestWithParam<std::string> {};

TEST_P(EveryDamageTest, IsReadAroundOrNamedAndNeverCrashes) {
  const std::string kind = GetParam();
  TempFolder dir;
  const IndexInfo damaged = write_index("/d", dir.path() / "damaged", "damaged", indexer::build_schema(),
                                        corpus("/d", 400, 1), /*commits=*/2);
  // A few deleted documents in each segment: their delete files too.
  {
    quillon::Index index = quillon::Index::open(quillon::MmapDirectory::open(damaged.index_path).value()).value();
    indexer::register_analyzers(index);
    auto writer = quillon::IndexWriter::create(index, 1, 16'000'000).value();
    const quillon::Field path = indexer::SchemaFields::of(indexer::build_schema()).path;
    for (int doc : {3, 150, 250, 399}) {
      ASSERT_TRUE(writer->delete_term(quillon::Term::from_text(path, "/d/doc" + std::to_string(doc) + ".txt")).ok());
    }
    ASSERT_TRUE(writer->commit().ok());
  }
  // Inside the damaged index's folder: files are counted once, so the path
  // hashes of both are read.
  const IndexInfo healthy =
      write_index("/d/sub", dir.path() / "healthy", "healthy", indexer::build_schema(), corpus("/d/sub", 60, 2));

  std::mutex panics_mutex;
  std::vector<std::string> panics;
  quillon::set_panic_hook([&](const quillon::PanicReport& report) {
    std::lock_guard lock(panics_mutex);
    panics.push_back(report.message);
  });
  // The damaged index alone is searched on the calling thread, where a
  // panic would end the search worker; its first page is enough for that
  // (every hit costs a snippet).
  const auto run = [&](ReaderCache& cache, const std::vector<IndexInfo>& indexes,
                       const Query& q) -> std::optional<SearchOutcome> {
    const uint64_t page_size = indexes.size() == 1 ? std::min<uint64_t>(q.page_size, 10) : q.page_size;
    try {
      auto outcome = search(indexes, q.text, q.filters, q.name_only, q.offset, page_size, cache, kRunning);
      if (!outcome.ok()) {
        ADD_FAILURE() << outcome.error();
        return std::nullopt;
      }
      return std::move(outcome).value();
    } catch (const quillon::Panic& p) {
      std::lock_guard lock(panics_mutex);
      panics.push_back(p.message());
      return std::nullopt;
    }
  };

  // The answers over the intact indexes.
  std::vector<Seen> alone_expected;
  std::vector<Seen> both_expected;
  {
    ReaderCache cache;
    for (const Query& q : queries()) {
      const auto alone = run(cache, {damaged}, q);
      const auto both = run(cache, {damaged, healthy}, q);
      ASSERT_TRUE(alone && both) << q.text;
      alone_expected.push_back(seen_of(*alone));
      both_expected.push_back(seen_of(*both));
    }
    ASSERT_FALSE(alone_expected[0].hits["damaged"].empty());
    ASSERT_FALSE(both_expected[0].hits["healthy"].empty());
  }

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(damaged.index_path)) {
    const std::string name = entry.path().filename().string();
    if (name.front() != '.' && entry.path().extension() == kind) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), kind == ".json" ? 1u : 2u);  // meta.json, or one file of each segment

  const char* offsets_wanted = std::getenv("DAMAGE_OFFSETS");
  const size_t offsets = offsets_wanted ? std::stoul(offsets_wanted) : 10;
  size_t cases = 0;
  size_t named_cases = 0;
  size_t same_cases = 0;
  size_t silent_cases = 0;
  // The intact index stays cached; the damaged one is opened anew for each
  // damage.
  ReaderCache cache;
  for (const fs::path& file : files) {
    std::vector<std::pair<Damage, size_t>> damages = {{Damage::kDelete, 0}};
    for (Damage d : {Damage::kZero, Damage::kFlip, Damage::kTruncate}) {
      for (size_t offset : offsets_in(fs::file_size(file), offsets)) damages.push_back({d, offset});
    }
    for (const auto& [damage, offset] : damages) {
      SCOPED_TRACE(file.filename().string() + " " + damage_name(damage) + " at " + std::to_string(offset));
      const size_t panics_before = panics.size();
      DamagedFile damaged_file(file, damage, offset);
      cache.invalidate(damaged.id);
      bool named = false;
      bool differs = false;
      for (size_t qi = 0; qi < queries().size(); ++qi) {
        const Query& q = queries()[qi];
        SCOPED_TRACE(q.text);
        const auto alone = q.alone ? run(cache, {damaged}, q) : std::nullopt;
        const auto both = run(cache, {damaged, healthy}, q);
        if ((q.alone && !alone) || !both) continue;
        std::vector<const SearchOutcome*> outcomes = {&*both};
        if (alone) outcomes.push_back(&*alone);
        for (const SearchOutcome* outcome : outcomes) {
          // Damage is never a plain failure: the index is named as damaged,
          // so that the window rebuilds it.
          for (const IndexFailure& failure : outcome->failures) ADD_FAILURE() << "left out: " << failure.message;
          for (const IndexFailure& d : outcome->damaged) {
            EXPECT_EQ(d.index_id, damaged.id) << d.message;
            named = true;
          }
        }
        // The intact index answers in full whatever the other one does (a
        // page cut from the middle of the ranking shifts with the hits the
        // damaged index loses).
        Seen seen = seen_of(*both);
        if (q.offset == 0) {
          EXPECT_EQ(seen.hits["healthy"], both_expected[qi].hits["healthy"]);
        }
        if (seen.hits != both_expected[qi].hits || seen.total != both_expected[qi].total) differs = true;
        if (alone && (seen_of(*alone).hits != alone_expected[qi].hits ||
                      seen_of(*alone).total != alone_expected[qi].total)) {
          differs = true;
        }
      }
      EXPECT_EQ(panics.size(), panics_before) << panics.back();
      ++cases;
      ++(named ? named_cases : differs ? silent_cases : same_cases);
    }
  }
  quillon::set_panic_hook(nullptr);
  std::printf("%s: %zu damages: %zu named, %zu answered as intact, %zu answered otherwise unnamed\n", kind.c_str(),
              cases, named_cases, same_cases, silent_cases);
}

INSTANTIATE_TEST_SUITE_P(FileKinds, EveryDamageTest,
                         testing::Values(".idx", ".pos", ".term", ".fieldnorm", ".fast", ".store", ".del", ".json"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param.substr(1); });

}  // namespace
}  // namespace nimbat::searcher::damage_test
