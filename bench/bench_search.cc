// bench_search INDEX QUERIES OUT.tsv
//
// Runs every line of the file QUERIES (one query a line, in the query
// language, as a user types it) through the search service over the index
// in the folder INDEX (as bench_app_index builds it), asking for the first
// page of 200 hits as the main window does: hits ranked, stored fields read,
// snippets made. Writes one line per query to OUT.tsv: the line number, the
// query, the total number of matches and the paths of the page joined by
// "|" (for a failed search "error" and its text). Prints one JSON object:
// the time of a whole page, median, p99, mean and maximum in milliseconds,
// over one timed pass that follows one untimed pass over the same queries
// (the index opened and its files read once, as in a running application).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/searcher/reader_cache.h"
#include "src/searcher/search.h"

namespace {

constexpr uint64_t kPageSize = 200;

int usage() {
  std::fprintf(stderr, "usage: bench_search INDEX QUERIES OUT.tsv\n");
  return 2;
}

// A query as one TSV field.
std::string tsv_field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  nimbat::IndexInfo info;
  info.id = "bench";
  info.name = "bench";
  info.index_path = argv[1];
  std::ifstream queries_file(argv[2]);
  if (!queries_file) {
    std::fprintf(stderr, "bench_search: cannot read %s\n", argv[2]);
    return 1;
  }
  std::vector<std::string> queries;
  for (std::string line; std::getline(queries_file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    queries.push_back(line);
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "bench_search: cannot write %s\n", argv[3]);
    return 1;
  }

  nimbat::ReaderCache cache;
  if (auto opened = cache.get_or_open(info); !opened.ok()) {
    std::fprintf(stderr, "bench_search: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  const std::atomic<bool> running{false};
  const auto run = [&](const std::string& query) {
    return nimbat::searcher::search({info}, query, {}, false, 0, kPageSize, cache, running);
  };

  for (const std::string& query : queries) (void)run(query);

  std::vector<double> millis;
  uint64_t errors = 0;
  uint64_t hits = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run(queries[i]);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    out << (i + 1) << '\t' << tsv_field(queries[i]) << '\t';
    if (!outcome.ok()) {
      ++errors;
      out << "error\t" << tsv_field(outcome.error().message) << '\n';
      continue;
    }
    hits += outcome->hits.size();
    out << outcome->total << '\t';
    for (size_t h = 0; h < outcome->hits.size(); ++h) out << (h > 0 ? "|" : "") << outcome->hits[h].path;
    out << '\n';
  }
  out.close();

  std::vector<double> sorted = millis;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double m : millis) sum += m;
  std::printf("%s\n",
              fmt::format("{{\"queries\": {}, \"page_size\": {}, \"errors\": {}, \"hits_shown\": {}, "
                          "\"page_ms_median\": {:.3f}, \"page_ms_p99\": {:.3f}, \"page_ms_mean\": {:.3f}, "
                          "\"page_ms_max\": {:.3f}}}",
                          queries.size(), kPageSize, errors, hits, percentile(sorted, 0.5), percentile(sorted, 0.99),
                          millis.empty() ? 0.0 : sum / static_cast<double>(millis.size()),
                          sorted.empty() ? 0.0 : sorted.back())
                  .c_str());
  return out ? 0 : 1;
}
