/*
 * Runs searches against real indexes built on disk in a temporary folder and checks hits, totals,
 * errors and log lines. A test writes files with add() and then indexes them with index_of(), or
 * writes documents directly with write_index(); the IndexInfo it gets back goes through ok() or
 * run() into search(). Order matters: a file added after index_of() is not in that index. The
 * readers opened on the way stay in the fixture's cache_ until the test ends, and some tests rely
 * on a reader being open, or on none having been opened.
 */
#include "src/searcher/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "engine/common/testing/test_util.h"
#include "src/indexer/file_types.h"
#include "src/indexer/schema.h"
#include "src/main/testing_log_capture.h"
#include "src/searcher/search_test_util.h"

namespace nimbat::searcher {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;
using testing_util::build_folder_index;
using testing_util::LogCapture;
using testing_util::TestDoc;
using testing_util::write_index;

// The cancel flag for searches that are to run to their end; const, so no test can set it by
// mistake. Tests of cancelling pass a flag of their own.
const std::atomic<bool> kRunning{false};

// A set, so order and repeats are lost: a file returned twice looks the same as once. Tests that
// care about repeats check total or hits.size() as well.
std::set<std::string> names(const SearchOutcome& outcome) {
  std::set<std::string> out;
  for (const SearchHit& hit : outcome.hits) out.insert(hit.filename);
  return out;
}

// Narrowed to the searcher's own target, so that warnings from indexing or other parts cannot
// upset a comparison with an exact list. Messages keep the order in which they were logged.
std::vector<std::string> warnings(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.level == LogLevel::kWarn && r.target == "nimbat_search::searcher") out.push_back(r.message);
  }
  return out;
}

// Googletest makes a new fixture for each test, so neither files nor open readers carry over.
// cache_ is declared after dir_ and is therefore destroyed first, before the folder its readers
// point into.
class SearchTest : public testing::Test {
 protected:
  // A folder of small text files, indexed.
  IndexInfo index_of(const std::string& id, const fs::path& folder) {
    // The index directory sits beside the indexed folder rather than in it, so a scan does not
    // meet the index's own files. Use a new id for a new index: the same id gives the same
    // directory again.
    return build_folder_index(folder, dir_.path() / ("index-" + id), id);
  }
  void add(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    write_file(file, content);
  }
  // Hands back the raw result, for tests that expect an error. The default page holds 50 hits, so
  // a test with more matches must pass a larger page_size to see them all.
  quillon::Result<SearchOutcome, SearchError> run(const std::vector<IndexInfo>& indexes, std::string_view query,
                                                  const SearchFilters& filters = {}, bool name_only = false,
                                                  uint64_t offset = 0, uint64_t page_size = 50) {
    return search(indexes, query, filters, name_only, offset, page_size, cache_, kRunning);
  }
  // For searches that must succeed. ASSERT_ macros need a void function, so a failure is recorded
  // with EXPECT_ and an empty outcome returned; the test goes on, and later checks on the hits may
  // fail too. error() is evaluated just when the expectation has failed.
  SearchOutcome ok(const std::vector<IndexInfo>& indexes, std::string_view query, const SearchFilters& filters = {},
                   bool name_only = false, uint64_t offset = 0, uint64_t page_size = 50) {
    auto outcome = run(indexes, query, filters, name_only, offset, page_size);
    EXPECT_TRUE(outcome.ok()) << query << ": " << outcome.error();
    return outcome.ok() ? std::move(outcome).value() : SearchOutcome{};
  }

  TempFolder dir_;
  ReaderCache cache_;
};

