// quillon_bench: the whole-index comparison with the peer engines, with
// their command line:
//
//   quillon_bench index CORPUS INDEX [THREADS]
//       Every regular file under CORPUS, sorted by relative path, becomes one
//       document: the body analysed with the "default" analyser and
//       positions (not stored), the relative path stored.
//   quillon_bench query INDEX QUERIES OUT.tsv
//       Every query once as warm-up, then once timed. QUERIES has lines
//       "<type>\t<words>"; term_high, term_med and term_low are one word,
//       "and" every word, "or" any word, "phrase" the words in order and
//       adjacent, all ranked by BM25 (a phrase by its number of
//       occurrences). OUT.tsv gets a line per query: index, type, query
//       text, exact match count, microseconds, the top 10 relative paths
//       joined by "|".
//   quillon_bench check CORPUS OUT.tsv
//       Recounts every line of OUT.tsv by brute force over the "default"
//       tokens of the corpus's files (phrases by their positions) and prints
//       the lines whose count differs.
//
// The index half runs the index writer with THREADS indexing threads (in
// its reproducible mode, as the application's builds do) and one commit at
// the end, then waits for its merges before it exits.
// QUILLON_BENCH_BUDGET sets the writer's memory in bytes (default
// 256,000,000; the application's folder builds use 64,000,000).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/collector/collector.h"
#include "engine/common/text_forms.h"
#include "engine/common/utf8.h"
#include "engine/directory/mmap_directory.h"
#include "engine/document/compact_doc.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/query/boolean_query.h"
#include "engine/query/phrase_query.h"
#include "engine/query/term_query.h"
#include "engine/searcher/index_reader.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Field kBody{0};
constexpr Field kPath{1};
// The writer's memory for all its threads: QUILLON_BENCH_BUDGET bytes, or
// 256,000,000 (64,000,000 per thread), a bulk-indexing setting; the
// application's folder builds use IndexWriter::kWriterMemoryBudget.
uint64_t memory_budget() {
  const char* text = std::getenv("QUILLON_BENCH_BUDGET");
  if (text != nullptr && *text != '\0') return std::strtoull(text, nullptr, 10);
  return 256'000'000;
}

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "quillon_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T, class E>
T check(Result<T, E> result, const char* what) {
  if (!result.ok()) fail(std::string(what) + ": " + result.error().to_string());
  return std::move(result).value();
}

// Every regular file under `root`, named relative to it. The walk spells
// each path as the root followed by the rest, so the name is that path with
// the root's prefix cut: normalising both paths per file (fs::relative)
// costs more than indexing the file.
std::vector<std::string> list_files(const std::string& root) {
  const fs::path root_path(root);
  const size_t prefix = root_path.native().size();
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root_path)) {
    if (!entry.is_regular_file()) continue;
    std::string_view name(entry.path().native());
    name.remove_prefix(prefix);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The whole file in one read into a buffer of its size (more when it grew
// meanwhile), as the peer programs read theirs.
bool read_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  out.resize(size + 1);
  size_t filled = 0;
  while (true) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      out.resize(filled);
      return n == 0;
    }
    filled += static_cast<size_t>(n);
  }
}

Schema bench_schema() {
  SchemaBuilder builder;
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  TextOptions path;
  path.stored = true;
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  builder.add_field(FieldEntry("path", FieldType::new_str(path)));
  return std::move(builder).build();
}

// ---- index ----

int run_index(const std::string& corpus, const std::string& index_path, size_t threads) {
  const auto t0 = Clock::now();
  const std::vector<std::string> files = list_files(corpus);
  fs::remove_all(index_path);
  fs::create_directories(index_path);
  Index index = check(IndexBuilder().schema(bench_schema()).create_in_dir(index_path), "create the index");
  // Reproducible, as the application's builds: the same corpus ends in the
  // same segments run after run.
  auto writer = check(IndexWriter::create(index, threads, memory_budget(), IndexWriterOptions{.reproducible = true}),
                      "open the writer");
  uint64_t bytes = 0;
  uint64_t docs = 0;
  std::string text;
  for (const std::string& file : files) {
    if (!read_file(corpus + "/" + file, text)) continue;
    bytes += text.size();
    CompactDoc doc;
    // Room for the values at once: a document grown step by step holds up
    // to twice its bytes, and the writer's queue holds 10,000 of them.
    doc.reserve_node_bytes(text.size() + file.size() + 64);
    // Valid UTF-8 (nearly every file) goes in as it was read.
    std::string repaired;
    if (!is_valid_utf8(text)) repaired = lossy_utf8(text);
    doc.add_field_value(kBody, ValueView::str(repaired.empty() ? std::string_view(text) : std::string_view(repaired)));
    doc.add_field_value(kPath, ValueView::str(file));
    check(writer->add_document(std::move(doc)), "add a document");
    ++docs;
  }
  check(writer->commit(), "commit");
  const double build_s = secs_since(t0);
  const auto t1 = Clock::now();
  writer->wait_merging_threads();
  writer.reset();
  const double merge_s = secs_since(t1);
  const IndexMeta meta = check(index.load_metas(), "read meta.json");
  std::printf("RESULT peer=quillon threads=%zu docs=%llu bytes=%llu segments=%zu build_s=%.2f merge_s=%.2f total_s=%.2f\n",
              threads, static_cast<unsigned long long>(docs), static_cast<unsigned long long>(bytes),
              meta.segments.size(), build_s, merge_s, secs_since(t0));
  return 0;
}

