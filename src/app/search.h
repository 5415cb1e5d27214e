// Searching from the main window: the filter choices and what they become,
// the checks a typed query must pass, the search history, the request a
// search or load-more worker gets and the page it sends back, the workers'
// bodies, and the hand-over of a selected hit to the detail worker.
//
// The App side (start_search, load_more, select_result, taking the pages)
// lives in search_actions.cc; everything here is plain data and functions
// that the tests drive directly.
//
// Includes the search service, the match-context extractor and the
// registry. The helpers are pure and may run on any thread; the worker
// bodies run on their own threads and touch nothing of App.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/channel.h"
#include "src/extractor/match_context.h"
#include "src/indexer/index_manager.h"
#include "src/main/toolkit.h"
#include "src/searcher/reader_cache.h"
#include "src/searcher/search.h"

namespace nimbat {

// The file-size filter choice.
enum class SizeRange : uint8_t { kAny = 0, kUnder1Mb = 1, kFrom1To10Mb = 2, kFrom10To100Mb = 3, kOver100Mb = 4 };
// The modification-time filter choice.
enum class ModifiedRange : uint8_t { kAny = 0, kToday = 1, kLast7Days = 2, kLast30Days = 3, kLastYear = 4 };

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a search or load-more worker needs besides its channel.
struct SearchRequest {
  std::vector<IndexInfo> indexes;
  // Trimmed.
  std::string query_text;
  SearchFilters filters;
  bool filename_only = false;
  uint64_t offset = 0;
  uint64_t page_size = 200;
  SharedReaderCache reader_cache;
  CancelFlag cancel;
};

// What a search or load-more worker sends back: one page, or the reason
// there is none.
struct SearchPage {
  std::vector<SearchHit> hits;
  uint64_t total = 0;
  uint64_t elapsed_ms = 0;
  // The service's failure (a query that does not parse, an index that
  // cannot be opened); the page is then empty.
  std::optional<SearchError> error;
  // Indexes left out while others answered.
  std::vector<IndexFailure> failures;
  // Indexes whose files could not all be read: the page holds what they
  // could give.
  std::vector<IndexFailure> damaged;
  // Where the next page starts in the ranking (see SearchOutcome).
  uint64_t next_offset = 0;
};

namespace app {

inline constexpr size_t kMaxHistory = 20;

enum class QueryCheck {
  kAccepted,
  kEmpty,            // nothing after trimming: ignored silently
  kOnlyPunctuation,  // only ASCII punctuation and blanks
  kTooShort,         // fewer than 2 characters
};

// `trimmed`: the query without white space at its ends.
QueryCheck check_query(std::string_view trimmed);

// Puts `query` at the front of `history`, removing an equal entry and
// keeping at most 20.
void remember_query(std::vector<std::string>& history, const std::string& query);

// The Unix time of today's local midnight, for `now`; 0 when that local
// time is skipped or repeated by a clock change or cannot be converted.
uint64_t local_midnight(time_t now);

// The filters of the applied choices at `now` (Unix seconds).
SearchFilters build_search_filters(std::string_view file_type, SizeRange size, ModifiedRange modified, time_t now);

// Whether any filter is present.
bool has_any_filter(const SearchFilters& filters);

// Copies of the registry entries of the checked ids it still holds.
std::vector<IndexInfo> checked_index_infos(const std::set<std::string>& checked,
                                           const std::map<std::string, IndexInfo>& registry);
// The same for `ids`, in their order.
std::vector<IndexInfo> registered_index_infos(const std::vector<std::string>& ids,
                                              const std::map<std::string, IndexInfo>& registry);

// What a new search cleared, kept until its page arrives: put back when the
// query turns out not to parse, so that a typing slip costs neither the
// list on screen nor a place in the history.
struct ReplacedList {
  std::vector<SearchHit> results;
  std::optional<uint64_t> selected;
  uint64_t load_more_total = 0;
  uint64_t next_offset = 0;
  SearchFilters applied_filters;
  bool search_filename_only = false;
  std::string results_query;
  // The history as it was before the query entered it.
  std::vector<std::string> search_history;
};

// The user's words for why the parser refused a query, in the language in
// force: what to look at, not the parser's own text. The part of the query
// it quotes is cut by quoted_query_text.
std::string query_error_text(const quillon::QueryParserError& error);

// The most characters of a query a refusal quotes.
inline constexpr size_t kMaxQuotedQueryChars = 60;

// `text` as a refusal quotes it: whole when it has at most
// kMaxQuotedQueryChars characters, else its first kMaxQuotedQueryChars
// followed by "…". A pasted page of text would otherwise make a toast
// taller than the window. Characters are Unicode scalar values, so the cut
// never falls inside one; a byte that is no UTF-8 counts as one.
std::string quoted_query_text(std::string_view text);

// Runs the search service on `request` and sends the page; then asks for a
// repaint. A send nobody takes any more is dropped.
void search_worker(SearchRequest request, quillon::Sender<SearchPage> tx, std::function<void()> repaint);
void load_more_worker(SearchRequest request, quillon::Sender<SearchPage> tx, std::function<void()> repaint);

// One selected hit for the detail worker.
struct DetailTask {
  quillon::Sender<extractor::DetailResult> tx;
  IndexInfo index;
  std::string path;
  std::string path_bytes;
  std::string filename;
  std::string file_type;
  std::string query;
  SharedReaderCache reader_cache;
  std::function<void()> repaint;
};

// The selections waiting for the detail worker. Holding Up or Down selects
// many hits in a row; each extraction reads a whole document, so only the
// newest selection waits: a new one replaces the waiting one (whose channel
// then closes unread), and one worker at most runs, taking the newest
// selection each time it is done with one. Shared by the UI thread and the
// worker; each call holds the mutex for a few moves.
class DetailQueue {
 public:
  // Queues `task` in place of any waiting one. True when no worker runs:
  // the caller starts one, which then counts as running.
  bool post(DetailTask task);
  // The worker's next task; nothing ends the worker (it no longer counts as
  // running).
  std::optional<DetailTask> take();
  // Whether a newer selection waits (the running one is stale).
  bool superseded() const;
  // A worker that ended by an exception: it no longer runs, and the waiting
  // selection is dropped with it so that its channel closes and the pane
  // says the worker failed.
  void abandon();

 private:
  mutable std::mutex mutex_;
  std::optional<DetailTask> waiting_;
  bool running_ = false;
};

// The detail worker's body: takes selections from `queue` until none
// waits. For each, opens the hit's index through the reader cache and
// extracts the match context, unless a newer selection already waits.
void detail_worker(const std::shared_ptr<DetailQueue>& queue);

}  // namespace app
}  // namespace nimbat