// The word "apple" stands in the name of apple.txt but in the text of both.txt, and "pear"
// likewise in pear.txt and both.txt, so each answer shows which field matched.
TEST_F(SearchTest, QueryLanguageOverContentAndNames) {
  const fs::path folder = dir_.path() / "docs";
  add(folder / "apple.txt", "red fruit");
  add(folder / "both.txt", "apple pear");
  add(folder / "pear.txt", "green fruit");
  const IndexInfo info = index_of("one", folder);

  EXPECT_EQ(names(ok({info}, "apple")), (std::set<std::string>{"apple.txt", "both.txt"}));
  // Name-only: the word in the text alone does not count.
  EXPECT_EQ(names(ok({info}, "apple", {}, true)), (std::set<std::string>{"apple.txt"}));
  EXPECT_EQ(names(ok({info}, "pear", {}, true)), (std::set<std::string>{"pear.txt"}));
  // Words must all match; OR lets either.
  EXPECT_EQ(names(ok({info}, "apple pear")), (std::set<std::string>{"both.txt"}));
  // apple.txt holds "red" and pear.txt "green"; no file holds both, so a result here can come only
  // from OR.
  EXPECT_EQ(names(ok({info}, "red OR green")), (std::set<std::string>{"apple.txt", "pear.txt"}));
  // The text reaches the parser as typed.
  EXPECT_EQ(names(ok({info}, "   fruit")), (std::set<std::string>{"apple.txt", "pear.txt"}));

  const SearchOutcome outcome = ok({info}, "fruit");
  EXPECT_EQ(outcome.total, 2u);
  ASSERT_EQ(outcome.hits.size(), 2u);
  const SearchHit& hit = outcome.hits[0];
  EXPECT_EQ(hit.index_id, "one");
  EXPECT_EQ(hit.path, (folder / hit.filename).string());
  EXPECT_EQ(hit.file_type, "text");
  // The two files may rank either way, so the expected text is chosen by the name of the hit that
  // came first. The texts are short enough for the snippet to be the whole of them, and their
  // lengths differ (9 and 11 bytes), which ties file_size to the right file.
  const std::string text = hit.filename == "apple.txt" ? "red fruit" : "green fruit";
  EXPECT_EQ(hit.file_size, text.size());
  EXPECT_EQ(hit.snippet, text);
  EXPECT_GT(hit.score, 0.0f);
}

// Mend: words are found whatever their case, in file names and texts, in
// every script that has case; phrases and field-qualified words too.
TEST_F(SearchTest, EveryQueryIgnoresCase) {
  const fs::path folder = dir_.path() / "docs";
  add(folder / "initdb.1.txt", "PostgreSQL database cluster");
  add(folder / "Kernel-Notes.md", "the Linux kernel");
  add(folder / "LINUX.txt", "nothing here");
  add(folder / "lower.txt", "linux in lower case");
  add(folder / "greek.txt", "ΑΘΗΝΑ πόλη");
  add(folder / "russian.txt", "Москва столица");
  const IndexInfo info = index_of("one", folder);

  // Spellings on the left must all give the same set on the right. For "linux", Kernel-Notes.md
  // and lower.txt match by text and LINUX.txt by name; "filename:linux" then keeps just LINUX.txt,
  // and "content:linux AND LOWER" drops Kernel-Notes.md, whose text has no "lower".
  const std::vector<std::pair<std::vector<std::string>, std::set<std::string>>> cases = {
      {{"postgresql", "PostgreSQL", "POSTGRESQL"}, {"initdb.1.txt"}},
      {{"linux", "Linux", "LINUX"}, {"Kernel-Notes.md", "LINUX.txt", "lower.txt"}},
      {{"kernel notes", "KERNEL Notes"}, {"Kernel-Notes.md"}},
      {{"αθηνα", "Αθηνα", "ΑΘΗΝΑ"}, {"greek.txt"}},
      {{"москва", "МОСКВА"}, {"russian.txt"}},
      {{"\"linux kernel\"", "\"LINUX Kernel\""}, {"Kernel-Notes.md"}},
      {{"filename:linux", "filename:LiNuX"}, {"LINUX.txt"}},
      {{"content:linux AND LOWER"}, {"lower.txt"}},
  };
  for (const auto& [queries, expected] : cases) {
    for (const std::string& query : queries) {
      EXPECT_EQ(names(ok({info}, query)), expected) << query;
    }
  }
  EXPECT_EQ(names(ok({info}, "Linux", {}, /*name_only=*/true)), (std::set<std::string>{"LINUX.txt"}));
}

// Mend: an index made before the segmented fields were lower-cased answers
// with the terms it holds (as written) until a build replaces it; a
// search that runs while its rebuild commits never meets new terms with
// the old schema's analyser, and the rebuilt index answers whatever the
// case.
TEST_F(SearchTest, AnIndexOfTermsAsWrittenAnswersAsWrittenUntilItsRebuild) {
  const fs::path folder = dir_.path() / "docs";
  add(folder / "initdb.1.txt", "PostgreSQL manual");
  add(folder / "notes.txt", "postgresql notes");
  const IndexInfo info =
      testing_util::write_index_of_terms_as_written(folder, dir_.path() / "index-old", "old");
  const std::set<std::string> as_written = {"initdb.1.txt"};
  const std::set<std::string> both = {"initdb.1.txt", "notes.txt"};
  // This first search also puts a reader of the old index into cache_, which is what makes the
  // rebuild below happen under an open reader.
  EXPECT_EQ(names(ok({info}, "PostgreSQL")), as_written);
  EXPECT_EQ(names(ok({info}, "postgresql")), (std::set<std::string>{"notes.txt"}));

  // A quiet update: the manifest's version asks for a full rebuild, made
  // while the cached reader is open.
  build_folder_index(folder, info.index_path, info.id);
  // When the cached reader moves on to the rebuilt index is not fixed, so the search is repeated
  // every 20 ms for up to 30 seconds. If the time runs out, the loop ends and the comparison after
  // it fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::set<std::string> found = names(ok({info}, "PostgreSQL"));
  while (found != both && std::chrono::steady_clock::now() < deadline) {
    // Until the switch the answer must be exactly the old one, {initdb.1.txt}. An empty set, as
    // when new terms are looked up with the old analyser, fails at once instead of being waited
    // out.
    ASSERT_EQ(found, as_written);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = names(ok({info}, "PostgreSQL"));
  }
  EXPECT_EQ(found, both);
  EXPECT_EQ(names(ok({info}, "postgresql")), both);
  EXPECT_EQ(names(ok({info}, "POSTGRESQL")), both);
}

