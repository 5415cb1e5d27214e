/*
 * Merges the columns of several inputs into one file, following a plan that either stacks whole
 * inputs or picks source rows one by one. For each column group it opens and checks the inputs'
 * columns, drops those without surviving values, settles on one type, converts to it and writes
 * index, values and any dictionary through a sink. The key table notes each column's length and
 * closes the file. Values are visited through callbacks that cannot return errors, so damage met
 * there is kept in a shared fault and becomes an error after the walk.
 */
#include "engine/columnar/columnar_merge.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>

#include "engine/columnar/columnar_key_table.h"
#include "engine/columnar/compact_space.h"
#include "engine/columnar/typed_column_values.h"
#include "engine/common/error.h"
#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/sstable/sstable_writer.h"
#include "engine/sstable/term_merger.h"

namespace quillon {

namespace {


// For conversions the merge cannot make; damage found in an input is reported through
// columnar_corruption instead.
QuillonError invalid_input(std::string message) {
  return QuillonError::from_io_error(IoError(IoErrorKind::kInvalidInput, std::move(message)));
}

// The first damage met while a merged sequence is walked. The walk itself
// cannot stop with an error, so it records the damage, goes on with a
// harmless value, and the column is refused once the walk is over.
struct MergeFault {
  std::optional<std::string> what;
  // Keeps the first report only, as later ones may just follow from it.
  void set(std::string text) {
    if (!what) what = std::move(text);
  }
  Result<void> check() const {
    if (what) return columnar_corruption(*what);
    return {};
  }
};

// For str and bytes columns this counts the stored ordinals, one per value, and not the terms of
// the dictionary.
uint32_t num_values(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> uint32_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>) {
          return c.term_ord_column.values->num_vals();
        } else {
          return c.values->num_vals();
        }
      },
      column.column);
}

// What the opened column promises beyond what opening already checked: the
// rows of its index are its segment's rows, and the start offsets of a
// multivalued index never fall back (so every row's positions lie within
// the values).
Result<void> check_column_fits(const DynamicColumn& column, uint32_t segment_rows) {
  const ColumnIndex& index = column.column_index();
  if (index.is_empty()) return {};
  const uint32_t num_vals = num_values(column);
  auto rows_mismatch = [&](uint64_t rows) {
    return columnar_corruption("Column of " + std::to_string(rows) + " rows in a segment of " +
                               std::to_string(segment_rows) + " rows");
  };
  switch (index.cardinality()) {
    case ColumnCardinality::kFull:
      // A full column has exactly one value per row, so its value count stands in for the row
      // count.
      if (num_vals != segment_rows) return rows_mismatch(num_vals);
      return {};
    case ColumnCardinality::kOptional:
      if (index.optional_index()->num_rows() != segment_rows) return rows_mismatch(index.optional_index()->num_rows());
      return {};
    case ColumnCardinality::kMultivalued: {
      const ColumnValues<uint64_t>& starts = *index.start_index();
      // Without an optional index the starts have one entry more than there are rows: 0, 2, 2, 5
      // describes three rows. An empty list wraps to 2^64-1, which no 32-bit row count equals, so
      // it is refused as well.
      const uint64_t rows = index.optional_index() != nullptr ? index.optional_index()->num_rows()
                                                              : uint64_t{starts.num_vals()} - 1;
      if (rows != segment_rows) return rows_mismatch(rows);
      uint64_t previous = 0;
      // Equal neighbours are fine and mean a row without values; 0, 2, 1 is refused at its third
      // entry.
      for (uint32_t k = 0; k < starts.num_vals(); ++k) {
        const uint64_t start = starts.get_val(k);
        if (start < previous) return columnar_corruption("Multivalued start offsets fall back");
        previous = start;
      }
      return {};
    }
  }
  return {};
}

