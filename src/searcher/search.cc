#include "src/searcher/search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/collector/collector.h"
#include "engine/common/thread.h"
#include "engine/directory/directory.h"
#include "engine/query/boolean_query.h"
#include "engine/query/fast_field_range_query.h"
#include "engine/query/term_query.h"
#include "engine/schema/term.h"
#include "src/extractor/keywords.h"
#include "src/indexer/file_types.h"
#include "src/indexer/index_check.h"
#include "src/indexer/schema.h"
#include "src/main/logging.h"
#include "src/searcher/snippets.h"

namespace nimbat::searcher {

namespace {

using quillon::DocAddress;
using quillon::Score;
using Failure = quillon::Err<IndexSearchError>;

Failure failure(std::string text) { return Failure(IndexSearchError{std::move(text)}); }

// Whether an error met while opening or reading an index says that its
// files are damaged or unreadable: every data error, and every I/O error but
// a cancelled search, exhausted memory or a refused access (which a rebuild
// would not mend). Decoders report some damage as plain I/O errors (an
// unknown version byte, a failed decompression).
bool read_damage(const quillon::QuillonError& error) {
  if (indexer::is_damage(error)) return true;
  if (error.kind() != quillon::QuillonError::Kind::kIoError) return false;
  switch ((*error.io_error())->kind()) {
    case quillon::IoErrorKind::kInterrupted:
    case quillon::IoErrorKind::kOutOfMemory:
    case quillon::IoErrorKind::kPermissionDenied:
    case quillon::IoErrorKind::kWouldBlock:
    case quillon::IoErrorKind::kTimedOut:
      return false;
    default:
      return true;
  }
}

// An engine error of one index: damage when its files cannot be read.
Failure failure(const quillon::QuillonError& error) {
  return Failure(IndexSearchError{error.to_string(), read_damage(error)});
}

// The query of one index, parsed and filtered.
quillon::Result<std::unique_ptr<quillon::Query>, IndexSearchError> filtered_query(const quillon::Index& index,
                                                                                  std::string_view query,
                                                                                  const SearchFilters& filters,
                                                                                  bool name_only) {
  const indexer::SchemaFields fields = indexer::SchemaFields::of(indexer::build_schema());
  auto parsed = query_parser_for(index, name_only).parse_query(query);
  if (!parsed.ok()) return failure(wrap_query_error(parsed.error()));
  return build_filtered_query(std::move(parsed).value(), filters, fields.file_type, fields.file_size,
                              fields.modified_ts);
}

// The parser's refusal of `query`, by the parser of the first index that
// opens; nothing when it parses or no index opens (the search then says
// why the indexes failed).
std::optional<quillon::QueryParserError> query_refusal(const std::vector<IndexInfo>& indexes, std::string_view query,
                                                       bool name_only, ReaderCache& cache) {
  for (const IndexInfo& info : indexes) {
    auto cached = cache.get_or_open(info);
    if (!cached.ok()) continue;
    auto parsed = query_parser_for((*cached)->index, name_only).parse_query(query);
    if (parsed.ok()) return std::nullopt;
    return std::move(parsed).error();
  }
  return std::nullopt;
}

// The bytes of a document's path: decoded from its identity where the
// build stored one beside the text (a path that is not UTF-8, whose text
// cannot reach the file), else the text itself.
std::string path_bytes_of(const quillon::CompactDoc& doc, quillon::Field path) {
  std::optional<std::string_view> text;
  for (const auto& [field, value] : doc.field_values()) {
    if (field != path) continue;
    auto view = quillon::try_decode_compact_value(value);
    if (!view.ok()) continue;
    const std::optional<std::string_view> value_text = view->as_str();
    if (!value_text) continue;
    // An identity that is not the text starts with NUL, which no text does.
    if (!value_text->empty() && value_text->front() == '\0') return indexer::identity_path(*value_text);
    if (!text) text = value_text;
  }
  return std::string(text.value_or(std::string_view()));
}

// One entry of the merged hit list.
struct RankedHit {
  size_t source = 0;  // the answer's place in the answer list
  Score score = 0;
  DocAddress address;
};

// The one ranking order of a search: score (a NaN last), then the answer's
// place, then the document's place in its index.
bool ranks_before(const RankedHit& a, const RankedHit& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  if (a.source != b.source) return a.source < b.source;
  return a.address < b.address;
}

// The path hash of a document, from its segment's column opened on first
// use; 0 without a value or a column (an index from before the column). A
// column that is there but cannot be read gives nothing: such documents
// cannot be told apart, and the first damage is kept.
class PathHashes {
 public:
  explicit PathHashes(const quillon::Searcher& searcher) : searcher_(searcher) {}