TEST_F(SearchTest, ParseErrorsAndUnopenableIndexesAreErrorsNotEmptyPages) {
  const fs::path folder = dir_.path() / "docs";
  add(folder / "a.txt", "alpha");
  const IndexInfo info = index_of("one", folder);
  // Same folder, second index: it lets a query go through the search of several indexes, and later
  // answers beside one that cannot be opened.
  const IndexInfo other = index_of("two", folder);

  // A query that does not parse: the parser's refusal, and its text for
  // the log, whichever of the indexes would have answered.
  using Kind = quillon::QueryParserError::Kind;
  struct Refused {
    std::vector<IndexInfo> indexes;
    std::string query;
    Kind kind;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {{info}, "content:/al.*/", Kind::kUnsupportedQuery,
       "解析查询失败: Unsupported query: Regex queries are not allowed."},
      {{info}, "alpha)", Kind::kSyntaxError, "解析查询失败: Syntax Error: alpha)"},
      {{info}, "\"unbalanced quote", Kind::kSyntaxError, "解析查询失败: Syntax Error: \"unbalanced quote"},
      {{info}, "kernel AND", Kind::kSyntaxError, "解析查询失败: Syntax Error: kernel AND"},
      {{info}, "(linux", Kind::kSyntaxError, "解析查询失败: Syntax Error: (linux"},
      {{info, other}, "content:/al.*/", Kind::kUnsupportedQuery,
       "解析查询失败: Unsupported query: Regex queries are not allowed."},
      {{info}, "nosuchfield:alpha", Kind::kFieldDoesNotExist, "解析查询失败: Field does not exist: 'nosuchfield'"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.query);
    const auto outcome = run(c.indexes, c.query);
    ASSERT_FALSE(outcome.ok());
    // Stops the test before the optional is dereferenced on the next line.
    ASSERT_TRUE(outcome.error().query_error.has_value());
    EXPECT_EQ(outcome.error().query_error->kind(), c.kind);
    EXPECT_EQ(outcome.error().message, c.message);
  }

  IndexInfo gone = info;
  // Id and name are given different values, so that the failure compared further down would show
  // the two being swapped.
  gone.id = "gone";
  gone.name = "Gone";
  gone.index_path = (dir_.path() / "nowhere").string();
  // Started here so that the refused queries above leave nothing in it, and read straight after
  // the first search, before later ones can add lines.
  LogCapture log;
  const auto alone = run({gone}, "alpha");
  ASSERT_FALSE(alone.ok());
  // An index that cannot be opened is no query error, whatever the query.
  EXPECT_FALSE(alone.error().query_error.has_value());
  EXPECT_NE(alone.error().message.find("nowhere"), std::string::npos) << alone.error();
  EXPECT_EQ(warnings(log), std::vector<std::string>{"搜索索引 gone 失败: " + alone.error().message});
  // The index is opened before the query is parsed: "alpha)" is a syntax error elsewhere, yet here
  // the failure to open is what comes back.
  const auto gone_bad_query = run({gone}, "alpha)");
  ASSERT_FALSE(gone_bad_query.ok());
  EXPECT_FALSE(gone_bad_query.error().query_error.has_value());

  // Beside an index that answers: its hits, and the failure named; a query
  // that does not parse is still told by the index that opens.
  const SearchOutcome partial = ok({gone, other}, "alpha");
  EXPECT_EQ(partial.total, 1u);
  EXPECT_EQ(partial.hits.size(), 1u);
  ASSERT_EQ(partial.failures.size(), 1u);
  EXPECT_EQ(partial.failures[0], (IndexFailure{"gone", "Gone", alone.error().message}));
  const auto partial_bad_query = run({gone, other}, "(linux");
  ASSERT_FALSE(partial_bad_query.ok());
  ASSERT_TRUE(partial_bad_query.error().query_error.has_value());
  EXPECT_EQ(partial_bad_query.error().query_error->kind(), Kind::kSyntaxError);
}