// ---- queries ----

struct BenchQuery {
  std::string type;
  std::string text;
  std::vector<std::string> words;
};

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::vector<BenchQuery> load_queries(const std::string& path) {
  std::vector<BenchQuery> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    BenchQuery q{line.substr(0, tab), line.substr(tab + 1), {}};
    std::istringstream words(q.text);
    for (std::string w; words >> w;) q.words.push_back(w);
    if (!q.words.empty()) out.push_back(std::move(q));
  }
  return out;
}

// The words as the body field's analyser makes them, with their positions
// in the query text.
std::vector<std::pair<uint64_t, std::string>> analyse(TextAnalyzer& analyzer, const std::vector<std::string>& words) {
  std::vector<std::pair<uint64_t, std::string>> tokens;
  const std::string text = join_words(words);  // the stream borrows it
  auto stream = analyzer.token_stream(text);
  while (const Token* token = stream->next()) tokens.emplace_back(token->position, token->text);
  return tokens;
}

std::unique_ptr<Query> build_query(const BenchQuery& q, const std::vector<std::pair<uint64_t, std::string>>& tokens) {
  auto term = [](const std::string& token) {
    return std::make_unique<TermQuery>(Term::from_text(kBody, token), IndexRecordOption::kWithFreqs);
  };
  if (tokens.size() == 1) return term(tokens[0].second);
  if (q.type == "phrase") {
    std::vector<PhraseTerm> terms;
    for (const auto& [position, token] : tokens) terms.emplace_back(position, Term::from_text(kBody, token));
    return std::make_unique<PhraseQuery>(std::move(terms), 0);
  }
  std::vector<BooleanQuery::Clause> clauses;
  const Occur occur = q.type == "or" ? Occur::kShould : Occur::kMust;
  for (const auto& token : tokens) clauses.emplace_back(occur, term(token.second));
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

struct QueryResult {
  long long count = 0;
  std::vector<std::string> top;
  double usec = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = static_cast<size_t>(
      std::max(0.0, std::min(static_cast<double>(v.size()) - 1, std::ceil(p / 100.0 * v.size()) - 1)));
  return v[k];
}

int run_query(const std::string& index_path, const std::string& queries_path, const std::string& out_path) {
  const Index index = check(Index::open(check(MmapDirectory::open(index_path), "open the folder")), "open the index");
  const IndexReader reader = check(IndexReaderBuilder(index).reload_policy(ReloadPolicy::kManual).build(), "open a reader");
  const std::shared_ptr<const Searcher> searcher = reader.searcher();
  TextAnalyzer analyzer = *index.tokenizers().get("default");
  const std::vector<BenchQuery> queries = load_queries(queries_path);

  auto search = [&](const BenchQuery& q) {
    QueryResult r;
    const auto tokens = analyse(analyzer, q.words);
    if (tokens.empty()) return r;
    const std::unique_ptr<Query> query = build_query(q, tokens);
    // The exact count and the best ten. A conjunction or a phrase scores
    // only its matches: one pass counts and ranks them. Otherwise two
    // passes, each the cheapest of its kind: the count (a term's comes from
    // its dictionary, a union's from its bit windows) and the pruned best
    // ten.
    std::vector<std::pair<Score, DocAddress>> top;
    if ((q.type == "and" || q.type == "phrase") && tokens.size() > 1) {
      auto [best, count] = check(
          searcher->search(*query, collect_both(TopScoreCollector::with_limit(10), CountCollector())), "search");
      top = std::move(best);
      r.count = static_cast<long long>(count);
    } else {
      r.count = static_cast<long long>(check(query->count(*searcher), "count"));
      top = check(searcher->search(*query, TopScoreCollector::with_limit(10)), "search");
    }
    for (const auto& [score, address] : top) {
      const CompactDoc doc = check(searcher->doc(address), "fetch a document");
      for (const auto& [field, value] : doc.field_values()) {
        if (field == kPath) {
          if (auto path = decode_compact_value(value).as_str()) r.top.emplace_back(*path);
        }
      }
    }
    return r;
  };

  for (const BenchQuery& q : queries) search(q);
  std::vector<QueryResult> results;
  std::vector<double> latencies;
  for (const BenchQuery& q : queries) {
    const auto t0 = Clock::now();
    QueryResult r = search(q);
    r.usec = secs_since(t0) * 1e6;
    latencies.push_back(r.usec);
    results.push_back(std::move(r));
  }
  if (!out_path.empty()) {
    FILE* f = std::fopen(out_path.c_str(), "w");
    if (f == nullptr) fail("cannot write " + out_path);
    for (size_t i = 0; i < queries.size(); ++i) {
      std::fprintf(f, "%zu\t%s\t%s\t%lld\t%.1f\t", i, queries[i].type.c_str(), queries[i].text.c_str(), results[i].count,
                   results[i].usec);
      for (size_t j = 0; j < results[i].top.size(); ++j) std::fprintf(f, "%s%s", j ? "|" : "", results[i].top[j].c_str());
      std::fprintf(f, "\n");
    }
    std::fclose(f);
  }
  double total = 0;
  for (double x : latencies) total += x;
  std::printf("RESULT peer=quillon queries=%zu median_us=%.1f p99_us=%.1f mean_us=%.1f", queries.size(),
              percentile(latencies, 50), percentile(latencies, 99), latencies.empty() ? 0.0 : total / latencies.size());
  for (const char* type : {"term_high", "term_med", "term_low", "and", "or", "phrase"}) {
    std::vector<double> v;
    for (size_t i = 0; i < queries.size(); ++i) {
      if (queries[i].type == type) v.push_back(latencies[i]);
    }
    if (!v.empty()) std::printf(" %s_med_us=%.1f", type, percentile(v, 50));
  }
  std::printf("\n");
  return 0;
}

// ---- check ----

int run_check(const std::string& corpus, const std::string& tsv_path) {
  TextAnalyzer analyzer = *TokenizerManager::make_default().get("default");
  // Every document as its tokens by position, tokens interned as numbers;
  // the positions of removed (too long) tokens hold kGap, so a phrase does
  // not match across them.
  constexpr uint32_t kGap = std::numeric_limits<uint32_t>::max();
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::vector<uint32_t>> docs;
  // The tokens of each document, sorted without repeats.
  std::vector<std::vector<uint32_t>> doc_sets;
  std::string text;
  for (const std::string& file : list_files(corpus)) {
    if (!read_file(corpus + "/" + file, text)) continue;
    std::vector<uint32_t> sequence;
    const std::string body = lossy_utf8(text);
    auto stream = analyzer.token_stream(body);
    while (const Token* token = stream->next()) {
      if (token->position >= sequence.size()) sequence.resize(token->position + 1, kGap);
      sequence[token->position] = ids.emplace(token->text, static_cast<uint32_t>(ids.size())).first->second;
    }
    std::vector<uint32_t> set = sequence;
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    if (!set.empty() && set.back() == kGap) set.pop_back();
    docs.push_back(std::move(sequence));
    doc_sets.push_back(std::move(set));
  }
  std::ifstream in(tsv_path);
  std::string line;
  size_t checked = 0, mismatched = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
    if (cols.size() < 4) continue;
    BenchQuery q{cols[1], cols[2], {}};
    std::istringstream words(q.text);
    for (std::string w; words >> w;) q.words.push_back(w);
    // (position, id) of each token; a token no document holds matches
    // nothing.
    std::vector<std::pair<uint64_t, int64_t>> tokens;
    for (const auto& [position, token] : analyse(analyzer, q.words)) {
      const auto it = ids.find(token);
      tokens.emplace_back(position, it == ids.end() ? -1 : int64_t{it->second});
    }
    long long count = 0;
    for (size_t d = 0; d < docs.size(); ++d) {
      const std::vector<uint32_t>& doc = docs[d];
      bool match = false;
      if (q.type == "phrase" && tokens.size() > 1) {
        const uint64_t first = tokens[0].first;
        const uint64_t span = tokens.back().first - first;
        for (size_t i = 0; i + span < doc.size() && !match; ++i) {
          match = true;
          for (const auto& [position, id] : tokens) match = match && doc[i + position - first] == id;
        }
      } else {
        size_t hits = 0;
        for (const auto& [position, id] : tokens) {
          hits += id >= 0 && std::binary_search(doc_sets[d].begin(), doc_sets[d].end(), static_cast<uint32_t>(id)) ? 1 : 0;
        }
        match = q.type == "or" ? hits > 0 : (!tokens.empty() && hits == tokens.size());
      }
      count += match ? 1 : 0;
    }
    ++checked;
    if (std::to_string(count) != cols[3]) {
      ++mismatched;
      std::printf("MISMATCH %s\t%s\t%s\tbrute force %lld\n", cols[1].c_str(), q.text.c_str(), cols[3].c_str(), count);
    }
  }
  std::printf("CHECK queries=%zu mismatched=%zu\n", checked, mismatched);
  return mismatched == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "index" && argc >= 4) return run_index(argv[2], argv[3], argc > 4 ? std::max(1, std::atoi(argv[4])) : 1);
  if (mode == "query" && argc >= 4) return run_query(argv[2], argv[3], argc > 4 ? argv[4] : "");
  if (mode == "check" && argc >= 4) return run_check(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: quillon_bench index CORPUS INDEX [THREADS]\n"
               "       quillon_bench query INDEX QUERIES OUT.tsv\n"
               "       quillon_bench check CORPUS OUT.tsv\n");
  return 2;
}
