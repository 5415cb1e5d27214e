/*
 * Prepares searches from the user's input and runs the background work that answers them. Typed
 * text is checked, filter choices become bounds, and a parser's refusal becomes a readable
 * message. A search worker makes one timed service call, sends one page through its channel and
 * then asks for a repaint. The detail worker instead loops over a queue with a single waiting
 * slot. That slot and the running flag share one mutex, which lets post, take and abandon agree on
 * whether a worker must be started.
 */
#include "src/app/search.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "engine/common/utf8.h"
#include "src/app/search_texts.h"
#include "src/app/texts.h"
#include "src/main/logging.h"

namespace nimbat::app {

// Punctuation is judged before length: "?" is kOnlyPunctuation, "a" is kTooShort and "a?" is
// accepted.
QueryCheck check_query(std::string_view trimmed) {
  if (trimmed.empty()) return QueryCheck::kEmpty;
  bool only_punctuation = true;
  size_t characters = 0;
  for (size_t i = 0; i < trimmed.size();) {
    uint32_t cp = 0;
    size_t n = quillon::decode_utf8(trimmed, i, &cp);
    if (n == 0) {
      // A byte that is no UTF-8 counts as one character of its own.
      n = 1;
      // The replacement character is neither punctuation nor blank here, so a bad byte counts as
      // content.
      cp = 0xFFFD;
    }
    i += n;
    ++characters;
    // The four ASCII punctuation ranges around digits and letters. Punctuation outside ASCII, such
    // as a full-width question mark, counts as content.
    const bool punctuation = (cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
                             (cp >= 123 && cp <= 126);
    // The vertical tab is no blank here.
    const bool blank = cp == 9 || cp == 10 || cp == 12 || cp == 13 || cp == 32;
    if (!punctuation && !blank) only_punctuation = false;
  }
  if (only_punctuation) return QueryCheck::kOnlyPunctuation;
  if (characters < 2) return QueryCheck::kTooShort;
  return QueryCheck::kAccepted;
}

// Remembering "a" in {b, a} gives {a, b}. `query` must not refer to an element of `history`,
// because the erase would shift the strings under it.
void remember_query(std::vector<std::string>& history, const std::string& query) {
  const auto same = std::find(history.begin(), history.end(), query);
  if (same != history.end()) history.erase(same);
  history.insert(history.begin(), query);
  if (history.size() > kMaxHistory) history.resize(kMaxHistory);
}

uint64_t local_midnight(time_t now) {
  struct tm today {};
  if (::localtime_r(&now, &today) == nullptr) return 0;
  // 00:00:00 of today, tried as standard and as daylight-saving time: the
  // conversions that lead back to that very local time are its instants.
  std::optional<time_t> found;
  bool ambiguous = false;
  // With the wrong flag mktime usually lands on another hour, which the check below rejects. When
  // clocks go back from 01:00 to 00:00, both tries pass an hour apart and midnight is ambiguous;
  // when midnight is skipped, neither passes.
  for (int dst : {0, 1}) {
    // A fresh copy for each try, because mktime rewrites its argument.
    struct tm midnight = today;
    midnight.tm_hour = 0;
    midnight.tm_min = 0;
    midnight.tm_sec = 0;
    midnight.tm_isdst = dst;
    const time_t t = ::mktime(&midnight);
    // The failure value of mktime. As a real instant it would lie before 1970, which gives 0 at
    // the end anyway.
    if (t == static_cast<time_t>(-1)) continue;
    struct tm back {};
    if (::localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year != today.tm_year || back.tm_mon != today.tm_mon || back.tm_mday != today.tm_mday ||
        back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0) {
      continue;
    }
    // Two tries that agree on one instant are no ambiguity.
    if (found && *found != t) ambiguous = true;
    found = t;
  }
  if (!found || ambiguous || *found < 0) return 0;
  return static_cast<uint64_t>(*found);
}

SearchFilters build_search_filters(std::string_view file_type, SizeRange size, ModifiedRange modified, time_t now) {
  constexpr uint64_t kMb = 1048576;
  SearchFilters filters;
  // "全部" (all) is the choice that sets no type filter; other values pass through unchanged.
  if (file_type != "全部") filters.file_type = std::string(file_type);
  // Neighbouring ranges share their boundary: 1048576 is the maximum of the first and the minimum
  // of the second.
  switch (size) {
    case SizeRange::kAny:
      break;
    case SizeRange::kUnder1Mb:
      filters.max_size = kMb;
      break;
    case SizeRange::kFrom1To10Mb:
      filters.min_size = kMb;
      filters.max_size = 10 * kMb;
      break;
    case SizeRange::kFrom10To100Mb:
      filters.min_size = 10 * kMb;
      filters.max_size = 100 * kMb;
      break;
    case SizeRange::kOver100Mb:
      filters.min_size = 100 * kMb;
      break;
  }
  // A negative clock would wrap to a huge unsigned value, so it counts as 0.
  const uint64_t seconds = now < 0 ? 0 : static_cast<uint64_t>(now);
  // Stops at 0 instead of wrapping: at second 1000, a span of 604800 gives 0.
  auto before = [&](uint64_t span) { return seconds < span ? 0 : seconds - span; };
  // Today starts at the calendar's midnight, while the other choices count whole days of 86400
  // seconds back from now, so 7 days are 604800.
  switch (modified) {
    case ModifiedRange::kAny:
      break;
    case ModifiedRange::kToday:
      filters.modified_after = local_midnight(now);
      break;
    case ModifiedRange::kLast7Days:
      filters.modified_after = before(604800);
      break;
    case ModifiedRange::kLast30Days:
      filters.modified_after = before(2592000);
      break;
    case ModifiedRange::kLastYear:
      filters.modified_after = before(31536000);
      break;
  }
  return filters;
}

bool has_any_filter(const SearchFilters& filters) {
  return filters.min_size || filters.max_size || filters.modified_after || filters.modified_before ||
         filters.file_type;
}

std::vector<IndexInfo> checked_index_infos(const std::set<std::string>& checked,
                                           const std::map<std::string, IndexInfo>& registry) {
  // The set hands over its ids sorted, so the result is in id order.
  return registered_index_infos(std::vector<std::string>(checked.begin(), checked.end()), registry);
}

std::vector<IndexInfo> registered_index_infos(const std::vector<std::string>& ids,
                                              const std::map<std::string, IndexInfo>& registry) {
  std::vector<IndexInfo> out;
  for (const std::string& id : ids) {
    const auto entry = registry.find(id);
    // An id the registry lacks is skipped, so the result may be shorter than `ids` or empty.
    if (entry != registry.end()) out.push_back(entry->second);
  }
  return out;
}

std::string quoted_query_text(std::string_view text) {
  size_t end = 0;
  for (size_t characters = 0; end < text.size(); ++characters) {
    // Reached only while text remains, so exactly 60 characters come back whole and a 61st causes
    // the cut. `end` then stands on a character boundary.
    if (characters == kMaxQuotedQueryChars) return std::string(text.substr(0, end)) + "…";
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(text, end, &cp);
    end += n == 0 ? 1 : n;
  }
  return std::string(text);
}

std::string query_error_text(const quillon::QueryParserError& error) {
  using Kind = quillon::QueryParserError::Kind;
  // A field name or a phrase a refusal names is the query's own text, as
  // long as the user made it.
  const auto quoted = [&] { return quoted_query_text(error.text()); };
  // Only kinds whose message names a part of the query call quoted().
  switch (error.kind()) {
    case Kind::kSyntaxError:
      return format_text(text::kQuerySyntax, quoted());
    case Kind::kUnsupportedQuery:
      return std::string(text::kQueryUnsupported.get());
    case Kind::kFieldDoesNotExist:
      return format_text(text::kQueryNoSuchField, quoted());
    case Kind::kExpectedInt:
    case Kind::kExpectedFloat:
      return std::string(text::kQueryExpectedNumber.get());
    case Kind::kExpectedBool:
      return std::string(text::kQueryExpectedBool.get());
    case Kind::kExpectedBase64:
      return std::string(text::kQueryExpectedBase64.get());
    case Kind::kOnlyExcludingTerms:
      return std::string(text::kQueryOnlyExcluding.get());
    case Kind::kNoDefaultFieldDeclared:
      return std::string(text::kQueryNoField.get());
    case Kind::kFieldNotIndexed:
      return format_text(text::kQueryFieldNotSearchable, quoted());
    case Kind::kFieldDoesNotHavePositionsIndexed:
      return format_text(text::kQueryFieldWithoutPhrases, quoted());
    case Kind::kPhraseNeedsTwoTerms:
      return format_text(text::kQueryPhraseTooShort, quoted());
    case Kind::kTokenizerNotFound:
      // The name comes from the error's second text and is not shortened.
      return format_text(text::kQueryNoAnalyser, error.second_text());
    case Kind::kRangeMustNotHavePhrase:
      return std::string(text::kQueryRangeWithPhrase.get());
    case Kind::kDateFormatError:
      return std::string(text::kQueryBadDate.get());
    case Kind::kFacetFormatError:
      return format_text(text::kQueryBadFacet, quoted());
    case Kind::kIpFormatError:
      return std::string(text::kQueryBadIp.get());
  }
  // A kind without a case above falls back to the parser's own wording.
  return error.to_string();
}

namespace {

// Shared by both search workers; the request's offset and page size decide which page is fetched.
void run_search(SearchRequest request, const quillon::Sender<SearchPage>& tx, const std::function<void()>& repaint) {
  // A steady clock keeps the measured time right when the system clock is changed.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = searcher::search(request.indexes, request.query_text, request.filters, request.filename_only,
                                  request.offset, request.page_size, *request.reader_cache, *request.cancel);
  SearchPage page;
  if (outcome.ok()) {
    page.hits = std::move(outcome->hits);
    page.total = outcome->total;
    page.failures = std::move(outcome->failures);
    page.damaged = std::move(outcome->damaged);
    page.next_offset = outcome->next_offset;
  } else {
    // The page keeps its empty defaults here, apart from the error and the elapsed time.
    page.error = std::move(outcome.error());
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  page.elapsed_ms = static_cast<uint64_t>(std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
  // The page goes first, so the frame that the repaint brings can find it.
  tx.send(std::move(page));
  if (repaint) repaint();
}

}  // namespace

void search_worker(SearchRequest request, quillon::Sender<SearchPage> tx, std::function<void()> repaint) {
  run_search(std::move(request), tx, repaint);
}

void load_more_worker(SearchRequest request, quillon::Sender<SearchPage> tx, std::function<void()> repaint) {
  run_search(std::move(request), tx, repaint);
}

// ---- the detail worker ----

bool DetailQueue::post(DetailTask task) {
  // If A is running and B then C are posted, C replaces B and both posts return false; the worker
  // takes C next.
  std::lock_guard lock(mutex_);
  waiting_ = std::move(task);
  if (running_) return false;
  // Set here and not by the new thread, so two quick posts cannot both start a worker. A caller
  // that gets true must start one, or later posts will wait for a worker that does not exist.
  running_ = true;
  return true;
}

std::optional<DetailTask> DetailQueue::take() {
  std::lock_guard lock(mutex_);
  if (!waiting_) {
    // Finding nothing and clearing the flag happen under one lock. A post comes either before, and
    // is taken, or after, and is told to start a worker.
    running_ = false;
    return std::nullopt;
  }
  std::optional<DetailTask> task = std::move(waiting_);
  // A moved-from optional still holds a value; without the reset, the empty task would look like a
  // waiting one.
  waiting_.reset();
  return task;
}

bool DetailQueue::superseded() const {
  std::lock_guard lock(mutex_);
  return waiting_.has_value();
}

void DetailQueue::abandon() {
  // Declared outside the locked block, so the task and its channel are destroyed after the mutex
  // is released.
  std::optional<DetailTask> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    dropped = std::move(waiting_);
    waiting_.reset();
  }
}

namespace {

void run_detail_task(DetailTask task, const DetailQueue& queue) {
  // A newer selection waits: this one's answer would be dropped anyway.
  if (queue.superseded()) return;
  auto opened = task.reader_cache->get_or_open(task.index);
  extractor::DetailResult result;
  if (!opened.ok()) {
    logging::info(logging::kTargetApp, "打开索引 {} 失败: {}", task.index.id, "打开 Quillon 索引失败");
    logging::debug(logging::kTargetApp, "打开 Quillon 索引失败: {}", opened.error().to_string());
    // A failed open still answers, with the hit's identity copied in beside the error.
    result.path = task.path;
    result.path_bytes = task.path_bytes;
    result.filename = task.filename;
    result.file_type = task.file_type;
    result.error = std::string(TextPair{"打开索引失败", "Failed to open index"}.get());
  } else if (queue.superseded()) {
    return;
  } else {
    result = extractor::extract_match_context((*opened)->index, task.path, task.path_bytes, task.filename,
                                              task.file_type, task.query);
  }
  // A finished extraction is sent even if a newer selection came in meanwhile.
  task.tx.send(std::move(result));
  if (task.repaint) task.repaint();
}

}  // namespace

void detail_worker(const std::shared_ptr<DetailQueue>& queue) {
  // Whatever escapes a task ends the worker: the queue must not go on
  // believing it runs.
  struct Guard {
    DetailQueue& queue;
    // Stays false when an exception unwinds the loop, and the destructor then abandons the queue.
    bool done = false;
    ~Guard() {
      if (!done) queue.abandon();
    }
  } guard{*queue};
  while (auto task = queue->take()) run_detail_task(std::move(*task), *queue);
  // After a normal end take() has already cleared the running flag, and a new worker may have
  // started since. Calling abandon() now would clear that worker's flag and drop its waiting task.
  guard.done = true;
}

}  // namespace nimbat::app