TEST_F(SearchTest, Filters) {
  const fs::path folder = dir_.path() / "docs";
  const fs::path index_dir = dir_.path() / "index";
  // Values are in the order of TestDoc: path, text, size, type, modification time. write_index()
  // does not touch /d, so sizes and times are the ones written here and not those of files on
  // disk. All four match "word", which leaves the filters alone to decide.
  const IndexInfo info = write_index(folder, index_dir, "one", indexer::build_schema(),
                                     {
                                         {"/d/a.txt", "word", 10, "text", 1000},
                                         {"/d/b.txt", "word", 20, "text", 2000},
                                         {"/d/c.pdf", "word", 30, "pdf", 3000},
                                         {"/d/d.txt", "word", 20, "text", 4000},
                                     });
  const auto files = [&](const SearchFilters& filters) {
    std::set<std::string> out;
    for (const SearchHit& hit : ok({info}, "word", filters).hits) out.insert(hit.path);
    return out;
  };
  EXPECT_EQ(files({}).size(), 4u);
  // Both size bounds are inclusive: 20 to 20 still finds the two files of 20 bytes, and a minimum
  // of 21 leaves just the one of 30.
  EXPECT_EQ(files({.min_size = 20, .max_size = 20}), (std::set<std::string>{"/d/b.txt", "/d/d.txt"}));
  EXPECT_EQ(files({.min_size = 21}), (std::set<std::string>{"/d/c.pdf"}));
  EXPECT_EQ(files({.max_size = 10}), (std::set<std::string>{"/d/a.txt"}));
  // The time bounds are inclusive as well: c.pdf, modified at exactly 3000, passes here as the
  // lower bound and on the next line as the upper one.
  EXPECT_EQ(files({.modified_after = 3000}), (std::set<std::string>{"/d/c.pdf", "/d/d.txt"}));
  EXPECT_EQ(files({.modified_after = 2000, .modified_before = 3000}), (std::set<std::string>{"/d/b.txt", "/d/c.pdf"}));
  EXPECT_EQ(files({.file_type = "pdf"}), (std::set<std::string>{"/d/c.pdf"}));
  // The file type is compared as written, unlike the words of a query.
  EXPECT_TRUE(files({.file_type = "PDF"}).empty());
  // Filters combine: the size drops a.txt (10) and the type drops c.pdf, though its size of 30
  // would pass.
  EXPECT_EQ(files({.min_size = 15, .file_type = "text"}), (std::set<std::string>{"/d/b.txt", "/d/d.txt"}));
  // The total is counted after filtering, 3 of the 4 matches, so paging by it stays right.
  EXPECT_EQ(ok({info}, "word", {.file_type = "text"}).total, 3u);
}

TEST_F(SearchTest, OneIndex) {
  const fs::path folder = dir_.path() / "docs";
  for (int i = 0; i < 5; ++i) add(folder / ("f" + std::to_string(i) + ".txt"), "common");
  const IndexInfo info = index_of("one", folder);
  // The limit of 1 caps the documents returned, not the count, which still covers all 5 matches.
  const auto limited = search_one_index(cache_, info, "common", 1, {}, false, kRunning);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->top_docs.size(), 1u);
  EXPECT_EQ(limited->count, 5u);
  EXPECT_EQ(limited->index_id, "one");

  // An index without a segment.
  const fs::path empty_dir = dir_.path() / "empty";
  fs::create_directories(empty_dir);
  // Created and not written to, so the index has a schema but no segment; searching it is an empty
  // answer and no error.
  ASSERT_TRUE(quillon::Index::create_in_dir(empty_dir, indexer::build_schema()).ok());
  IndexInfo empty = info;
  empty.id = "empty";
  empty.index_path = empty_dir.string();
  const SearchOutcome nothing = ok({empty}, "common");
  EXPECT_TRUE(nothing.hits.empty());
  EXPECT_EQ(nothing.total, 0u);

  // Cancelled: the index is still opened, nothing is searched.
  const std::atomic<bool> cancelled{true};
  const auto quiet = search_one_index(cache_, info, "common", 10, {}, false, cancelled);
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->top_docs.empty());
  EXPECT_EQ(quiet->count, 0u);
  IndexInfo gone = info;
  gone.id = "gone";
  gone.index_path = (dir_.path() / "nowhere").string();
  // Shows that cancelling does not hide an index that cannot be opened: the same flag gave an
  // empty success for the index above.
  EXPECT_FALSE(search_one_index(cache_, gone, "common", 10, {}, false, cancelled).ok());
  // ... while gathering path hashes opens nothing.
  ReaderCache fresh;
  const auto hashes = collect_path_hashes(fresh, gone, "common", {}, false, cancelled);
  ASSERT_TRUE(hashes.ok());
  EXPECT_TRUE(hashes->empty());
  EXPECT_EQ(fresh.size(), 0u);
}

