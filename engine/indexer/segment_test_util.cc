/*
 * Writes, deletes from and merges small segments for tests, and reads segments back into plain
 * containers for comparison. write_segment(), with_deletes() and merge_segments() return a Segment
 * handle whose meta carries the final counts; a SegmentReader opened on it feeds the read
 * functions, and read_contents() gathers their results for a whole segment. Many failures are
 * recorded as non-fatal gtest expectations, after which a function returns what it has, so an
 * empty result means something only in a test that has not failed.
 */
#include "engine/indexer/segment_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "engine/indexer/merger.h"
#include "engine/postings/terminated.h"
#include "engine/store/store_reader.h"

namespace quillon::testing_util {

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DocPositions. Document 3 with positions 0 and 4 prints as "doc 3 at 0 4", without positions as
// "doc 3".
void PrintTo(const DocPositions& posting, std::ostream* out) {
  *out << "doc " << posting.doc;
  if (!posting.positions.empty()) {
    *out << " at";
    for (const uint32_t position : posting.positions) *out << ' ' << position;
  }
}

Index create_index(const TempFolder& folder, Schema schema, IndexSettings settings) {
  return IndexBuilder().schema(std::move(schema)).settings(settings).create_in_dir(folder.path()).value();
}

// The meta starts with a document count of 0; write_segment() and merge_segments() attach the real
// count once it is known.
Segment new_segment(const Index& index) {
  return Segment(index, index.new_segment_meta(SegmentId::generate_random(), 0));
}

Segment write_segment(const Index& index, const std::vector<CompactDoc>& docs) {
  const Segment segment = new_segment(index);
  SegmentWriter writer = SegmentWriter::for_segment(64'000'000, segment).value();
  for (size_t i = 0; i < docs.size(); ++i) {
    AddOperation op;
    op.opstamp = i;
    op.document = docs[i];
    const Result<void> added = writer.add_document(op);
    // gtest evaluates the streamed message on failure alone, so error() is not touched on a good
    // result.
    EXPECT_TRUE(added.ok()) << added.error().to_string();
  }
  // Read before finalize(), which consumes the writer.
  const uint32_t max_doc = writer.max_doc();
  const Result<std::vector<Opstamp>> stamps = std::move(writer).finalize();
  EXPECT_TRUE(stamps.ok()) << stamps.error().to_string();
  return segment.with_max_doc(max_doc);
}

Segment with_deletes(const Segment& segment, const std::vector<uint32_t>& deleted, Opstamp opstamp) {
  const uint32_t max_doc = segment.meta().max_doc();
  BitSet alive = BitSet::with_max_value_and_full(max_doc);
  // Earlier deletes are carried over, since the new delete file has to describe the whole alive
  // set and not just the change.
  if (segment.meta().has_deletes()) {
    const SegmentReader reader = SegmentReader::open(segment).value();
    alive.intersect_update(reader.alive_bitset()->bitset());
  }
  for (const uint32_t doc : deleted) alive.remove(doc);
  // Counts old and new deletes together: with 10 documents, document 2 deleted earlier and 5 now,
  // 8 stay alive and the count is 2.
  const uint32_t num_deleted = max_doc - static_cast<uint32_t>(alive.len());
  Segment updated(segment.index(), segment.meta().with_delete_meta(num_deleted, opstamp));
  std::vector<uint8_t> body;
  // Low byte first: a max_doc of 300 (0x12C) is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(max_doc >> (8 * i)));
  alive.serialize_words(body);
  WritePtr file = updated.open_write(SegmentComponent::kDelete).value();
  EXPECT_TRUE(file.write_all(body).ok());
  EXPECT_TRUE(file.terminate().ok());
  return updated;
}

Segment merge_segments(const Index& index, const std::vector<Segment>& segments) {
  IndexMerger merger = IndexMerger::open(index.schema(), segments).value();
  const Segment merged = new_segment(index);
  SegmentSerializer serializer = SegmentSerializer::for_segment(merged).value();
  const Result<uint32_t> written = merger.write(std::move(serializer));
  EXPECT_TRUE(written.ok()) << written.error().to_string();
  // A failed write has already been recorded above; the count of 0 avoids reading a value the
  // result does not hold.
  return merged.with_max_doc(written.ok() ? *written : 0);
}

FieldTerms read_terms(const SegmentReader& reader, Field field, bool with_positions) {
  FieldTerms terms;
  const auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted.ok()) << inverted.error().to_string();
  if (!inverted.ok()) return terms;
  auto streamer = (*inverted)->term_dictionary().range().into_term_streamer();
  EXPECT_TRUE(streamer.ok());
  std::vector<uint32_t> positions;
  while (true) {
    const Result<bool> advanced = streamer->advance();
    EXPECT_TRUE(advanced.ok());
    if (!advanced.ok() || !*advanced) break;
    // Copied with its length, so key bytes of zero survive, as in the terms be_u64() builds.
    const std::string key(reinterpret_cast<const char*>(streamer->key().data()), streamer->key().size());
    const IndexRecordOption option =
        with_positions ? IndexRecordOption::kWithFreqsAndPositions : IndexRecordOption::kBasic;
    auto postings = (*inverted)->read_postings(streamer->term_info(), option);
    EXPECT_TRUE(postings.ok());
    std::vector<DocPositions>& docs = terms[key];
    // The postings start on their first document, so doc() is read before any advance(), unlike
    // the term streamer above, which has to advance first.
    for (uint32_t doc = postings->doc(); doc != TERMINATED; doc = postings->advance()) {
      DocPositions entry{doc, {}};
      if (with_positions) {
        positions.clear();
        postings->positions(positions);
        entry.positions = positions;
      }
      docs.push_back(std::move(entry));
    }
    EXPECT_EQ(docs.size(), streamer->term_info().doc_freq) << key;
  }
  return terms;
}