// The merged values of one column in output row order. `readers` holds per
// input a reader (nullptr where the input has no column); get(reader, pos)
// reads one value.
template <class T, class Reader, class Get>
std::function<void(const std::function<void(T)>&)> merged_values(const std::vector<ColumnIndex>& indexes,
                                                                  const std::vector<const Reader*>& readers,
                                                                  const MergeRowPlan& plan, MergeFault& fault,
                                                                  Get get) {
  // Everything but `get` is captured by reference, so indexes, readers, plan and fault must
  // outlive the returned function. The values are read anew on each call, not stored.
  return [&indexes, &readers, &plan, &fault, get](const std::function<void(T)>& visit) {
    if (plan.as_stacked() != nullptr) {
      // Stacking keeps all rows in input order, so the values can be copied straight through
      // without asking the index. An input without the column adds nothing.
      for (size_t i = 0; i < readers.size(); ++i) {
        const Reader* reader = readers[i];
        if (reader == nullptr) continue;
        const uint32_t n = reader->num_vals();
        for (uint32_t pos = 0; pos < n; ++pos) visit(get(i, *reader, pos));
      }
      return;
    }
    for (const SourceRow& source : plan.as_shuffled()->source_rows) {
      // A wrong ordinal is a broken plan and therefore a caller's error, unlike the damaged range
      // below, which comes from a file.
      if (source.segment_ordinal >= indexes.size() || source.segment_ordinal >= readers.size()) {
        panic("assertion failed: segment ordinal within the merged inputs");
      }
      const Reader* reader = readers[source.segment_ordinal];
      if (reader == nullptr) continue;
      const RowRange range = indexes[source.segment_ordinal].value_row_ids(source.row);
      // The row is skipped, so fewer values come out than the merged index expects. That does no
      // harm because the recorded fault refuses the whole column.
      if (range.end > reader->num_vals()) {
        fault.set("Column index points beyond the column values");
        continue;
      }
      for (uint32_t pos = range.start; pos < range.end; ++pos) visit(get(source.segment_ordinal, *reader, pos));
    }
  };
}

// A numerical-family column in the u64 domain; nullptr for other kinds.
std::shared_ptr<const ColumnValues<uint64_t>> u64_values(const DynamicColumn& column) {
  // The views present the other numerical types as u64, so one merge path and one serialiser serve
  // all five. The caller must keep the returned pointer as long as it reads from it.
  return std::visit(
      [](const auto& c) -> std::shared_ptr<const ColumnValues<uint64_t>> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Column<uint64_t>>) {
          return c.values;
        } else if constexpr (std::is_same_v<C, Column<int64_t>>) {
          return std::make_shared<const U64View<int64_t>>(c.values);
        } else if constexpr (std::is_same_v<C, Column<double>>) {
          return std::make_shared<const U64View<double>>(c.values);
        } else if constexpr (std::is_same_v<C, Column<bool>>) {
          return std::make_shared<const U64View<bool>>(c.values);
        } else if constexpr (std::is_same_v<C, Column<DateTime>>) {
          return std::make_shared<const U64View<DateTime>>(c.values);
        } else {
          return nullptr;
        }
      },
      column.column);
}

// Rows checked on their way to the optional-index writer.
U32Iterable checked_rows(const U32Iterable& rows, uint32_t num_rows, bool& bad) {
  // Bad rows are flagged and held back, so the writer behind `visit` sees strictly ascending rows
  // below `num_rows`. With 5 rows the sequence 1, 1, 7 passes on a single 1. The flag means
  // something only after the walk.
  return [&rows, num_rows, &bad](const std::function<void(uint32_t)>& visit) {
    // Kept in 64 bits so that the row after 4294967295 does not wrap to 0 and let earlier rows in
    // again.
    uint64_t next = 0;
    rows([&](uint32_t row) {
      if (row < next || row >= num_rows) {
        bad = true;
        return;
      }
      next = uint64_t{row} + 1;
      visit(row);
    });
  };
}

// Collects the ordinals that live rows still refer to, so that terms used only by deleted rows can
// be dropped. The term count must fit in 32 bits, which merge_dictionaries makes sure of before
// the call.
Result<BitSet> term_use_set(const BytesColumn& column, const BitSet& live_rows) {
  const uint64_t num_terms = column.num_terms();
  BitSet used = BitSet::with_max_value(static_cast<uint32_t>(num_terms));
  const ColumnIndex& index = column.term_ord_column.index;
  const ColumnValues<uint64_t>& ords = *column.term_ord_column.values;
  BitSetIter it = live_rows.iter();
  while (const std::optional<uint32_t> row = it.next()) {
    const RowRange range = index.value_row_ids(*row);
    // This loop is no callback, so it can return the error at once and needs no MergeFault.
    if (range.end > ords.num_vals()) return columnar_corruption("Column index points beyond the column values");
    for (uint32_t pos = range.start; pos < range.end; ++pos) {
      const uint64_t ord = ords.get_val(pos);
      if (ord >= num_terms) return columnar_corruption("Term ordinal beyond the column dictionary");
      used.insert(static_cast<uint32_t>(ord));
    }
  }
  return used;
}