TEST_F(SearchTest, PathHashesOfAllMatches) {
  // b.txt and c.txt are given the same hash on purpose. Three documents match "word", but the set
  // holds two values, the hash of a.txt's path and 7; d.txt does not match and adds none.
  const std::vector<TestDoc> docs = {
      {.path = "/d/a.txt", .content = "word"},
      {.path = "/d/b.txt", .content = "word", .path_hash = 7},
      {.path = "/d/c.txt", .content = "word", .path_hash = 7},
      {.path = "/d/d.txt", .content = "other"},
  };
  const IndexInfo info = write_index("/d", dir_.path() / "index", "one", indexer::build_schema(), docs);
  const auto hashes = collect_path_hashes(cache_, info, "word", {}, false, kRunning);
  ASSERT_TRUE(hashes.ok());
  EXPECT_EQ(*hashes, (std::unordered_set<uint64_t>{indexer::path_hash("/d/a.txt"), 7}));
  // Without the column every match counts as 0.
  const IndexInfo old = write_index("/d", dir_.path() / "old", "old", testing_util::schema_without_path_hash(), docs);
  // All three matches fall together into the single value 0, so the size of this set says nothing
  // about how many files matched.
  EXPECT_EQ(collect_path_hashes(cache_, old, "word", {}, false, kRunning).value(), (std::unordered_set<uint64_t>{0}));
}

TEST_F(SearchTest, EmptyAndCancelledSearchesTouchNothing) {
  const fs::path folder = dir_.path() / "docs";
  add(folder / "a.txt", "alpha");
  const IndexInfo info = index_of("one", folder);
  LogCapture log;
  // The last entry is made of ideographic spaces (U+3000) and a plain one: blank is judged by
  // Unicode white space and not by ASCII alone. Each of the four logs one debug line, hence the
  // count of 4 below.
  for (const char* blank : {"", "   ", "\t\n", "\u3000 \u3000"}) {
    const SearchOutcome outcome = ok({info}, blank);
    EXPECT_TRUE(outcome.hits.empty());
    EXPECT_EQ(outcome.total, 0u);
  }
  EXPECT_EQ(log.messages(LogLevel::kDebug).size(), 4u);
  EXPECT_EQ(log.messages(LogLevel::kDebug)[0], "空查询，返回空结果");
  const std::atomic<bool> cancelled{true};
  // Calls search() directly, because run() is tied to kRunning.
  const auto outcome = search({info}, "alpha", {}, false, 0, 10, cache_, cancelled);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->hits.empty());
  // Building the index does not go through cache_, so an empty cache means that neither the blank
  // queries nor the cancelled one opened a reader.
  EXPECT_EQ(cache_.size(), 0u);
  const SearchOutcome none = ok({}, "alpha");
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.total, 0u);
}

// "/work" is a prefix of "/workshop" as a string but not as a path, so comparison has to go
// component by component. Either argument may be the outer folder, and a trailing slash makes no
// difference.
TEST(FoldersOverlapTest, ComponentsAsWritten) {
  EXPECT_TRUE(folders_overlap("/work", "/work/Reports"));
  EXPECT_TRUE(folders_overlap("/work/Reports/2024", "/work"));
  EXPECT_TRUE(folders_overlap("/work", "/work"));
  EXPECT_TRUE(folders_overlap("/work/", "/work/a"));
  EXPECT_TRUE(folders_overlap("/", "/home"));
  EXPECT_FALSE(folders_overlap("/work", "/workshop"));
  EXPECT_FALSE(folders_overlap("/work/a", "/work/b"));
  // Two folders whose names differ in case are two folders here.
  EXPECT_FALSE(folders_overlap("/Work", "/work/reports"));
}