  std::optional<uint64_t> of(DocAddress address) {
    auto [slot, fresh] = columns_.try_emplace(address.segment_ord);
    if (fresh && address.segment_ord < searcher_.segment_readers().size()) {
      auto column = searcher_.segment_readers()[address.segment_ord].fast_fields().u64_column_path_hash();
      if (column.ok()) {
        slot->second.column = std::move(column).value();
      } else if (read_damage(column.error())) {
        slot->second.damaged = true;
        if (!damage_) damage_ = column.error().to_string();
      }
    }
    if (slot->second.damaged) return std::nullopt;
    if (!slot->second.column) return 0;
    return slot->second.column->first(address.doc_id).value_or(0);
  }
  const std::optional<std::string>& damage() const { return damage_; }

 private:
  struct Segment {
    std::optional<quillon::Column<uint64_t>> column;
    bool damaged = false;
  };
  const quillon::Searcher& searcher_;
  std::map<uint32_t, Segment> columns_;
  std::optional<std::string> damage_;
};

// Runs `task(i)` for i in [0, n) on one thread each and waits for all of
// them. A task whose thread cannot be started runs on the calling thread.
// The tasks catch what they raise themselves.
void run_per_index(size_t n, const std::function<void(size_t)>& task) {
  std::vector<std::optional<quillon::JoinHandle>> threads(n);
  for (size_t i = 0; i < n; ++i) {
    auto handle = quillon::spawn_thread(fmt::format("search-{}", i), [&task, i] { task(i); });
    if (handle.ok()) {
      threads[i].emplace(std::move(handle).value());
    } else {
      logging::warn(logging::kTargetSearcher, "无法启动搜索线程（{}），在当前线程搜索", handle.error().to_string());
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!threads[i]) {
      task(i);
    } else {
      threads[i]->join();
    }
  }
}

constexpr std::string_view kThreadPanicked = "并行搜索线程 panic";

// The threads that make the hits of a page: the processors this thread may
// run on, at most 8.
size_t hit_threads() { return std::clamp<size_t>(quillon::available_processors(), 1, 8); }

// The indexes found damaged during one search, each with its first damage.
// Any thread of the search may add one.
class DamageFound {
 public:
  explicit DamageFound(const std::vector<IndexInfo>& indexes) : indexes_(indexes), first_(indexes.size()) {}

  // Index `i` of the selection could not be read as `message` says.
  void add(size_t i, const std::string& message) {
    std::lock_guard lock(mutex_);
    if (first_[i]) return;
    first_[i] = message;
    logging::warn(logging::kTargetSearcher, "索引 {} 的文件已损坏: {}", indexes_[i].id, message);
  }
  bool any() const {
    std::lock_guard lock(mutex_);
    return std::any_of(first_.begin(), first_.end(), [](const auto& m) { return m.has_value(); });
  }
  std::vector<IndexFailure> list() const {
    std::lock_guard lock(mutex_);
    std::vector<IndexFailure> out;
    for (size_t i = 0; i < first_.size(); ++i) {
      if (first_[i]) out.push_back({indexes_[i].id, indexes_[i].name, *first_[i]});
    }
    return out;
  }