// A writer that appends to a sink, for the dictionary's table writer.
class SinkWrite final : public TerminatingWrite {
 public:
  // Holds a reference only, so the sink must outlive the table writer that owns this object.
  explicit SinkWrite(ByteSink& sink) : sink_(sink) {}
  Result<size_t, IoError> write(std::span<const uint8_t> bytes) override {
    // The whole span is taken and reported as written. A failed spill does not show here;
    // merge_fast_fields asks the sink for its status after each column.
    sink_.bytes().insert(sink_.bytes().end(), bytes.begin(), bytes.end());
    sink_.spill();
    return bytes.size();
  }
  // Flushing and terminating do nothing because the dictionary is one part of a longer output:
  // index, values and further columns follow in the same sink.
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override { return {}; }

 private:
  ByteSink& sink_;
};

// Sets `len` on success only; the caller writes it behind the values.
Result<void> write_index(const MergedColumnIndex& index, ByteSink& out, uint32_t& len) {
  auto written = columnar_merge::serialize_merged_column_index(index, out);
  if (!written.ok()) return columnar_error(std::move(written).error());
  len = *written;
  return {};
}

Result<void> write_values(const U64Iterable& values, const MergeFault& fault, ByteSink& out) {
  auto written = columnar_merge::serialize_merged_values(values, kColumnValuesCodecs, out);
  // Looked at before the write result, since damage in the input may be the very reason the write
  // failed and tells more about it.
  QUILLON_TRY(fault.check());
  if (!written.ok()) return QuillonError::from_io_error(std::move(written).error());
  return {};
}

// The plan comes from the segments' metadata, the row counts from their
// ".fast" files: a disagreement means a damaged file, not a broken caller.
Result<void> check_plan_fits(const MergeRowPlan& plan, const std::vector<uint32_t>& rows_per_input) {
  if (const MergeRowPlan::Stacked* stacked = plan.as_stacked()) {
    if (stacked->row_ends.size() != rows_per_input.size()) panic("assertion failed: one row end per input");
    uint64_t total = 0;
    for (size_t i = 0; i < rows_per_input.size(); ++i) {
      // Row ends are running totals: inputs of 3 and 4 rows need the ends 3 and 7. The sum is
      // 64-bit so that it cannot wrap into a match.
      total += rows_per_input[i];
      if (stacked->row_ends[i] != total) {
        return columnar_corruption("Fast field file of input " + std::to_string(i) + " holds " +
                       std::to_string(rows_per_input[i]) + " rows, not what its segment has");
      }
    }
    return {};
  }
  const MergeRowPlan::Shuffled& shuffled = *plan.as_shuffled();
  if (shuffled.live_rows.size() != rows_per_input.size()) panic("assertion failed: one live row set per input");
  for (const SourceRow& source : shuffled.source_rows) {
    if (source.segment_ordinal >= rows_per_input.size()) panic("assertion failed: source row within the inputs");
    // Unlike the stacked case, only rows the plan really takes are tested, since a shuffled plan
    // need not name every row of an input.
    if (source.row >= rows_per_input[source.segment_ordinal]) {
      return columnar_corruption("Fast field file of input " + std::to_string(source.segment_ordinal) + " holds " +
                     std::to_string(rows_per_input[source.segment_ordinal]) + " rows, fewer than its segment has");
    }
  }
  return {};
}

}  // namespace

