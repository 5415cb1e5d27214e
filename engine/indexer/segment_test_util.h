// Test helpers for segments written by the segment writer: writing a list
// of documents into a fresh segment, and reading everything a segment holds
// back into plain maps through the segment reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/document/owned_value.h"
#include "engine/index/index.h"
#include "engine/index/segment_id.h"
#include "engine/indexer/segment_writer.h"
#include "engine/reader/segment_reader.h"

namespace quillon::testing_util {

// One document of a term's postings: the doc id and, for terms that record
// them, the positions.
struct DocPositions {
  uint32_t doc = 0;
  std::vector<uint32_t> positions;
  bool operator==(const DocPositions&) const = default;
};

void PrintTo(const DocPositions& posting, std::ostream* out);

// Term bytes -> postings, in term order.
using FieldTerms = std::map<std::string, std::vector<DocPositions>>;

Index create_index(const TempFolder& folder, Schema schema, IndexSettings settings = {});

Segment new_segment(const Index& index);

// Writes `docs` into a new segment of `index` (one document per entry, in
// order, stamps 0, 1, ...) and returns the segment with its document count,
// ready to be opened. Every add must succeed.
Segment write_segment(const Index& index, const std::vector<CompactDoc>& docs);

// The segment with the documents `deleted` deleted: a delete file for
// stamp `opstamp` in the layout the index writer writes (u32 document count,
// then the alive set's words) and a meta recording it. Documents already
// deleted stay deleted.
Segment with_deletes(const Segment& segment, const std::vector<uint32_t>& deleted, Opstamp opstamp = 1);

// Merges `segments` of `index` into a new segment and returns it, ready to
// be opened. Every step must succeed.
Segment merge_segments(const Index& index, const std::vector<Segment>& segments);

// Every term of `field` with its documents; positions are read when
// `with_positions` (terms that record none give empty lists).
FieldTerms read_terms(const SegmentReader& reader, Field field, bool with_positions);

// The field-norm ids of `field`, one per document; none when the segment has
// no section for the field.
std::optional<std::vector<uint8_t>> read_fieldnorms(const SegmentReader& reader, Field field);

// The stored values of document `doc`: (field id, value) in stored order.
std::vector<std::pair<uint32_t, OwnedValue>> read_stored(const SegmentReader& reader, uint32_t doc);

// The stored values of field 0 (a u64) of every alive document of the
// index's committed segments, sorted.
std::vector<uint64_t> committed_u64s(const Index& index);

// The owned copy of a view.
OwnedValue to_owned(const ValueView& view);

// The columns stored under exactly `column_name` in the segment's ".fast"
// file, by type, each as its rows' values in text form (numbers in decimal,
// dates as nanoseconds, booleans as true/false, str and bytes as they are,
// addresses as 16 hex bytes).
using FastColumns = std::map<ColumnType, std::vector<std::vector<std::string>>>;
FastColumns read_fast_columns(const SegmentReader& reader, std::string_view column_name);

// Everything a segment holds as seen through its reader, for comparing two
// segments: per field its terms with postings and positions (empty where a
// term has none), its token total and its field norms; the stored values of
// every document; every column of the ".fast" file by name.
struct SegmentContents {
  uint32_t max_doc = 0;
  std::vector<FieldTerms> terms;
  std::vector<uint64_t> token_totals;
  std::vector<std::optional<std::vector<uint8_t>>> fieldnorms;
  std::vector<std::vector<std::pair<uint32_t, OwnedValue>>> stored;
  std::map<std::string, FastColumns> fast_columns;
};
SegmentContents read_contents(const SegmentReader& reader);

// The bytes of `field`'s section of a composite component file (".term",
// ".idx", ".pos", ".fieldnorm"); none when the file has no such section.
std::optional<std::vector<uint8_t>> section_bytes(const Segment& segment, SegmentComponent component, Field field);

// The body of a component file, footer removed.
std::vector<uint8_t> component_bytes(const Segment& segment, SegmentComponent component);

// Big-endian bytes of a u64, as terms hold them.
std::string be_u64(uint64_t value);

}  // namespace quillon::testing_util
