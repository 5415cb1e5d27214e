// Test fixtures for the search core: a small schema, segments written by
// the segment writer from lists of texts (with deletes when asked), and a
// SearcherView over opened segment readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/index/index.h"
#include "engine/indexer/segment_test_util.h"
#include "engine/query/scoring.h"
#include "engine/reader/segment_reader.h"

namespace quillon::testing_util {

// Field 0 "body": text, default analyser, positions, norms, stored.
// Field 1 "tag": text, raw analyser, doc ids only, no norms.
// Field 2 "num": u64, indexed, fast.
// Field 3 "fastonly": u64, fast only.
inline constexpr Field kBody{0};
inline constexpr Field kTag{1};
inline constexpr Field kNum{2};
inline constexpr Field kFastOnly{3};
Schema search_test_schema();

struct TestDoc {
  std::string body;
  std::string tag;
  std::optional<uint64_t> num;
};

// Writes the documents into a new segment; `deleted` ids get a delete file
// (opstamp 1000). Returns the segment ready to open.
Segment write_test_segment(const Index& index, const std::vector<TestDoc>& docs, const std::set<uint32_t>& deleted = {});
// Bodies only.
Segment write_body_segment(const Index& index, const std::vector<std::string>& bodies,
                           const std::set<uint32_t>& deleted = {});
// Lists `segments` in meta.json (opstamp `opstamp`).
void commit_segments(Index& index, const std::vector<Segment>& segments, uint64_t opstamp = 1);

// Rewrites, in the ".idx" file of `reader`'s segment in `index_dir`, the
// skip entry of the second full block of `term`'s postings so that the
// block seems to end one document early. Every check made when the list is
// opened still passes; the damage shows only when that block is decoded.
// The term needs at least two full blocks of documents that are not
// consecutive, and its postings must occur once in the file.
void damage_second_postings_block(const std::filesystem::path& index_dir, const SegmentReader& reader,
                                  const Term& term);

// Queries' view of a list of opened segments.
class TestSearcher final : public SearcherView {
 public:
  TestSearcher(Schema schema, std::vector<SegmentReader> readers)
      : schema_(std::move(schema)), readers_(std::move(readers)) {}
  static TestSearcher open(const Index& index, const std::vector<Segment>& segments);

  const Schema& schema() const override { return schema_; }
  const std::vector<SegmentReader>& segment_readers() const override { return readers_; }
  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> doc_freq(const Term& term) const override;

 private:
  Schema schema_;
  std::vector<SegmentReader> readers_;
};

}  // namespace quillon::testing_util