 private:
  const std::vector<IndexInfo>& indexes_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> first_;
};

// A broken invariant raised while an index's files were read: damage that
// slipped past a decoder; the message names it.
std::string panic_text(const quillon::PanicReport& report) {
  return std::string(kThreadPanicked) + ": " + report.message;
}

quillon::Result<SearchOutcome, std::string> search_indexes(const std::vector<IndexInfo>& indexes,
                                                           std::string_view query, const SearchFilters& filters,
                                                           bool name_only, uint64_t offset, uint64_t page_size,
                                                           ReaderCache& cache, const std::atomic<bool>& cancel,
                                                           bool dedup) {
  const auto cancelled = [&cancel] { return cancel.load(std::memory_order_relaxed); };
  const uint64_t sum = offset + page_size;
  const uint64_t limit = std::max<uint64_t>(1, sum < offset ? std::numeric_limits<uint64_t>::max() : sum);
  SearchOutcome outcome;
  DamageFound damage(indexes);

  // 1. Every index's best `limit` documents.
  std::vector<PerIndexHits> answers;
  std::vector<size_t> answer_index;  // the selected index of each answer
  std::optional<std::string> first_error;
  const auto record_failure = [&](size_t i, const std::string& message) {
    if (!first_error) first_error = message;
    outcome.failures.push_back({indexes[i].id, indexes[i].name, message});
  };
  {
    std::vector<std::optional<quillon::Result<PerIndexHits, IndexSearchError>>> results(indexes.size());
    std::vector<std::optional<quillon::PanicReport>> panicked(indexes.size());
    const auto search_index = [&](size_t i) {
      panicked[i] = quillon::run_guarded([&] {
        results[i].emplace(search_one_index(cache, indexes[i], query, limit, filters, name_only, cancel));
      });
    };
    // One index is searched on the calling thread; several on one thread
    // each, unless the search was already cancelled.
    if (indexes.size() == 1) {
      search_index(0);
    } else if (indexes.size() > 1 && !cancelled()) {
      run_per_index(indexes.size(), search_index);
    }
    for (size_t i = 0; i < results.size(); ++i) {
      if (panicked[i]) {
        damage.add(i, panic_text(*panicked[i]));
      } else if (!results[i]) {
        continue;  // cancelled before it started
      } else if (!results[i]->ok()) {
        const IndexSearchError& error = results[i]->error();
        if (error.damaged) {
          damage.add(i, error.message);
        } else {
          logging::warn(logging::kTargetSearcher, "{}",
                        indexes.size() == 1 ? fmt::format("搜索索引 {} 失败: {}", indexes[i].id, error.message)
                                            : fmt::format("并行搜索任务失败: {}", error.message));
          record_failure(i, error.message);
        }
      } else {
        if (const std::optional<std::string>& met = (*results[i])->damage) damage.add(i, *met);
        answers.push_back(std::move(*results[i]).value());
        answer_index.push_back(i);
      }
    }
  }
  if (cancelled()) return SearchOutcome{};
  // Nothing answered and nothing was damaged: the search failed, and says
  // why.
  if (answers.empty() && first_error && !damage.any()) return quillon::Err(*first_error);

  // 2. Whether files are counted and shown once.
  bool dedup_on = false;
  if (dedup && answers.size() >= 2) {
    dedup_on = true;
    for (size_t a = 0; a < answers.size() && dedup_on; ++a) {
      const PerIndexHits& answer = answers[a];
      if (answer.searcher->segment_readers().empty()) continue;
      std::optional<quillon::Result<quillon::Column<uint64_t>>> column;
      if (const auto panic = quillon::run_guarded([&] {
            column.emplace(answer.searcher->segment_readers().front().fast_fields().u64_column_path_hash());
          })) {
        damage.add(answer_index[a], panic_text(*panic));
        dedup_on = false;
        continue;
      }
      if (column->ok()) continue;
      dedup_on = false;
      if (read_damage(column->error())) {
        damage.add(answer_index[a], column->error().to_string());
      } else {
        logging::warn(logging::kTargetSearcher,
                      "索引缺少 path_hash FAST 列（旧格式？），本次跨索引去重被跳过，请重建索引");
      }
    }
  }

  // 3. The total.
  if (!dedup_on) {
    for (const PerIndexHits& answer : answers) outcome.total += answer.count;
  } else if (!cancelled()) {
    std::vector<std::optional<quillon::Result<std::unordered_set<uint64_t>, IndexSearchError>>> sets(indexes.size());
    std::vector<std::optional<quillon::PanicReport>> panicked(indexes.size());
    run_per_index(indexes.size(), [&](size_t i) {
      panicked[i] = quillon::run_guarded(
          [&] { sets[i].emplace(collect_path_hashes(cache, indexes[i], query, filters, name_only, cancel)); });
    });
    std::unordered_set<uint64_t> distinct;
    // The matches of an index that answered but whose files could not be
    // counted: each counts once more, so that none is missing from the total.
    uint64_t uncounted = 0;
    for (size_t i = 0; i < indexes.size(); ++i) {
      const auto answered = std::find(answer_index.begin(), answer_index.end(), i);
      const auto count_anyway = [&] {
        if (answered == answer_index.end()) return;
        uncounted += answers[static_cast<size_t>(answered - answer_index.begin())].count;
      };
      if (panicked[i]) {
        damage.add(i, panic_text(*panicked[i]));
        count_anyway();
      } else if (!sets[i]->ok()) {
        const IndexSearchError& error = sets[i]->error();
        if (error.damaged) {
          damage.add(i, error.message);
        } else {
          logging::warn(logging::kTargetSearcher, "并行搜索任务失败: {}", error.message);
          if (answered != answer_index.end()) record_failure(i, error.message);
        }
        count_anyway();
      } else {
        distinct.merge(**sets[i]);
      }
    }
    outcome.total = distinct.size() + uncounted;
  }

  // 4. Merge, keep each file once, rank.
  std::vector<RankedHit> merged;
  for (size_t a = 0; a < answers.size(); ++a) {
    for (const auto& [score, address] : answers[a].top_docs) merged.push_back({a, score, address});
  }
  if (dedup_on) {
    std::vector<PathHashes> hashes;
    hashes.reserve(answers.size());
    for (const PerIndexHits& answer : answers) hashes.emplace_back(*answer.searcher);
    std::unordered_map<uint64_t, RankedHit> best;
    best.reserve(merged.size());
    std::vector<RankedHit> unknown;  // documents whose path hash cannot be read
    for (const RankedHit& hit : merged) {
      std::optional<uint64_t> hash;
      if (const auto panic = quillon::run_guarded([&] { hash = hashes[hit.source].of(hit.address); })) {
        damage.add(answer_index[hit.source], panic_text(*panic));
      }
      if (!hash) {
        unknown.push_back(hit);
        continue;
      }
      const auto [kept, inserted] = best.try_emplace(*hash, hit);
      if (!inserted && ranks_before(hit, kept->second)) kept->second = hit;
    }
    for (size_t a = 0; a < answers.size(); ++a) {
      if (hashes[a].damage()) damage.add(answer_index[a], *hashes[a].damage());
    }
    merged = std::move(unknown);
    for (const auto& [hash, hit] : best) merged.push_back(hit);
  }
  std::sort(merged.begin(), merged.end(), ranks_before);

  // 5. The page, with stored fields and snippets. A snippet of a large
  // document costs far more than the rest of the page, so the hits are made
  // on a few threads at once; each hit is made as it would be alone, and
  // the page keeps the ranking order. A hit whose document cannot be read
  // is left out; its place in the ranking still counts for the next page.
  const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, merged.size()));
  const size_t last = static_cast<size_t>(std::min<uint64_t>(merged.size() - first, page_size) + first);
  outcome.next_offset = std::max<uint64_t>(offset, last);
  const indexer::SchemaFields fields = indexer::SchemaFields::of(indexer::build_schema());
  // One snippet generator per index with a hit on the page.
  std::vector<std::optional<SnippetSource>> sources(answers.size());
  {
    std::vector<bool> made(answers.size(), false);
    for (size_t k = first; k < last; ++k) {
      const size_t source = merged[k].source;
      if (made[source]) continue;
      made[source] = true;
      if (const auto panic = quillon::run_guarded(
              [&] { sources[source] = make_snippet_source(*answers[source].searcher, query, name_only); })) {
        damage.add(answer_index[source], panic_text(*panic));
      }
    }
  }
  // Each entry: the hit, or nothing when its document could not be read.
  std::vector<std::optional<std::optional<SearchHit>>> made(last - first);
  std::atomic<size_t> next{first};
  const auto make_hit = [&](size_t k) -> std::optional<SearchHit> {
    const RankedHit& hit = merged[k];
    const PerIndexHits& answer = answers[hit.source];
    auto doc = answer.searcher->doc(hit.address);
    if (!doc.ok()) {
      // The address comes from the index itself: a document it cannot give
      // back is damage, whatever the error says.
      damage.add(answer_index[hit.source], doc.error().to_string());
      return std::nullopt;
    }
    SearchHit out;
    out.index_id = answer.index_id;
    out.path = first_text_value(*doc, fields.path);
    out.path_bytes = path_bytes_of(*doc, fields.path);
    out.filename = first_text_value(*doc, fields.filename);
    out.file_type = first_text_value(*doc, fields.file_type);
    for (const auto& [field, value] : doc->field_values()) {
      if (field != fields.file_size) continue;
      auto view = quillon::try_decode_compact_value(value);
      if (view.ok()) out.file_size = view->as_u64().value_or(0);
      break;
    }
    const std::optional<SnippetSource>& source = sources[hit.source];
    out.snippet = hit_snippet(*doc, fields.content, out.file_size, source ? &*source : nullptr, query);
    out.score = hit.score;
    return out;
  };
  const auto make_hits = [&] {
    for (size_t k = next++; k < last; k = next++) {
      if (cancelled()) return;
      std::optional<SearchHit> hit;
      if (const auto panic = quillon::run_guarded([&] { hit = make_hit(k); })) {
        damage.add(answer_index[merged[k].source], panic_text(*panic));
        hit.reset();
      }
      made[k - first].emplace(std::move(hit));
    }
  };
  const size_t helpers = std::min(hit_threads(), last - first) - std::min<size_t>(1, last - first);
  std::vector<quillon::JoinHandle> threads;
  for (size_t t = 0; t < helpers; ++t) {
    auto handle = quillon::spawn_thread(fmt::format("search-hits-{}", t), make_hits);
    if (!handle.ok()) break;  // the calling thread makes the rest
    threads.push_back(std::move(handle).value());
  }
  make_hits();
  for (quillon::JoinHandle& thread : threads) thread.join();
  // A file cut short while it was read gives zeros in place of its lost
  // bytes, which a decoder may take for data: the maps say so afterwards.
  for (size_t a = 0; a < answers.size(); ++a) {
    if (const auto cut_short = quillon::cut_short_damage(answers[a].searcher->index().directory())) {
      damage.add(answer_index[a], quillon::QuillonError(*cut_short).to_string());
    }
  }
  outcome.damaged = damage.list();
  if (cancelled()) {
    outcome.hits.clear();
    return outcome;
  }
  outcome.hits.reserve(made.size());
  for (auto& hit : made) {
    // Every entry was made unless the search was cancelled meanwhile.
    if (hit && *hit) outcome.hits.push_back(std::move(**hit));
  }
  return outcome;
}

}  // namespace