namespace columnar_merge {

Result<uint32_t, IoError> serialize_merged_column_index(const MergedColumnIndex& index, ByteSink& out) {
  const uint64_t begin = out.position();
  // The cardinality byte comes first. A full or empty index matches neither branch below and
  // consists of this byte alone.
  out.bytes().push_back(static_cast<uint8_t>(index.cardinality()));
  bool bad_rows = false;
  if (const auto* optional = std::get_if<MergedColumnIndex::Optional>(&index.value)) {
    optional_index::serialize_optional_index(checked_rows(optional->non_null_rows, optional->num_rows, bad_rows),
                                             optional->num_rows, out);
  } else if (const auto* multi = std::get_if<MergedColumnIndex::Multivalued>(&index.value)) {
    const U32Iterable& offsets = multi->start_offsets;
    QUILLON_TRY(multivalued_index::serialize_multivalued_index(
        checked_rows(multi->value_rows, multi->num_rows, bad_rows), multi->num_rows,
        [&offsets](const std::function<void(uint64_t)>& visit) { offsets([&](uint32_t v) { visit(v); }); }, out));
  }
  // Known only once the rows have been walked. By then bytes are in the sink, and they stay there
  // while the error ends the merge.
  if (bad_rows) return invalid_data("Merged column rows out of order");
  // Measured from `begin` because the sink already holds earlier output: from position 100 to 140
  // the index is 40 bytes long.
  return static_cast<uint32_t>(out.position() - begin);
}

Result<void, IoError> serialize_merged_values(const U64Iterable& values, std::span<const ColumnCodecType> candidates,
                                              ByteSink& out) {
  return column_values::serialize_u64_based_column_values(values, candidates, out);
}

// Decides whether an input's column takes part in the merge at all. It stops at the first
// surviving value and does not count them.
bool has_live_values(const DynamicColumn& column, size_t input_ordinal, const MergeRowPlan& plan) {
  if (num_values(column) == 0) return false;
  const MergeRowPlan::Shuffled* shuffled = plan.as_shuffled();
  // A stacked plan deletes nothing, so having values is enough; likewise an input without a live
  // row set keeps all its rows.
  if (shuffled == nullptr) return true;
  if (input_ordinal >= shuffled->live_rows.size()) panic("assertion failed: one live row set per input");
  const std::optional<BitSet>& live = shuffled->live_rows[input_ordinal];
  if (!live) return true;
  const ColumnIndex& index = column.column_index();
  if (index.is_empty()) return false;
  switch (index.cardinality()) {
    case ColumnCardinality::kFull:
      return live->len() > 0;
    case ColumnCardinality::kOptional: {
      const OptionalIndex& optional = *index.optional_index();
      // Goes from the rows that have a value to the live set: the k-th non-null row is looked up
      // and tested, in ascending order of k.
      OptionalIndexSelectCursor cursor = optional.select_cursor();
      for (uint32_t k = 0; k < optional.num_non_null_rows(); ++k) {
        if (live->contains(cursor.select(k))) return true;
      }
      return false;
    }
    case ColumnCardinality::kMultivalued: {
      // Here the walk is the other way round, from each live row to the question whether it has a
      // value.
      BitSetIter it = live->iter();
      while (const std::optional<uint32_t> row = it.next()) {
        if (index.has_value(*row)) return true;
      }
      return false;
    }
  }
  return false;
}

ColumnType merged_numerical_type(const std::vector<const DynamicColumn*>& columns) {
  // Both integer types start as possible and columns can only rule them out, so the order of the
  // columns does not matter.
  bool fits_i64 = true;
  bool fits_u64 = true;
  for (const DynamicColumn* column : columns) {
    if (const auto* c = column->get<Column<int64_t>>(); c != nullptr && column->type == ColumnType::kI64) {
      // Minimum and maximum are enough, as every value lies between them. A minimum of -1 rules
      // out U64, while an I64 column never rules out I64.
      for (const int64_t v : {c->min_value(), c->max_value()}) fits_u64 = fits_u64 && v >= 0;
    } else if (const auto* u = column->get<Column<uint64_t>>(); u != nullptr && column->type == ColumnType::kU64) {
      for (const uint64_t v : {u->min_value(), u->max_value()}) {
        // The comparison is strict, so a u64 maximum of 2^63-1 already rules out I64, the same
        // bound the column writer's tests show for fresh columns.
        fits_i64 = fits_i64 && v < static_cast<uint64_t>(INT64_MAX);
      }
    } else if (column->get<Column<double>>() != nullptr && column->type == ColumnType::kF64) {
      fits_i64 = false;
      fits_u64 = false;
    } else {
      panic("All columns re required to be numerical");
    }
  }
  // I64 wins when both fit. A column with minimum -5 beside one with maximum 2^63 fits neither,
  // and F64 is left.
  if (fits_i64) return ColumnType::kI64;
  if (fits_u64) return ColumnType::kU64;
  return ColumnType::kF64;
}

ColumnType merged_type(const std::vector<std::optional<DynamicColumn>>& columns,
                       std::optional<ColumnType> required_type) {
  // A required type is taken without looking at the columns; whether they can follow is decided by
  // convert_column.
  if (required_type) return *required_type;
  std::vector<const DynamicColumn*> present;
  for (const auto& column : columns) {
    if (column) present.push_back(&*column);
  }
  if (present.empty()) panic("assertion failed: a merged column group without columns has a required type");
  // With one common type the values are not looked at, so two U64 columns stay U64 even if all
  // their values would fit I64.
  const bool one_type = std::all_of(present.begin(), present.end(),
                                    [&](const DynamicColumn* c) { return c->type == present.front()->type; });
  if (one_type) return present.front()->type;
  return merged_numerical_type(present);
}

Result<DynamicColumn> convert_column(const DynamicColumn& column, ColumnType merged_type) {
  // Types outside the numerical ones are never converted: a column either has the merged type
  // already or the merge fails.
  if (!numerical_type_of(merged_type)) {
    if (column.type != merged_type) {
      return invalid_input(std::string("Cannot coerce column of type `") + column_type_name(column.type) + "` to `" +
                           column_type_name(merged_type) + "`");
    }
    return column;
  }
  if (column.type == merged_type) return column;
  const auto* as_i64 = column.type == ColumnType::kI64 ? column.get<Column<int64_t>>() : nullptr;
  const auto* as_u64 = column.type == ColumnType::kU64 ? column.get<Column<uint64_t>>() : nullptr;
  // Leaving the switch means there is no conversion, for example from F64 to an integer type, and
  // leads to the error at the end.
  switch (merged_type) {
    case ColumnType::kI64:
      // A maximum of 2^63 or more turns negative in this cast, so the sign test checks that all
      // values fit.
      if (as_u64 != nullptr && static_cast<int64_t>(as_u64->max_value()) >= 0) {
        // The index is taken over unchanged, since rows and positions do not depend on the value
        // type; only the values get a converting reader.
        return DynamicColumn{ColumnType::kI64,
                             Column<int64_t>{as_u64->index, std::make_shared<const CoercedColumnValues<uint64_t, int64_t>>(
                                                                as_u64->values)}};
      }
      break;
    case ColumnType::kU64:
      // The minimum alone decides, as every non-negative i64 fits in a u64.
      if (as_i64 != nullptr && as_i64->min_value() >= 0) {
        return DynamicColumn{ColumnType::kU64,
                             Column<uint64_t>{as_i64->index, std::make_shared<const CoercedColumnValues<int64_t, uint64_t>>(
                                                                 as_i64->values)}};
      }
      break;
    case ColumnType::kF64:
      // Integers are accepted for F64 without a range check, although a double cannot hold every
      // integer beyond 2^53 exactly.
      if (as_i64 != nullptr) {
        return DynamicColumn{ColumnType::kF64,
                             Column<double>{as_i64->index,
                                            std::make_shared<const CoercedColumnValues<int64_t, double>>(as_i64->values)}};
      }
      if (as_u64 != nullptr) {
        return DynamicColumn{ColumnType::kF64,
                             Column<double>{as_u64->index,
                                            std::make_shared<const CoercedColumnValues<uint64_t, double>>(as_u64->values)}};
      }
      break;
    default:
      break;
  }
  return invalid_input("");
}

// Merges the sorted dictionaries into one and fills `remap` with the new ordinal for each old one.
// Terms kept get dense ordinals in byte order: from the inputs {a, c} and {b, c} come a, b, c,
// with the tables {0, 2} and {1, 2}. When rows are shuffled, a term survives only if some input
// still uses it. Returns the length of the dictionary written.
Result<uint32_t> merge_dictionaries(const std::vector<const BytesColumn*>& columns, const MergeRowPlan& plan,
                                    OrdinalRemap& remap, ByteSink& out) {
  const MergeRowPlan::Shuffled* shuffled = plan.as_shuffled();
  if (shuffled != nullptr && shuffled->live_rows.size() != columns.size()) {
    panic("assertion failed: `(left == right)` term use sets and live row sets");
  }
  remap.tables.clear();
  remap.declared_terms.clear();
  std::vector<std::pair<SSTableStreamer<VoidValueReader>, size_t>> streams;
  std::vector<std::optional<BitSet>> term_use(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const BytesColumn* column = columns[i];
    if (column == nullptr) {
      // An input without the column still gets an entry and an empty stream, so that position i
      // means the same input in all these lists.
      remap.add_input(0);
      streams.emplace_back(SSTableStreamer<VoidValueReader>::empty(), i);
      continue;
    }
    const uint64_t num_terms = column->num_terms();
    // Term-use sets index terms with u32.
    if (num_terms > UINT32_MAX) return columnar_corruption("Column dictionary declares more terms than it can hold");
    remap.add_input(num_terms);
    auto stream = column->dictionary->stream<VoidValueReader>();
    if (!stream.ok()) return columnar_error(std::move(stream).error());
    streams.emplace_back(std::move(stream).value(), i);
    // Without a live row set the entry stays empty, which later counts as every term of this input
    // being in use.
    if (shuffled != nullptr && shuffled->live_rows[i]) {
      QUILLON_TRY_ASSIGN(BitSet used, term_use_set(*column, *shuffled->live_rows[i]));
      term_use[i] = std::move(used);
    }
  }

  const uint64_t begin = out.position();
  VoidSSTableWriter writer{WritePtr(std::make_unique<SinkWrite>(out))};
  TermMerger<VoidValueReader> merger(std::move(streams));
  std::vector<uint8_t> previous_key;
  bool first = true;
  uint64_t next_ordinal = 0;
  while (merger.advance()) {
    const std::span<const uint8_t> key = merger.key();
    // A damaged dictionary out of order would otherwise trip the writer's
    // own order check.
    if (!first && !std::lexicographical_compare(previous_key.begin(), previous_key.end(), key.begin(), key.end())) {
      return columnar_corruption("Column dictionary terms out of order");
    }
    first = false;
    // Copied because the key is only a view into the merger, which moves on with the next advance.
    previous_key.assign(key.begin(), key.end());
    const auto current = merger.current_streamers();
    // Stacked merges keep every term, including those no value refers to.
    bool keep = shuffled == nullptr;
    for (const auto& c : current) {
      const uint64_t ord = c.streamer->term_ord();
      std::vector<uint64_t>& table = remap.tables[c.segment_ord];
      // Ordinals must arrive as 0, 1, 2 and so on, each equal to the number of terms seen from
      // that input. The second test stops a stream that runs past its declared count, before the
      // ordinal is used on the term-use set.
      if (ord != table.size() || ord >= remap.declared_terms[c.segment_ord]) {
        return columnar_corruption("Column dictionary holds more terms than it declares");
      }
      // Every term takes a slot, dropped or not, so that old ordinals stay valid positions. A kept
      // term has its 0 replaced below; a dropped one keeps it, and no live row refers to it.
      table.push_back(0);
      const std::optional<BitSet>& used = term_use[c.segment_ord];
      if (!used || used->contains(static_cast<uint32_t>(ord))) keep = true;
    }
    if (!keep) continue;
    auto inserted = writer.insert(key);
    if (!inserted.ok()) return QuillonError::from_io_error(std::move(inserted).error());
    for (const auto& c : current) remap.tables[c.segment_ord][c.streamer->term_ord()] = next_ordinal;
    ++next_ordinal;
  }
  // The loop ends both at the end of the terms and on a failed read, so the status tells them
  // apart before the dictionary is finished.
  if (!merger.status().ok()) return columnar_error(merger.status().error());
  for (size_t i = 0; i < columns.size(); ++i) {
    // Catches a dictionary that ends early, which would leave valid ordinals without a slot in the
    // table.
    if (remap.tables[i].size() != remap.declared_terms[i]) {
      return columnar_corruption("Column dictionary holds fewer terms than it declares");
    }
  }
  auto finished = std::move(writer).finish();
  if (!finished.ok()) return QuillonError::from_io_error(std::move(finished).error());
  auto flushed = finished->flush();
  if (!flushed.ok()) return QuillonError::from_io_error(std::move(flushed).error());
  return static_cast<uint32_t>(out.position() - begin);
}

Result<void> merge_column(ColumnType column_type, const std::vector<uint32_t>& rows_per_input,
                          const std::vector<std::optional<DynamicColumn>>& columns, const MergeRowPlan& plan,
                          ByteSink& out) {
  if (columns.size() != rows_per_input.size()) panic("assertion failed: one column slot per input");
  std::vector<ColumnIndex> indexes;
  indexes.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    indexes.push_back(columns[i] ? columns[i]->column_index() : ColumnIndex::empty(rows_per_input[i]));
  }
  const MergedColumnIndex merged_index = column_index::merge_indexes(indexes, plan);
  MergeFault fault;
  uint32_t index_len = 0;