std::optional<std::vector<uint8_t>> read_fieldnorms(const SegmentReader& reader, Field field) {
  const auto section = reader.fieldnorms_readers().section(field);
  EXPECT_TRUE(section.ok());
  // Two cases give none: a read error, which the expectation has recorded, and a field without a
  // section, which is no failure.
  if (!section.ok() || !section->has_value()) return std::nullopt;
  std::vector<uint8_t> ids;
  for (uint32_t doc = 0; doc < (*section)->num_docs(); ++doc) ids.push_back((*section)->fieldnorm_id(doc));
  return ids;
}

// Copies a borrowed view into a value that owns its memory, recursing through arrays and objects.
// The as_...() results are dereferenced without a check because the case label has already fixed
// the type.
OwnedValue to_owned(const ValueView& view) {
  switch (view.type()) {
    case NodeType::kNull: return OwnedValue::null();
    case NodeType::kStr: return OwnedValue::str(std::string(*view.as_str()));
    case NodeType::kU64: return OwnedValue::u64(*view.as_u64());
    case NodeType::kI64: return OwnedValue::i64(*view.as_i64());
    case NodeType::kF64: return OwnedValue::f64(*view.as_f64());
    case NodeType::kDate: return OwnedValue::date(*view.as_date());
    case NodeType::kFacet: return OwnedValue::facet(Facet::from_encoded(std::string(*view.as_facet())));
    case NodeType::kBytes: {
      const auto bytes = *view.as_bytes();
      return OwnedValue::bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case NodeType::kIpAddr: return OwnedValue::ip_addr(*view.as_ip_addr());
    case NodeType::kBool: return OwnedValue::boolean(*view.as_bool());
    case NodeType::kPreTokStr: return OwnedValue::pre_tok_str(*view.as_pre_tok_str());
    case NodeType::kArray: {
      OwnedValue::Array elements;
      ArrayIter it = *view.as_array();
      while (const auto element = it.next()) elements.push_back(to_owned(*element));
      return OwnedValue::array(std::move(elements));
    }
    case NodeType::kObject: {
      OwnedValue::Object pairs;
      ObjectIter it = *view.as_object();
      while (const auto pair = it.next()) pairs.emplace_back(std::string(pair->first), to_owned(pair->second));
      return OwnedValue::object(std::move(pairs));
    }
  }
  return OwnedValue::null();
}

std::vector<std::pair<uint32_t, OwnedValue>> read_stored(const SegmentReader& reader, uint32_t doc) {
  std::vector<std::pair<uint32_t, OwnedValue>> values;
  const auto store = StoreReader::open(reader.store_file(), 10);
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return values;
  const auto document = store->fetch_doc(doc);
  EXPECT_TRUE(document.ok());
  if (!document.ok()) return values;
  for (const auto& [field, value] : document->field_values()) {
    // The decoded view is copied because `document` ends with this function.
    values.emplace_back(field.field_id(), to_owned(decode_compact_value(value)));
  }
  return values;
}

std::vector<uint64_t> committed_u64s(const Index& index) {
  std::vector<uint64_t> values;
  const IndexMeta meta = index.load_metas().value();
  for (const SegmentMeta& segment : meta.segments) {
    const SegmentReader reader = SegmentReader::open(Segment(index, segment)).value();
    for (auto it = reader.alive_doc_ids(); auto doc = it.next();) {
      for (const auto& [field, value] : read_stored(reader, *doc)) {
        if (field == 0) values.push_back(*value.as_u64());
      }
    }
  }
  // Segment order and document ids can shift with threads and merges; sorting lets tests compare
  // the values alone. Duplicates stay, so a document present twice shows up twice.
  std::sort(values.begin(), values.end());
  return values;
}

namespace {

std::string text_of(bool v) { return v ? "true" : "false"; }
std::string text_of(int64_t v) { return std::to_string(v); }
std::string text_of(uint64_t v) { return std::to_string(v); }
std::string text_of(double v) {
  // Default stream formatting keeps six significant digits: 2.0 reads "2" and 0.1234567 reads
  // "0.123457".
  std::ostringstream out;
  out << v;
  return out.str();
}
std::string text_of(DateTime v) { return std::to_string(v.into_timestamp_nanos()); }
std::string text_of(const Ipv6Addr& v) {
  std::string out;
  char hex[3];
  for (const uint8_t byte : v) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    out += hex;
  }
  return out;
}

// Indexed by document id; a document without a value keeps an empty row, so the result has
// num_rows rows whatever the column holds.
template <class T>
std::vector<std::vector<std::string>> rows_of(const Column<T>& column, uint32_t num_rows) {
  std::vector<std::vector<std::string>> rows(num_rows);
  std::vector<T> values;
  for (uint32_t row = 0; row < num_rows; ++row) {
    values.clear();
    column.values_for_doc(row, values);
    for (const T& value : values) rows[row].push_back(text_of(value));
  }
  return rows;
}

// This column type gives term ordinals per row, so a value takes a second step, from ordinal to
// bytes.
std::vector<std::vector<std::string>> rows_of(const BytesColumn& column, uint32_t num_rows) {
  std::vector<std::vector<std::string>> rows(num_rows);
  std::vector<uint64_t> ords;
  std::vector<uint8_t> bytes;
  for (uint32_t row = 0; row < num_rows; ++row) {
    ords.clear();
    column.term_ords(row, ords);
    for (const uint64_t ord : ords) {
      bytes.clear();
      EXPECT_TRUE(column.ord_to_bytes(ord, bytes).value());
      rows[row].emplace_back(bytes.begin(), bytes.end());
    }
  }
  return rows;
}

}  // namespace