quillon::QueryParser query_parser_for(const quillon::Index& index, bool name_only) {
  const indexer::SchemaFields fields = indexer::SchemaFields::of(indexer::build_schema());
  std::vector<quillon::Field> defaults;
  if (name_only) {
    defaults = {fields.filename};
  } else {
    defaults = {fields.content, fields.filename};
  }
  quillon::QueryParser parser = quillon::QueryParser::for_index(index, std::move(defaults));
  parser.set_conjunction_by_default();
  parser.set_regexes_allowed(false);
  return parser;
}

std::unique_ptr<quillon::Query> build_filtered_query(std::unique_ptr<quillon::Query> parsed,
                                                     const SearchFilters& filters, quillon::Field file_type,
                                                     quillon::Field file_size, quillon::Field modified_ts) {
  using quillon::Bound;
  using quillon::BoundsRange;
  using quillon::Term;
  std::vector<quillon::BooleanQuery::Clause> clauses;
  clauses.emplace_back(quillon::Occur::kMust, std::move(parsed));
  const auto bound = [](quillon::Field field, std::optional<uint64_t> value) {
    return value ? Bound<Term>::included(Term::from_u64(field, *value)) : Bound<Term>::unbounded();
  };
  const auto range = [&](quillon::Field field, std::optional<uint64_t> low, std::optional<uint64_t> high) {
    clauses.emplace_back(quillon::Occur::kMust, std::make_unique<quillon::FastFieldRangeQuery>(
                                                    BoundsRange<Term>{bound(field, low), bound(field, high)}));
  };
  if (filters.file_type) {
    clauses.emplace_back(quillon::Occur::kMust,
                         std::make_unique<quillon::TermQuery>(Term::from_text(file_type, *filters.file_type),
                                                              quillon::IndexRecordOption::kBasic));
  }
  if (filters.min_size) range(file_size, filters.min_size, std::nullopt);
  if (filters.max_size) range(file_size, std::nullopt, filters.max_size);
  if (filters.modified_after) range(modified_ts, filters.modified_after, std::nullopt);
  if (filters.modified_before) range(modified_ts, std::nullopt, filters.modified_before);
  if (clauses.size() == 1) return std::move(clauses.front().second);
  return std::make_unique<quillon::BooleanQuery>(std::move(clauses), 0);
}

