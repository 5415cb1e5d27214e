// The search service: one query over the indexes the user selected, with
// the filters, files reached through overlapping folders counted once,
// ranked, cut to one page, each hit with its stored fields and a snippet.
//
//   auto outcome = searcher::search(indexes, query, filters, name_only, offset, page_size, *cache, *cancel);
//   if (!outcome.ok()) show_error(outcome.error());   // never an empty page
//   else show(outcome->hits, outcome->total), warn_about(outcome->failures), rebuild(outcome->damaged);
//
// Each index is searched on its current snapshot from the ReaderCache with
// the query as the query parser reads it (words must all match, "OR"
// between words lets either match, regular expressions refused), over
// `content` and `filename` (only `filename` in name-only mode), each filter
// a required clause with inclusive bounds. One index is searched on the
// calling thread, several on one thread each. When two selected folders
// overlap, a file is identified by its path hash: it appears once, with
// its best score (the index selected first among equals), and the total
// counts distinct files.
//
// The ranking is one strict order: higher score first (a score that is not
// a number last), then the index's place in the selection, then the
// document's place in its index. Every page is cut from that order, so
// asking for the next page ("load more") never repeats or skips a hit.
//
// Failures are never an empty page: a query that does not parse, and an
// index that cannot be opened or searched when it is the only one (or when
// every selected index fails), fail the search with their text; an index
// that fails while others answer is left out and named in `failures`. Only
// an empty query and a search cancelled by a newer one give an empty
// outcome.
//
// Damaged index files never fail a search. Where an index's files cannot be
// read (an I/O or data error, or a broken invariant raised while reading
// them) the search answers with everything it could read and names the
// index in `damaged`: a segment whose postings, counts or columns cannot be
// read gives none of its matches (its hits and its count are missing), a
// hit whose stored document cannot be read is left out of its page (the
// total still counts it: it matches, it cannot be shown), and an index that
// cannot be opened or queried at all gives nothing. A file whose path hash
// cannot be read is shown as it is, and an index whose path hashes cannot be
// gathered adds its own count to the total (a file may then count twice,
// none is missed). Every other index answers as it would alone. Pages are
// cut from the ranking as if every hit could be read: `next_offset` is where
// the next page starts.
//
// Includes the engine's searcher and queries, the registry entry and the
// reader cache. Runs on the calling thread (a search worker), never the UI
// thread. Log records have the target nimbat_search::searcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/result.h"
#include "engine/index/doc_address.h"
#include "engine/query-parser/query_parser.h"
#include "engine/query/weight.h"
#include "engine/searcher/searcher.h"
#include "src/indexer/index_manager.h"
#include "src/searcher/reader_cache.h"

namespace nimbat {

// The filters of one search; each present one is a required clause with
// inclusive bounds.
struct SearchFilters {
  std::optional<uint64_t> min_size = {};  // bytes
  std::optional<uint64_t> max_size = {};
  std::optional<uint64_t> modified_after = {};  // Unix seconds
  std::optional<uint64_t> modified_before = {};
  // A file-type name as stored ("pdf", "code", ...), compared exactly.
  std::optional<std::string> file_type = {};

  bool operator==(const SearchFilters&) const = default;
};

struct SearchHit {
  std::string index_id;
  // The path as text (bytes that are not UTF-8 shown as U+FFFD).
  std::string path;
  // The file's path as its bytes: what reaches the file. The same as `path`
  // when the path is UTF-8 (and for indexes that kept no more).
  std::string path_bytes;
  std::string filename;
  std::string file_type;
  // Plain text of about 160 bytes, "…" where cut; may be empty.
  std::string snippet;
  uint64_t file_size = 0;
  float score = 0;

  bool operator==(const SearchHit&) const = default;
};

// An index left out of a search that other indexes answered, or one whose
// files were found damaged.
struct IndexFailure {
  std::string index_id;
  std::string index_name;
  std::string message;

  bool operator==(const IndexFailure&) const = default;
};

// Why a search failed. A query text that does not parse is told apart, so
// that the main window can say so in its own language; every other failure
// (an index that cannot be opened, a query the engine refuses to run) is
// only its text.
struct SearchError {
  // "解析查询失败: {}" with the parser's text for a query that does not
  // parse; else the failure's display text. Written to the log as it is.
  std::string message;
  // The parser's refusal, when that is the failure.
  std::optional<quillon::QueryParserError> query_error = {};