// The same files reached through a folder and its sub-folder: each once,
// with its better score and the index that gave it.
TEST_F(SearchTest, OverlappingFoldersGiveEachFileOnceWithItsBestScore) {
  const fs::path top = dir_.path() / "top";
  const fs::path sub = top / "sub";
  // The number of times "needle" occurs and the length of the text vary from file to file, and
  // some files lack the word, so that the scores spread and depend on which files share the index.
  add(top / "t1.txt", "needle hay hay");
  add(top / "t2.txt", "needle needle hay hay hay hay hay hay");
  add(top / "t3.txt", "hay hay hay");
  add(sub / "s1.txt", "needle hay");
  add(sub / "s2.txt", "needle needle needle hay hay hay hay hay hay hay hay hay hay hay");
  add(sub / "s3.txt", "hay");
  const IndexInfo outer = index_of("outer", top);
  const IndexInfo inner = index_of("inner", sub);

  // Each alone.
  std::map<std::string, std::pair<float, std::string>> best;
  uint64_t separate_total = 0;
  for (const IndexInfo& info : {outer, inner}) {
    const SearchOutcome alone = ok({info}, "needle");
    separate_total += alone.total;
    for (const SearchHit& hit : alone.hits) {
      auto [slot, fresh] = best.try_emplace(hit.path, hit.score, hit.index_id);
      if (!fresh && hit.score > slot->second.first) slot->second = {hit.score, hit.index_id};
    }
  }
  // outer finds t1, t2, s1 and s2, inner finds s1 and s2 again: 6 matches for 4 different files.
  EXPECT_EQ(separate_total, 6u);
  ASSERT_EQ(best.size(), 4u);

  // Both orders of selection must give the same result, since the order may decide between equal
  // scores but not between different ones.
  for (const auto& order : {std::vector<IndexInfo>{outer, inner}, std::vector<IndexInfo>{inner, outer}}) {
    const SearchOutcome both = ok(order, "needle");
    EXPECT_EQ(both.total, 4u);
    ASSERT_EQ(both.hits.size(), 4u);
    for (size_t i = 0; i < both.hits.size(); ++i) {
      const SearchHit& hit = both.hits[i];
      // Checked first because best[...] would insert an empty entry for an unknown path and hide
      // the real mistake behind a score of 0.
      ASSERT_EQ(best.count(hit.path), 1u) << hit.path;
      EXPECT_EQ(hit.score, best[hit.path].first) << hit.path;
      EXPECT_EQ(hit.index_id, best[hit.path].second) << hit.path;
      if (i > 0) {
        EXPECT_GE(both.hits[i - 1].score, hit.score);
      }
    }
  }
  // The scores of the sub-folder's files differ between the two indexes,
  // so the test above picks between two different scores.
  const SearchOutcome inner_only = ok({inner}, "needle");
  const SearchOutcome outer_only = ok({outer}, "needle");
  for (const SearchHit& a : inner_only.hits) {
    for (const SearchHit& b : outer_only.hits) {
      if (a.path == b.path) {
        EXPECT_NE(a.score, b.score);
      }
    }
  }
}

// Two indexes of the same folder hold the same documents and give the same score, so the order of
// selection is all that is left to decide which index a hit names.
TEST_F(SearchTest, EqualScoresFromTheIndexSelectedFirst) {
  const fs::path folder = dir_.path() / "docs";
  add(folder / "a.txt", "same words");
  const IndexInfo first = index_of("first", folder);
  const IndexInfo second = index_of("second", folder);
  EXPECT_EQ(ok({first, second}, "same").hits.at(0).index_id, "first");
  EXPECT_EQ(ok({second, first}, "same").hits.at(0).index_id, "second");
  EXPECT_EQ(ok({first, second}, "same").hits.size(), 1u);
  EXPECT_EQ(ok({first, second}, "same").total, 1u);
}

// Needs a file system that tells A.txt from a.txt; elsewhere the second write would replace the
// first. The two indexes give 4 matches, which must come down to 2 files and not to 1.
TEST_F(SearchTest, NamesDifferingOnlyInCaseAreBothFoundThroughOverlappingFolders) {
  const fs::path folder = dir_.path() / "docs";
  add(folder / "A.txt", "shared word");
  add(folder / "a.txt", "shared word");
  const IndexInfo one = index_of("one", folder);
  const IndexInfo two = index_of("two", folder);
  const SearchOutcome outcome = ok({one, two}, "shared");
  EXPECT_EQ(outcome.total, 2u);
  EXPECT_EQ(names(outcome), (std::set<std::string>{"A.txt", "a.txt"}));
}