std::string wrap_query_error(const quillon::QueryParserError& error) {
  return fmt::format("解析查询失败: {}", error.to_string());
}

bool folders_overlap(std::string_view a, std::string_view b) {
  // A trailing "/" names the same folder ("/" itself becomes empty: every
  // absolute path is inside it).
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  const auto inside = [](std::string_view outer, std::string_view inner) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return a == b || inside(a, b) || inside(b, a);
}

quillon::Result<PerIndexHits, IndexSearchError> search_one_index(ReaderCache& cache, const IndexInfo& info,
                                                                 std::string_view query, uint64_t limit,
                                                                 const SearchFilters& filters, bool name_only,
                                                                 const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) {
    auto cached = cache.get_or_open(info);
    if (!cached.ok()) return failure(cached.error());
    return PerIndexHits{info.id, {}, (*cached)->reader.searcher(), 0};
  }
  logging::info(logging::kTargetSearcher, "Searching in index: {} with query: '{}'", info.id, query);
  auto cached = cache.get_or_open(info);
  if (!cached.ok()) return failure(cached.error());
  std::shared_ptr<const quillon::Searcher> searcher = (*cached)->reader.searcher();
  auto filtered = filtered_query((*cached)->index, query, filters, name_only);
  if (!filtered.ok()) return quillon::Err(std::move(filtered).error());

  // A newer search stops this one's walks over many dictionary terms.
  auto weight = (*filtered)->weight(quillon::ScoringMode::enabled(*searcher).with_cancel_flag(&cancel));
  if (!weight.ok()) return failure(weight.error());
  // More than the snapshot's documents can never be ranked, and the best
  // `limit` are kept in memory: a limit beyond that ("load more" at a huge
  // offset) would only cost memory.
  uint64_t documents = 0;
  for (const quillon::SegmentReader& segment : searcher->segment_readers()) documents += segment.max_doc();
  const size_t wanted = static_cast<size_t>(std::clamp<uint64_t>(documents, 1, std::max<uint64_t>(limit, 1)));
  const quillon::TopScoreCollector top = quillon::TopScoreCollector::with_limit(wanted);
  const quillon::CountCollector counter;
  const std::shared_ptr<quillon::TopScoreCollector::SearchState> state = top.new_search_state();
  std::vector<quillon::TopScoreCollector::Fruit> fruits;
  uint64_t count = 0;
  std::optional<std::string> damage;
  const std::vector<quillon::SegmentReader>& segments = searcher->segment_readers();
  for (uint32_t ord = 0; ord < segments.size(); ++ord) {
    // A segment found damaged halfway gives nothing, and the scores it saw
    // must not raise the bar for the segments after it: each segment
    // starts from the bar of the segments kept so far.
    quillon::TopScoreCollector::SearchState attempt;
    attempt.threshold.store(state->threshold.load(std::memory_order_relaxed), std::memory_order_relaxed);
    auto best = top.collect_segment(**weight, ord, segments[ord], &attempt);
    if (!best.ok()) {
      if (!read_damage(best.error())) return failure(best.error());
      if (!damage) damage = best.error().to_string();
      continue;
    }
    state->threshold.store(std::max(state->threshold.load(std::memory_order_relaxed),
                                    attempt.threshold.load(std::memory_order_relaxed)),
                           std::memory_order_relaxed);
    auto matches = counter.collect_segment(**weight, ord, segments[ord]);
    if (!matches.ok()) {
      if (!read_damage(matches.error())) return failure(matches.error());
      if (!damage) damage = matches.error().to_string();
      // The documents it ranked are matches all the same.
      count += best->size();
    } else {
      count += *matches;
    }
    fruits.push_back(std::move(best).value());
  }
  return PerIndexHits{info.id, top.merge_fruits(std::move(fruits)), std::move(searcher), count, std::move(damage)};
}