  switch (column_type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
    case ColumnType::kBool:
    case ColumnType::kDateTime: {
      // Holds the u64 views alive while the raw pointers in `readers` are used; several of them
      // are created just for this merge and have no other owner.
      std::vector<std::shared_ptr<const ColumnValues<uint64_t>>> owned(columns.size());
      std::vector<const ColumnValues<uint64_t>*> readers(columns.size(), nullptr);
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i]) owned[i] = u64_values(*columns[i]);
        readers[i] = owned[i].get();
      }
      // The index goes out ahead of the values, and its length is put after them as the last four
      // bytes.
      QUILLON_TRY(write_index(merged_index, out, index_len));
      const U64Iterable values = merged_values<uint64_t>(
          indexes, readers, plan, fault,
          [](size_t, const ColumnValues<uint64_t>& reader, uint32_t pos) { return reader.get_val(pos); });
      QUILLON_TRY(write_values(values, fault, out));
      put_u32_le(out.bytes(), index_len);
      return {};
    }
    case ColumnType::kStr:
    case ColumnType::kBytes: {
      std::vector<const BytesColumn*> dictionaries(columns.size(), nullptr);
      std::vector<const ColumnValues<uint64_t>*> readers(columns.size(), nullptr);
      for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i]) continue;
        if (const BytesColumn* bytes = columns[i]->get<BytesColumn>()) {
          dictionaries[i] = bytes;
          readers[i] = bytes->term_ord_column.values.get();
        }
      }
      OrdinalRemap remap;
      // The dictionary has to come first: writing it fills `remap`, which the ordinals below are
      // translated with.
      QUILLON_TRY_ASSIGN(const uint32_t dictionary_len, merge_dictionaries(dictionaries, plan, remap, out));
      QUILLON_TRY(write_index(merged_index, out, index_len));
      const U64Iterable ordinals = merged_values<uint64_t>(
          indexes, readers, plan, fault,
          [&remap, &fault](size_t input, const ColumnValues<uint64_t>& reader, uint32_t pos) -> uint64_t {
            const uint64_t ord = reader.get_val(pos);
            const std::vector<uint64_t>& table = remap.tables[input];
            // For inputs with a live row set, term_use_set has already refused such ordinals. For
            // the others this is the first test, and the 0 returned only lets the walk finish.
            if (ord >= table.size()) {
              fault.set("Term ordinal beyond the column dictionary");
              return 0;
            }
            return table[ord];
          });
      QUILLON_TRY(write_values(ordinals, fault, out));
      // Both lengths close the column, so the parts are dictionary, index, values, index length
      // and dictionary length.
      put_u32_le(out.bytes(), index_len);
      put_u32_le(out.bytes(), dictionary_len);
      return {};
    }
    case ColumnType::kIpAddr: {
      std::vector<const ColumnValues<Ipv6Addr>*> readers(columns.size(), nullptr);
      for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i]) continue;
        if (const auto* ip = columns[i]->get<Column<Ipv6Addr>>()) readers[i] = ip->values.get();
      }
      QUILLON_TRY(write_index(merged_index, out, index_len));
      // Addresses are 128 bits wide and do not fit the u64 path, so they have their own
      // serialiser; the fault is again checked before the write result.
      const compact_space::U128Iterable values = merged_values<u128>(
          indexes, readers, plan, fault,
          [](size_t, const ColumnValues<Ipv6Addr>& reader, uint32_t pos) { return ip_to_u128(reader.get_val(pos)); });
      auto written = compact_space::serialize_u128_column_values(values, out);
      QUILLON_TRY(fault.check());
      if (!written.ok()) return QuillonError::from_io_error(std::move(written).error());
      put_u32_le(out.bytes(), index_len);
      return {};
    }
  }
  return {};
}