// Names that differ only in bytes that are not UTF-8 look alike once shown
// (U+FFFD), yet each is a file of its own: found by its own words, counted
// once per file, not once per shown name, where folders overlap, and its
// hit reaches that file by its bytes.
TEST_F(SearchTest, NamesDifferingOnlyInBytesThatAreNotUtf8AreEachFound) {
  const fs::path folder = dir_.path() / "docs";
  const std::vector<std::pair<std::string, std::string>> named = {
      {"caf\xe9.txt", "alpha"},             // Latin-1 é
      {"caf\xe8.txt", "bravo"},             // Latin-1 è
      {"\xd6\xd0\xce\xc4.txt", "charlie"},  // GBK 中文
      {"\xb2\xe2\xca\xd4.txt", "delta"},    // GBK 测试
  };
  for (const auto& [name, word] : named) add(folder / name, "shared " + word);
  const IndexInfo one = index_of("one", folder);
  const IndexInfo two = index_of("two", folder);
  for (const std::vector<IndexInfo>& indexes : {std::vector<IndexInfo>{one}, std::vector<IndexInfo>{one, two}}) {
    SCOPED_TRACE(indexes.size());
    // Shown as text, the two "caf" names become the same string, and so do the two GBK names, four
    // U+FFFD each. Counting by shown name over both indexes would give 2 here instead of 4.
    EXPECT_EQ(ok(indexes, "shared").total, named.size());
    for (const auto& [name, word] : named) {
      const SearchOutcome found = ok(indexes, word);
      EXPECT_EQ(found.total, 1u) << word;
      ASSERT_EQ(found.hits.size(), 1u) << word;
      EXPECT_EQ(found.hits[0].path_bytes, (folder / name).string()) << word;
      EXPECT_NE(found.hits[0].path.find("\uFFFD"), std::string::npos) << word;
    }
  }
  // A UTF-8 name's bytes are its text.
  add(folder / "caf\u00e9 \uFFFD.txt", "echo");
  add(folder / "plain.txt", "foxtrot");
  // A new index is needed: one and two were built before these files were added.
  const IndexInfo three = index_of("three", folder);
  for (const std::string word : {"echo", "foxtrot"}) {
    const SearchOutcome found = ok({three}, word);
    ASSERT_EQ(found.hits.size(), 1u) << word;
    EXPECT_EQ(found.hits[0].path_bytes, found.hits[0].path) << word;
  }
}

TEST_F(SearchTest, OldIndexWithoutPathHashesTurnsDeduplicationOff) {
  const std::vector<TestDoc> docs = {{.path = "/d/a.txt", .content = "word"}, {.path = "/d/b.txt", .content = "word"}};
  const IndexInfo current = write_index("/d", dir_.path() / "new", "new", indexer::build_schema(), docs);
  const IndexInfo old = write_index("/d", dir_.path() / "old", "old", testing_util::schema_without_path_hash(), docs);
  EXPECT_EQ(ok({current, current}, "word").total, 2u);  // the same folder twice
  LogCapture log;
  const SearchOutcome mixed = ok({current, old}, "word");
  // One index without the column turns de-duplication off for the whole search: 2 matches from
  // each index give 4, although they are the same two files. The same folder twice with hashes
  // gave 2 above.
  EXPECT_EQ(mixed.total, 4u);
  EXPECT_EQ(mixed.hits.size(), 4u);
  EXPECT_EQ(warnings(log),
            std::vector<std::string>{"索引缺少 path_hash FAST 列（旧格式？），本次跨索引去重被跳过，请重建索引"});

  // One of two overlapping indexes fails: no de-duplication, no warning
  // about it, the other's count.
  IndexInfo gone = current;
  gone.id = "gone";
  gone.index_path = (dir_.path() / "nowhere").string();
  // A new capture, so that the warning about the missing column logged above is not counted
  // against the search below.
  LogCapture log2;
  const SearchOutcome partial = ok({gone, old}, "word");
  EXPECT_EQ(partial.total, 2u);
  EXPECT_EQ(partial.failures.size(), 1u);
  // Other warnings are allowed, such as the one for the index that fails to open; just those that
  // mention path_hash are ruled out.
  for (const std::string& w : warnings(log2)) EXPECT_EQ(w.find("path_hash"), std::string::npos) << w;
}

TEST_F(SearchTest, PagingWithoutDeduplication) {
  const fs::path a = dir_.path() / "a";
  const fs::path b = dir_.path() / "b";
  for (int i = 0; i < 6; ++i) {
    add(a / ("a" + std::to_string(i) + ".txt"), "tie");
    add(b / ("b" + std::to_string(i) + ".txt"), "tie");
  }
  const IndexInfo ia = index_of("a", a);
  const IndexInfo ib = index_of("b", b);
  // b is selected before a, so that order of selection and alphabetical order give different
  // results and cannot be confused.
  const SearchOutcome all = ok({ib, ia}, "tie");
  ASSERT_EQ(all.hits.size(), 12u);
  // Equal scores: the index selected first, then its own rank order.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(all.hits[i].index_id, i < 6 ? "b" : "a") << i;
  const SearchOutcome b_alone = ok({ib}, "tie");
  const SearchOutcome a_alone = ok({ia}, "tie");
  for (size_t i = 0; i < 6; ++i) {
    // Whole hits are compared: merging must leave each index's own order of equal scores, and the
    // contents of its hits, as they were.
    EXPECT_EQ(all.hits[i], b_alone.hits[i]);
    EXPECT_EQ(all.hits[6 + i], a_alone.hits[i]);
  }
  // Beyond the end and empty pages keep the total.
  const SearchOutcome beyond = ok({ib, ia}, "tie", {}, false, 12, 10);
  EXPECT_TRUE(beyond.hits.empty());
  EXPECT_EQ(beyond.total, 12u);
  const SearchOutcome no_page = ok({ib, ia}, "tie", {}, false, 0, 0);
  EXPECT_TRUE(no_page.hits.empty());
  EXPECT_EQ(no_page.total, 12u);
  // An offset near the largest count: the limit saturates, nothing breaks.
  const SearchOutcome far = ok({ib, ia}, "tie", {}, false, UINT64_MAX - 3, 200);
  EXPECT_TRUE(far.hits.empty());
  EXPECT_EQ(far.total, 12u);
  EXPECT_EQ(ok({ib}, "tie", {}, false, UINT64_MAX - 3, 200).total, 6u);
}