  bool operator==(const SearchError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SearchError& error) { return out << error.message; }

struct SearchOutcome {
  // One page, best first.
  std::vector<SearchHit> hits;
  // All matches of the indexes that answered (distinct files when the
  // selected folders overlap).
  uint64_t total = 0;
  std::vector<IndexFailure> failures;
  // Indexes whose files could not all be read, each once with the first
  // damage met, in the order of the selection. The matches they could not
  // give are missing from the page and the total; the hits whose documents
  // could not be read are missing from the page only.
  std::vector<IndexFailure> damaged;
  // The offset of the next page: this page's offset plus its hits and the
  // hits left out because their documents could not be read.
  uint64_t next_offset = 0;
};

namespace searcher {

// The answer of one index.
struct PerIndexHits {
  std::string index_id;
  // Best first, at most `limit`.
  std::vector<std::pair<quillon::Score, quillon::DocAddress>> top_docs;
  // The snapshot the addresses belong to.
  std::shared_ptr<const quillon::Searcher> searcher;
  // Every live document matching the filtered query.
  uint64_t count = 0;
  // The first damage met: the segments whose postings could not be read
  // are missing from `top_docs` and `count`.
  std::optional<std::string> damage = {};
};

// Why one index gave no answer.
struct IndexSearchError {
  // The engine's display text, or "解析查询失败: {}" for a query that does
  // not parse.
  std::string message;
  // The index's files could not be read: rebuilding it mends that.
  bool damaged = false;

  bool operator==(const IndexSearchError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const IndexSearchError& error) { return out << error.message; }

// One search as the main window asks for it. `cancel` is set when a newer
// search replaces this one; the caller keeps `cache` and `cancel` alive for
// the call. A query that does not parse fails before any index is searched
// (every index of the application has the same schema and analysers, so the
// first one that opens decides).
quillon::Result<SearchOutcome, SearchError> search(const std::vector<IndexInfo>& indexes, std::string_view query,
                                                  const SearchFilters& filters, bool name_only, uint64_t offset,
                                                  uint64_t page_size, ReaderCache& cache,
                                                  const std::atomic<bool>& cancel);

// The best `limit` (at least 1) documents of one index and the number of
// all its matches. A cancelled search still opens the index, then answers
// nothing. A segment whose files turn out damaged is passed over and named
// in the answer's `damage`.
quillon::Result<PerIndexHits, IndexSearchError> search_one_index(ReaderCache& cache, const IndexInfo& info,
                                                                 std::string_view query, uint64_t limit,
                                                                 const SearchFilters& filters, bool name_only,
                                                                 const std::atomic<bool>& cancel);

// The path hashes of every match of one index (0 for a document without
// one); empty when cancelled, before or during the walk.
quillon::Result<std::unordered_set<uint64_t>, IndexSearchError> collect_path_hashes(ReaderCache& cache,
                                                                                    const IndexInfo& info,
                                                                                    std::string_view query,
                                                                                    const SearchFilters& filters,
                                                                                    bool name_only,
                                                                                    const std::atomic<bool>& cancel);

// The parser of one index as every search sets it up: its schema and
// analysers, default fields [content, filename] or [filename], words
// required by default, regular expressions refused.
quillon::QueryParser query_parser_for(const quillon::Index& index, bool name_only);

// The parsed query with each present filter as a further required clause;
// the parsed query itself when no filter is present.
std::unique_ptr<quillon::Query> build_filtered_query(std::unique_ptr<quillon::Query> parsed,
                                                     const SearchFilters& filters, quillon::Field file_type,
                                                     quillon::Field file_size, quillon::Field modified_ts);

// "解析查询失败: {}" with the parser's text.
std::string wrap_query_error(const quillon::QueryParserError& error);

// Whether two folders of the selection overlap: equal, or one inside the
// other. Paths are compared as they are written, component by component
// ("/" separates; case counts, as for the path hash).
bool folders_overlap(std::string_view a, std::string_view b);

}  // namespace searcher
}  // namespace nimbat