quillon::Result<std::unordered_set<uint64_t>, IndexSearchError> collect_path_hashes(ReaderCache& cache,
                                                                                    const IndexInfo& info,
                                                                                    std::string_view query,
                                                                                    const SearchFilters& filters,
                                                                                    bool name_only,
                                                                                    const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unordered_set<uint64_t>{};
  auto cached = cache.get_or_open(info);
  if (!cached.ok()) return failure(cached.error());
  const std::shared_ptr<const quillon::Searcher> searcher = (*cached)->reader.searcher();
  auto filtered = filtered_query((*cached)->index, query, filters, name_only);
  if (!filtered.ok()) return quillon::Err(std::move(filtered).error());
  auto matches = searcher->search(**filtered, quillon::DocSetCollector(), &cancel);
  if (!matches.ok()) return failure(matches.error());
  std::unordered_set<uint64_t> hashes;
  hashes.reserve(std::min<size_t>(matches->size(), 4096));
  PathHashes path_hashes(*searcher);
  for (const DocAddress& address : *matches) {
    if (cancel.load(std::memory_order_relaxed)) return std::unordered_set<uint64_t>{};
    const std::optional<uint64_t> hash = path_hashes.of(address);
    if (!hash) return Failure(IndexSearchError{*path_hashes.damage(), true});
    hashes.insert(*hash);
  }
  return hashes;
}