Result<void> merge_fast_fields(const std::vector<const ColumnarReader*>& inputs,
                               const std::vector<std::pair<std::string, ColumnType>>& required_columns,
                               const MergeRowPlan& plan, WritePtr& output, size_t spill_bytes) {
  std::vector<uint32_t> rows_per_input;
  rows_per_input.reserve(inputs.size());
  for (const ColumnarReader* input : inputs) rows_per_input.push_back(input->num_rows());
  // Done before anything is written, and needed later: rows named by the plan can then be looked
  // up in the inputs without further checks against their row counts.
  QUILLON_TRY(check_plan_fits(plan, rows_per_input));

  ColumnarKeyTableWriter key_table;
  QUILLON_TRY_ASSIGN(const GroupedColumns groups, group_columns(inputs, required_columns));
  ByteSink sink(output, spill_bytes);
  for (const auto& [group_key, group] : groups) {
    const std::string& name = group_key.first;
    // A name holding 0x00 cannot be told apart from its key's separator and
    // would break the key order; fresh files never hold one.
    if (name.find('\0') != std::string::npos) continue;
    if (group.columns.size() != inputs.size()) panic("assertion failed: one column slot per input");
    std::vector<std::optional<DynamicColumn>> columns(inputs.size());
    bool any = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!group.columns[i]) continue;
      QUILLON_TRY_ASSIGN(DynamicColumn column, group.columns[i]->open());
      // Comes before has_live_values, which already walks the index and looks up rows in it.
      QUILLON_TRY(check_column_fits(column, rows_per_input[i]));
      // Leaves the slot empty, so the column has no say in the merged type: an F64 column whose
      // rows are all deleted does not turn an I64 column into F64.
      if (!has_live_values(column, i, plan)) continue;
      columns[i] = std::move(column);
      any = true;
    }
    // A required column is written even if no input has a value for it; any other group without
    // live values disappears from the output.
    if (!any && !group.required_column_type) continue;
    const ColumnType type = merged_type(columns, group.required_column_type);
    for (auto& column : columns) {
      if (!column) continue;
      // Replaces the column in its slot, so merge_column finds all present columns in the one type
      // it is given.
      QUILLON_TRY_ASSIGN(DynamicColumn converted, convert_column(*column, type));
      column = std::move(converted);
    }
    const uint64_t start = sink.position();
    QUILLON_TRY(merge_column(type, rows_per_input, columns, plan, sink));
    // Spilling happens deep inside the serialisers, so write errors gather in the sink and are
    // asked for here, before the column is entered in the key table.
    auto written = sink.status();
    if (!written.ok()) return QuillonError::from_io_error(std::move(written).error());
    // The recorded length must cover all bytes since the previous column, as the table adds up the
    // lengths to get the ranges. Keys must ascend, so this depends on the order in which the
    // groups come.
    auto added = key_table.record_column(column_key(name, type), sink.position() - start);
    if (!added.ok()) return QuillonError::from_io_error(std::move(added).error());
  }
  // Has to happen before the key table writes to the same output; otherwise column bytes still
  // held in the sink would land behind the table.
  auto rest = sink.finish();
  if (!rest.ok()) return QuillonError::from_io_error(std::move(rest).error());
  auto finished = std::move(key_table).finish(plan.num_rows(), output);
  if (!finished.ok()) return QuillonError::from_io_error(std::move(finished).error());
  return {};
}

}  // namespace columnar_merge

}  // namespace quillon