// "Load more" asks for the next page with a larger limit; with many equal
// scores and files counted once, the pages must still join up exactly.
TEST_F(SearchTest, PagesOfEqualScoresJoinUpAcrossCalls) {
  const fs::path top = dir_.path() / "top";
  for (int i = 0; i < 40; ++i) add(top / "sub" / ("s" + std::to_string(i) + ".txt"), "tie");
  for (int i = 0; i < 25; ++i) add(top / ("t" + std::to_string(i) + ".txt"), "tie");
  // outer covers all 65 files and inner 40 of them, so 105 matches have to come down to 65, all
  // with the same text and many with equal scores.
  const IndexInfo outer = index_of("outer", top);
  const IndexInfo inner = index_of("inner", top / "sub");
  const std::vector<IndexInfo> selection = {inner, outer};
  const SearchOutcome whole = ok(selection, "tie", {}, false, 0, 1000);
  ASSERT_EQ(whole.hits.size(), 65u);
  EXPECT_EQ(whole.total, 65u);
  // Repeated because an order that changes from call to call could agree with the whole list once
  // by chance.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> paged;
    // Ten calls, offsets 0 to 63: nine full pages of 7 make 63 hits, and the last brings the
    // remaining 2. The lists are compared in order, so a file repeated or skipped between pages
    // fails.
    for (uint64_t offset = 0; offset < 70; offset += 7) {
      for (const SearchHit& hit : ok(selection, "tie", {}, false, offset, 7).hits) paged.push_back(hit.path);
    }
    std::vector<std::string> expected;
    for (const SearchHit& hit : whole.hits) expected.push_back(hit.path);
    EXPECT_EQ(paged, expected);
  }
}

TEST_F(SearchTest, DocumentsWithoutASizeOrThatCannotBeRead) {
  // With no size given, write_index() leaves the field out of the document; the match must still
  // come back as a hit, with a size of 0.
  const IndexInfo info = write_index("/d", dir_.path() / "index", "one", indexer::build_schema(),
                                     {{.path = "/d/a.txt", .content = "word here", .file_size = std::nullopt}});
  const SearchOutcome outcome = ok({info}, "word");
  ASSERT_EQ(outcome.hits.size(), 1u);
  EXPECT_EQ(outcome.hits[0].file_size, 0u);
  EXPECT_EQ(outcome.hits[0].snippet, "");

  // The document store damaged after the index was opened: the fetch
  // fails, the hit is left out, and the index is named as damaged with the
  // engine's text; the match still counts.
  const IndexInfo big = write_index("/d", dir_.path() / "big", "big", indexer::build_schema(),
                                    {{.path = "/d/b.txt", .content = std::string(200'000, 'x') + " word"}});
  // Opened before the file is damaged, so that opening succeeds and the trouble first appears when
  // the search fetches the document.
  ASSERT_TRUE(cache_.get_or_open(big).ok());
  for (const auto& entry : fs::directory_iterator(big.index_path)) {
    if (entry.path().extension() != ".store") continue;
    // Opening with in and out does not truncate, so bytes 16 to 271 are overwritten in place and
    // the rest of the file stays.
    std::fstream store(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    store.seekp(16);
    const std::string garbage(256, '\xff');
    store.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const SearchOutcome damaged = ok({big}, "word");
  EXPECT_TRUE(damaged.hits.empty());
  EXPECT_EQ(damaged.total, 1u);
  // The match that could not be read is still passed over: the next page starts at 1, so a caller
  // that goes on from next_offset does not meet it again.
  EXPECT_EQ(damaged.next_offset, 1u);
  // failures names indexes that gave no answer; this one did answer, so it belongs in damaged
  // instead.
  EXPECT_TRUE(damaged.failures.empty());
  ASSERT_EQ(damaged.damaged.size(), 1u);
  EXPECT_EQ(damaged.damaged[0].index_id, "big");
  EXPECT_FALSE(damaged.damaged[0].message.empty());
}

}  // namespace
}  // namespace nimbat::searcher