quillon::Result<SearchOutcome, SearchError> search(const std::vector<IndexInfo>& indexes, std::string_view query,
                                                  const SearchFilters& filters, bool name_only, uint64_t offset,
                                                  uint64_t page_size, ReaderCache& cache,
                                                  const std::atomic<bool>& cancel) {
  if (extractor::trim_white_space(query).empty()) {
    logging::debug(logging::kTargetSearcher, "空查询，返回空结果");
    return SearchOutcome{};
  }
  if (cancel.load(std::memory_order_relaxed)) return SearchOutcome{};
  bool dedup = false;
  for (size_t i = 0; i < indexes.size() && !dedup; ++i) {
    for (size_t j = i + 1; j < indexes.size() && !dedup; ++j) {
      dedup = folders_overlap(indexes[i].folder_path, indexes[j].folder_path);
    }
  }
  if (auto refused = query_refusal(indexes, query, name_only, cache)) {
    return quillon::Err(SearchError{wrap_query_error(*refused), std::move(*refused)});
  }
  auto outcome = search_indexes(indexes, query, filters, name_only, offset, page_size, cache, cancel, dedup);
  if (!outcome.ok()) return quillon::Err(SearchError{std::move(outcome).error()});
  return std::move(outcome).value();
}

}  // namespace nimbat::searcher