FastColumns read_fast_columns(const SegmentReader& reader, std::string_view column_name) {
  FastColumns columns;
  const auto handles = reader.columnar_reader().read_columns(column_name);
  EXPECT_TRUE(handles.ok());
  if (!handles.ok()) return columns;
  for (const DynamicColumnHandle& handle : *handles) {
    const auto column = handle.open();
    EXPECT_TRUE(column.ok());
    if (!column.ok()) continue;
    // One name can hold columns of several types, hence the map by type. The generic lambda is
    // compiled for each alternative of the variant, so a new column type needs a rows_of() or
    // text_of() that accepts it.
    std::visit([&](const auto& c) { columns[handle.column_type()] = rows_of(c, reader.max_doc()); },
               column->column);
  }
  return columns;
}

SegmentContents read_contents(const SegmentReader& reader) {
  SegmentContents contents;
  contents.max_doc = reader.max_doc();
  const Schema& schema = reader.schema();
  for (uint32_t field = 0; field < schema.num_fields(); ++field) {
    contents.terms.push_back(read_terms(reader, Field(field), true));
    const auto inverted = reader.inverted_index(Field(field));
    contents.token_totals.push_back(inverted.ok() ? (*inverted)->total_num_tokens() : 0);
    contents.fieldnorms.push_back(read_fieldnorms(reader, Field(field)));
  }
  // Runs over all ids below max_doc, deleted documents included, whereas committed_u64s() visits
  // the alive ones alone.
  for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) contents.stored.push_back(read_stored(reader, doc));
  const auto columns = reader.columnar_reader().list_columns();
  EXPECT_TRUE(columns.ok());
  if (columns.ok()) {
    for (const auto& [name, handle] : *columns) {
      // A name can be listed once per type; the first visit reads all its types, so later ones are
      // skipped.
      if (!contents.fast_columns.contains(name)) contents.fast_columns[name] = read_fast_columns(reader, name);
    }
  }
  return contents;
}

std::optional<std::vector<uint8_t>> section_bytes(const Segment& segment, SegmentComponent component, Field field) {
  const auto file = segment.open_read(component);
  EXPECT_TRUE(file.ok());
  if (!file.ok()) return std::nullopt;
  const auto composite = CompositeFile::open(*file);
  EXPECT_TRUE(composite.ok());
  if (!composite.ok()) return std::nullopt;
  const std::optional<FileSlice> section = composite->open_read(field.field_id());
  // A missing section is a normal answer and records no failure, unlike the other empty returns
  // here.
  if (!section) return std::nullopt;
  const auto bytes = section->read_bytes();
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

std::vector<uint8_t> component_bytes(const Segment& segment, SegmentComponent component) {
  const auto file = segment.open_read(component);
  EXPECT_TRUE(file.ok());
  // A failed read and an empty body both return no bytes; the recorded failure tells them apart.
  if (!file.ok()) return {};
  const auto bytes = file->read_bytes();
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return {};
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// Highest byte first, so string order equals number order: 258 (0x0102) gives six zero bytes, then
// 01 and 02.
std::string be_u64(uint64_t value) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  return bytes;
}

}  // namespace quillon::testing_util
