/*
 * Collects typed field values row by row in memory and turns them into the bytes of one columnar
 * file. Each record call looks up the column's small state in the hash map for its type and
 * appends an encoded operation to a log in a shared arena; text and byte terms first go through a
 * dictionary per column, so their logs hold term ids. serialize() gathers the columns of all maps,
 * sorts them by key, replays each log into reused buffers and passes the finished column to the
 * key table writer. The final type of a numerical column is settled only at that point.
 */
#include "engine/columnar/columnar_writer.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/columnar/column_index.h"
#include "engine/columnar/column_operation.h"
#include "engine/columnar/column_values.h"
#include "engine/columnar/column_writer.h"
#include "engine/columnar/columnar_key_table.h"
#include "engine/columnar/dictionary_column_writer.h"
#include "engine/columnar/typed_column_values.h"
#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/sstable/sstable_writer.h"
#include "engine/stacker/memory_arena.h"
#include "engine/stacker/shared_arena_hashmap.h"

namespace quillon {

namespace {

// The state of a str or bytes column: its log plus the dictionary (by
// position in the writer's list) that hands out its term ids.
struct DictionaryColumnWriter {
  ColumnWriter column_writer;
  // Index into State::dictionaries. A pointer would dangle when that vector grows, while the index
  // stays valid.
  uint32_t dictionary_id = 0;
  // Has no effect while recording; it is passed on when the column is serialized, so it covers
  // rows recorded before it was set too.
  bool sort_values_within_row = false;
};
// The hash maps hand this state out and take it back as a plain copy stored in an arena, so it
// must not own memory. That is why the dictionary is referred to by id.
static_assert(std::is_trivially_copyable_v<DictionaryColumnWriter>);

// Only a view: the text must stay alive for as long as the span is used.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}


// The value as stored in a column of `column_type`. The recorded types never
// exceed what the column type holds (the stored type is chosen from them), so
// a value that does not fit means the writer's bookkeeping is broken.
uint64_t numerical_to_u64(const NumericalValue& value, NumericalType column_type) {
  auto misfit = [&]() {
    panic("Invalid column value: " + value.to_string() + " in a column written as " +
          numerical_type_name(column_type));
  };
  switch (column_type) {
    case NumericalType::kI64:
      if (const auto* i = std::get_if<int64_t>(&value.value)) return to_u64<int64_t>(*i);
      if (const auto* u = std::get_if<uint64_t>(&value.value)) {
        // 2^63 - 1 is the largest unsigned value that fits an I64 column; 2^63 panics here, where
        // the cast below would turn it into a negative number.
        if (*u > static_cast<uint64_t>(INT64_MAX)) misfit();
        return to_u64<int64_t>(static_cast<int64_t>(*u));
      }
      misfit();
      break;
    case NumericalType::kU64:
      if (const auto* u = std::get_if<uint64_t>(&value.value)) return *u;
      if (const auto* i = std::get_if<int64_t>(&value.value)) {
        // A negative number has no place in a U64 column, and the cast would make it a huge
        // positive one.
        if (*i < 0) misfit();
        return static_cast<uint64_t>(*i);
      }
      misfit();
      break;
    case NumericalType::kF64:
      if (const auto* f = std::get_if<double>(&value.value)) return to_u64<double>(*f);
      // A double holds integers exactly only up to 2^53. Beyond that they are rounded, so
      // 9007199254740993 is stored as 9007199254740992.
      if (const auto* i = std::get_if<int64_t>(&value.value)) return to_u64<double>(static_cast<double>(*i));
      return to_u64<double>(static_cast<double>(std::get<uint64_t>(value.value)));
  }
  return 0;
}

// Walks a bool or IP address log: on_row(row) for each row start,
// on_value(payload) for each value. The log comes from this process, so a
// malformed one is a broken invariant.
template <class OnRow, class OnValue>
void for_each_logged_operation(std::span<const uint8_t> log, OnRow&& on_row, OnValue&& on_value) {
  // Each operation is a metadata byte followed by its payload. Bit 0x40 marks a value and the low
  // six bits give the payload length, so 0x02 0x70 0x11 starts row 0x1170 (4464) and 0x41 0x01 is
  // a value with the single byte 1.
  size_t pos = 0;
  while (pos < log.size()) {
    const uint8_t meta = log[pos++];
    if (meta & 0x80) panic("Invalid op metadata byte");
    const size_t len = meta & 0x3F;
    // Compared with what is left of the log: pos is at most log.size() here, so the subtraction
    // cannot wrap.
    if (len > log.size() - pos) panic("Column operation log ends inside an operation");
    const std::span<const uint8_t> payload = log.subspan(pos, len);
    pos += len;
    if (meta & 0x40) {
      on_value(payload);
      continue;
    }
    // Keeps the shifts below at 24 bits or less; a fifth byte would shift a 32-bit number by its
    // full width.
    if (len > 4) panic("Column operation payload too long for a u32");
    uint32_t row = 0;
    // Little-endian, and high bytes may be missing: they count as zero, so an empty payload is row
    // 0.
    for (size_t i = 0; i < len; ++i) row |= static_cast<uint32_t>(payload[i]) << (8 * i);
    on_row(row);
  }
}

// Buffers that serve every column of a segment in turn; cleared, never
// shrunk.
struct SerializeBuffers {
  std::vector<uint8_t> log;
  // The bytes of the column in progress. The serializers append to it, so it has to be emptied
  // before each column.
  std::vector<uint8_t> column;
  DictionaryColumnBuffers index_and_values;  // u64 values, optional rows, multivalued builder
  std::vector<u128> u128_values;
  std::vector<NumericalColumnOperation> numerical_ops;
  std::vector<TermIdOperation> term_ops;
  // The term bytes are views into the writer's arena, which must outlive this list.
  std::vector<DictionaryTerm> terms;
};

// Turns the row starts and values of one log into a column index input, by
// the column's final cardinality.
class RowCollector {
 public:
  // Clears the row buffers it borrows, so only one collector may be at work on a set of buffers at
  // a time. The values vector is left to the caller to clear.
  RowCollector(ColumnCardinality cardinality, SerializeBuffers& buffers)
      : cardinality_(cardinality),
        rows_(buffers.index_and_values.optional_rows),
        builder_(buffers.index_and_values.multivalued) {
    rows_.clear();
    builder_.value_rows.clear();
    builder_.start_offsets.clear();
    builder_.num_values = 0;
  }

  // Call once per row start, before the values of that row. For an optional column the row is
  // entered at once, so exactly one value has to follow or index and values drift apart. A full
  // column needs no entry, since the position of a value is its row.
  void new_row(uint32_t row) {
    if (cardinality_ == ColumnCardinality::kOptional) {
      rows_.push_back(row);
    } else if (cardinality_ == ColumnCardinality::kMultivalued) {
      current_row_ = row;
      // A multivalued row is only remembered here and entered at its first value, so a row start
      // without values leaves no trace in the index.
      row_has_value_ = false;
    }
  }

  // Call once for each value appended to the values vector, because the start offsets are
  // positions in that vector.
  void value() {
    if (cardinality_ != ColumnCardinality::kMultivalued) return;
    if (!row_has_value_) {
      row_has_value_ = true;
      builder_.value_rows.push_back(current_row_);
      // The offset is the number of values before this row. With two values in row 2 and one in
      // row 5, value_rows is 2, 5, start_offsets is 0, 2 and num_values ends at 3.
      builder_.start_offsets.push_back(builder_.num_values);
    }
    ++builder_.num_values;
  }

  // To be called after the whole log has been replayed. The log has no entries for empty rows, so
  // the total row count must come from outside.
  ColumnIndexInput finish(uint32_t num_rows) {
    switch (cardinality_) {
      case ColumnCardinality::kFull:
        return FullIndexInput{};
      case ColumnCardinality::kOptional:
        return OptionalIndexInput{rows_, num_rows};
      case ColumnCardinality::kMultivalued:
        return multivalued_index::finish_start_offsets(builder_, num_rows);
    }
    return FullIndexInput{};
  }

 private:
  ColumnCardinality cardinality_;
  std::vector<uint32_t>& rows_;
  MultivaluedIndexBuilder& builder_;
  uint32_t current_row_ = 0;
  bool row_has_value_ = false;
};

// Column index, u64 values section, u32 column index length.
Result<void, IoError> write_u64_mapped_column(const ColumnIndexInput& index, const std::vector<uint64_t>& values,
                                              std::vector<uint8_t>& out) {
  // The index goes to the front of `out` and its length is known only once it is written, so the
  // length is put at the very end, where a reader can find it and split index from values.
  QUILLON_TRY_ASSIGN(const uint32_t index_len, column_index::serialize_column_index(index, out));
  QUILLON_TRY(column_values::serialize_u64_based_column_values(iterable_of(values), kColumnValuesCodecs, out));
  put_u32_le(out, index_len);
  return {};
}

// Numerical and datetime columns (datetime as I64 nanoseconds).
Result<void, IoError> serialize_column(ColumnCardinality cardinality, uint32_t num_rows, NumericalType type,
                                       SerializeBuffers& buffers) {
  buffers.numerical_ops.clear();
  decode_numerical_operations(buffers.log, buffers.numerical_ops);
  // Shares a struct with the collector's buffers but is a separate vector, so building the
  // collector does not clear it.
  std::vector<uint64_t>& values = buffers.index_and_values.values;
  values.clear();
  RowCollector rows(cardinality, buffers);
  for (const NumericalColumnOperation& op : buffers.numerical_ops) {
    if (op.kind == NumericalColumnOperation::Kind::kNewRow) {
      rows.new_row(op.row);
    } else {
      // Counting the value and storing it belong together; one without the other would shift the
      // offsets of all later rows.
      rows.value();
      values.push_back(numerical_to_u64(op.value, type));
    }
  }
  return write_u64_mapped_column(rows.finish(num_rows), values, buffers.column);
}

// Replays the log directly, with no decoded list in between, and stores the flags as the numbers 0
// and 1 through the same path as the numerical columns.
Result<void, IoError> serialize_bool_column(ColumnCardinality cardinality, uint32_t num_rows,
                                            SerializeBuffers& buffers) {
  std::vector<uint64_t>& values = buffers.index_and_values.values;
  values.clear();
  RowCollector rows(cardinality, buffers);
  for_each_logged_operation(
      buffers.log, [&](uint32_t row) { rows.new_row(row); },
      [&](std::span<const uint8_t> payload) {
        rows.value();
        // Only a first byte of 1 means true; an empty payload or another byte counts as false.
        values.push_back(!payload.empty() && payload[0] == 1 ? 1 : 0);
      });
  return write_u64_mapped_column(rows.finish(num_rows), values, buffers.column);
}

// Same layout as the other columns, index, values and index length, but with a values section for
// 128-bit numbers.
Result<void, IoError> serialize_ip_addr_column(ColumnCardinality cardinality, uint32_t num_rows,
                                               SerializeBuffers& buffers) {
  std::vector<u128>& values = buffers.u128_values;
  values.clear();
  RowCollector rows(cardinality, buffers);
  for_each_logged_operation(
      buffers.log, [&](uint32_t row) { rows.new_row(row); },
      [&](std::span<const uint8_t> payload) {
        // The copy below fills a fixed array of 16 bytes: a longer payload would write past its
        // end and a shorter one would leave bytes unset.
        if (payload.size() != 16) panic("IP address column operation without its 16 bytes");
        Ipv6Addr address;
        std::copy(payload.begin(), payload.end(), address.begin());
        rows.value();
        values.push_back(ip_to_u128(address));
      });
  std::vector<uint8_t>& out = buffers.column;
  QUILLON_TRY_ASSIGN(const uint32_t index_len, column_index::serialize_column_index(rows.finish(num_rows), out));
  // The serializer receives a function that walks the values in row order, not the vector itself.
  QUILLON_TRY(compact_space::serialize_u128_column_values(
      [&values](const std::function<void(u128)>& visit) {
        for (const u128 v : values) visit(v);
      },
      out));
  put_u32_le(out, index_len);
  return {};
}

}  // namespace

// There are two kinds of arena here. Each map owns one with its column names and column states,
// while `arena` holds the logs and terms of all columns. An address is only meaningful in the
// arena it came from.
struct ColumnarWriter::State {
  SharedArenaHashMap numerical_field_hash_map;
  SharedArenaHashMap datetime_field_hash_map;
  SharedArenaHashMap bool_field_hash_map;
  SharedArenaHashMap ip_addr_field_hash_map;
  SharedArenaHashMap bytes_field_hash_map;
  SharedArenaHashMap str_field_hash_map;
  // Every column log and every dictionary term.
  MemoryArena arena;
  // One table for each str or bytes column, found by dictionary_id. Entries are never removed or
  // reordered, since the column states keep their indexes.
  std::vector<ArenaHashTable> dictionaries;

  uint32_t new_dictionary() {
    dictionaries.emplace_back();
    return static_cast<uint32_t>(dictionaries.size() - 1);
  }

  // Any type other than kStr selects the bytes map, so callers must pass kStr or kBytes only.
  SharedArenaHashMap& dictionary_map(ColumnType type) {
    return type == ColumnType::kStr ? str_field_hash_map : bytes_field_hash_map;
  }

  // Works on a copy of the column state: the callback gets the current one, or nothing for a new
  // name, and what it returns is stored. A change that is not returned is lost.
  void record_term(uint32_t row, SharedArenaHashMap& columns, std::span<const uint8_t> name,
                   std::span<const uint8_t> term) {
    columns.mutate_or_create<DictionaryColumnWriter>(name, [&](std::optional<DictionaryColumnWriter> current) {
      DictionaryColumnWriter column;
      if (current) {
        column = *current;
      } else {
        column.dictionary_id = new_dictionary();
      }
      // The reference is taken only after new_dictionary(), which may move all tables when the
      // vector grows.
      ArenaHashTable& dictionary = dictionaries[column.dictionary_id];
      // The number of terms before the insertion, which is the id a new term gets. Ids are dense
      // and follow first appearance: "b", "a", "b" gives 0, 1, 0.
      const auto next_id = static_cast<uint32_t>(dictionary.len());
      uint32_t term_id = 0;
      dictionary.mutate_or_create<uint32_t>(arena, term, [&](std::optional<uint32_t> known) {
        term_id = known.value_or(next_id);
        return term_id;
      });
      column.column_writer.record(row, encode_term_id_value(term_id), arena);
      return column;
    });
  }

  // For bool, IP address and datetime columns, whose state is the log alone, with no dictionary or
  // accepted types to keep.
  void record_plain(uint32_t row, SharedArenaHashMap& columns, std::string_view name,
                    const EncodedColumnOperation& value) {
    columns.mutate_or_create<ColumnWriter>(bytes_of(name), [&](std::optional<ColumnWriter> current) {
      ColumnWriter column = current.value_or(ColumnWriter{});
      column.record(row, value, arena);
      return column;
    });
  }
};

// The constructor, destructor and moves are defined here because State is complete only in this
// file, and the owning pointer needs the full type to destroy it.
ColumnarWriter::ColumnarWriter() : state_(std::make_unique<State>()) {}
ColumnarWriter::~ColumnarWriter() = default;
// Moving takes the state along and leaves the source with a null pointer, so a moved-from writer
// must not record or serialize.
ColumnarWriter::ColumnarWriter(ColumnarWriter&&) noexcept = default;
ColumnarWriter& ColumnarWriter::operator=(ColumnarWriter&&) noexcept = default;

// Creates the column if the name is new, so a declared column reaches the file even when no value
// is ever recorded.
void ColumnarWriter::force_column_type(std::string_view name, ColumnType type, bool sort_values_within_row) {
  State& s = *state_;
  const std::span<const uint8_t> key = bytes_of(name);
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64: {
      const NumericalType numerical_type = *numerical_type_of(type);
      s.numerical_field_hash_map.mutate_or_create<NumericalColumnWriter>(
          key, [&](std::optional<NumericalColumnWriter> current) {
            NumericalColumnWriter column = current.value_or(NumericalColumnWriter{});
            // Matters only for a column that exists already: its recorded values must fit the
            // forced type, because the log is later converted to that type. A new column accepts
            // any of the three.
            if (current && !column.compatible_numerical_types.is_type_accepted(numerical_type)) {
              panic("assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
            }
            column.compatible_numerical_types = CompatibleNumericalTypes::static_type(numerical_type);
            return column;
          });
      return;
    }
    case ColumnType::kBytes:
    case ColumnType::kStr:
      s.dictionary_map(type).mutate_or_create<DictionaryColumnWriter>(
          key, [&](std::optional<DictionaryColumnWriter> current) {
            DictionaryColumnWriter column;
            if (current) {
              // An existing column keeps its log and dictionary, and only the sort flag changes;
              // the last call decides it.
              column = *current;
            } else {
              column.dictionary_id = s.new_dictionary();
            }
            column.sort_values_within_row = sort_values_within_row;
            return column;
          });
      return;
    case ColumnType::kBool:
    case ColumnType::kIpAddr:
    case ColumnType::kDateTime: {
      // These types have no setting to pin down, so this only makes sure that the column exists,
      // and the sort flag is ignored.
      SharedArenaHashMap& columns = type == ColumnType::kBool     ? s.bool_field_hash_map
                                    : type == ColumnType::kIpAddr ? s.ip_addr_field_hash_map
                                                                  : s.datetime_field_hash_map;
      columns.mutate_or_create<ColumnWriter>(
          key, [](std::optional<ColumnWriter> current) { return current.value_or(ColumnWriter{}); });
      return;
    }
  }
}

Result<void> ColumnarWriter::record_numerical(uint32_t row, std::string_view name, NumericalValue value) {
  State& s = *state_;
  // The callback has to return the column state, so the outcome of recording leaves through this
  // variable. The state is stored even when recording fails, so a failed first value still creates
  // the column.
  Result<void> recorded;
  s.numerical_field_hash_map.mutate_or_create<NumericalColumnWriter>(
      bytes_of(name), [&](std::optional<NumericalColumnWriter> current) {
        NumericalColumnWriter column = current.value_or(NumericalColumnWriter{});
        recorded = column.record(row, value, s.arena);
        return column;
      });
  return recorded;
}

// Uses the same encoding as an I64 number, which lets serialize_column replay it. The separate map
// keeps it apart from a numerical column of the same name.
void ColumnarWriter::record_datetime(uint32_t row, std::string_view name, DateTime value) {
  state_->record_plain(row, state_->datetime_field_hash_map, name,
                       encode_numerical_value(NumericalValue::i64(value.into_timestamp_nanos())));
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view name, bool value) {
  state_->record_plain(row, state_->bool_field_hash_map, name, encode_bool_value(value));
}

// Logged as its 16 bytes in their given order; the conversion to a 128-bit number happens at
// serialization.
void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view name, const Ipv6Addr& value) {
  state_->record_plain(row, state_->ip_addr_field_hash_map, name,
                       encode_ip_addr_value(std::span<const uint8_t, 16>(value)));
}

// Same path as record_bytes but with another map, so text and bytes under one name become two
// columns, each with its own dictionary.
void ColumnarWriter::record_str(uint32_t row, std::string_view name, std::string_view value) {
  state_->record_term(row, state_->str_field_hash_map, bytes_of(name), bytes_of(value));
}

void ColumnarWriter::record_bytes(uint32_t row, std::string_view name, std::span<const uint8_t> value) {
  state_->record_term(row, state_->bytes_field_hash_map, bytes_of(name), value);
}

// Adds up the log and term arena, the six maps and the dictionary tables. The working buffers of
// serialize() are not part of the sum.
uint64_t ColumnarWriter::mem_usage() const {
  const State& s = *state_;
  uint64_t total = s.arena.mem_usage();
  for (const SharedArenaHashMap* map :
       {&s.numerical_field_hash_map, &s.datetime_field_hash_map, &s.bool_field_hash_map, &s.ip_addr_field_hash_map,
        &s.bytes_field_hash_map, &s.str_field_hash_map}) {
    total += map->mem_usage();
  }
  for (const ArenaHashTable& dictionary : s.dictionaries) total += dictionary.mem_usage();
  return total;
}

// Consumes the writer, so it is called on an rvalue. On an error it returns at once, and the
// columns finished before that have already been passed to the key table writer with `output`.
Result<void, IoError> ColumnarWriter::serialize(uint32_t num_rows, WritePtr& output) && {
  State& s = *state_;

  struct Column {
    std::span<const uint8_t> name;  // in its map's arena
    ColumnType type;
    // Needed to read `state`, which is an address in this map's own arena.
    const SharedArenaHashMap* map;
    Addr state;
  };
  std::vector<Column> columns;
  for (const SharedArenaHashMap::Entry e : s.numerical_field_hash_map) {
    const auto column = s.numerical_field_hash_map.arena().read<NumericalColumnWriter>(e.value_addr);
    // The type follows from everything recorded or forced under the name: a lone unsigned 3 gives
    // an I64 column, unless the name was forced to U64.
    columns.push_back({e.key, column_type_of(column.compatible_numerical_types.to_numerical_type()),
                       &s.numerical_field_hash_map, e.value_addr});
  }
  const std::pair<const SharedArenaHashMap*, ColumnType> other_maps[] = {
      {&s.bytes_field_hash_map, ColumnType::kBytes},       {&s.str_field_hash_map, ColumnType::kStr},
      {&s.bool_field_hash_map, ColumnType::kBool},         {&s.ip_addr_field_hash_map, ColumnType::kIpAddr},
      {&s.datetime_field_hash_map, ColumnType::kDateTime},
  };
  for (const auto& [map, type] : other_maps) {
    for (const SharedArenaHashMap::Entry e : *map) columns.push_back({e.key, type, map, e.value_addr});
  }
  // Keys are name, 0x00, type code: ordering by name then code is their byte
  // order, which the key table requires.
  std::sort(columns.begin(), columns.end(), [](const Column& a, const Column& b) {
    // Two comparisons tell less, greater and equal apart. A name sorts before its own extensions,
    // as "a" before "ab", which agrees with the key order because the 0x00 after the name is below
    // any byte a kept name can contain.
    if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end())) return true;
    if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end())) return false;
    // Reached only for equal names. Each map holds a name once and yields one type for it, so no
    // two columns tie on both name and code.
    return column_type_code(a.type) < column_type_code(b.type);
  });

  ColumnarKeyTableWriter key_table;
  SerializeBuffers buffers;
  for (const Column& column : columns) {
    // Such a name would break the key order (and a reader could not tell
    // where the name ends).
    if (std::find(column.name.begin(), column.name.end(), uint8_t{0}) != column.name.end()) continue;
    const MemoryArena& map_arena = column.map->arena();
    // Capacity is kept from column to column, but the content has to go because the serializers
    // append.
    buffers.column.clear();
    buffers.log.clear();
    switch (column.type) {
      case ColumnType::kI64:
      case ColumnType::kU64:
      case ColumnType::kF64: {
        const auto state = map_arena.read<NumericalColumnWriter>(column.state);
        // The state came from the map's arena, but the log it describes lies in the writer's
        // shared arena.
        state.column_writer.operations(s.arena, buffers.log);
        QUILLON_TRY(serialize_column(state.column_writer.final_cardinality(num_rows), num_rows,
                                     *numerical_type_of(column.type), buffers));
        break;
      }
      case ColumnType::kDateTime: {
        const auto state = map_arena.read<ColumnWriter>(column.state);
        state.operations(s.arena, buffers.log);
        // Always kI64, because record_datetime logs nothing but signed nanoseconds.
        QUILLON_TRY(serialize_column(state.final_cardinality(num_rows), num_rows, NumericalType::kI64, buffers));
        break;
      }
      case ColumnType::kBool: {
        const auto state = map_arena.read<ColumnWriter>(column.state);
        state.operations(s.arena, buffers.log);
        QUILLON_TRY(serialize_bool_column(state.final_cardinality(num_rows), num_rows, buffers));
        break;
      }
      case ColumnType::kIpAddr: {
        const auto state = map_arena.read<ColumnWriter>(column.state);
        state.operations(s.arena, buffers.log);
        QUILLON_TRY(serialize_ip_addr_column(state.final_cardinality(num_rows), num_rows, buffers));
        break;
      }
      case ColumnType::kBytes:
      case ColumnType::kStr: {
        const auto state = map_arena.read<DictionaryColumnWriter>(column.state);
        state.column_writer.operations(s.arena, buffers.log);
        buffers.term_ops.clear();
        decode_term_id_operations(buffers.log, buffers.term_ops);
        buffers.terms.clear();
        for (const ArenaHashTable::Entry e : s.dictionaries[state.dictionary_id].iter(s.arena)) {
          // Pairs each term with the id it got on arrival. The log refers to terms by that id,
          // while ordinals in the file follow the byte order of the terms, so the dictionary
          // writer needs both.
          buffers.terms.push_back({e.key, s.arena.read<uint32_t>(e.value_addr)});
        }
        QUILLON_TRY(dictionary_column::serialize_dictionary_column(
            state.column_writer.final_cardinality(num_rows), num_rows, state.sort_values_within_row, buffers.terms,
            buffers.term_ops, buffers.index_and_values, buffers.column));
        break;
      }
    }
    const std::string_view name(reinterpret_cast<const char*>(column.name.data()), column.name.size());
    // Has to follow the sorted order of the loop. The column bytes are handed over before the next
    // round clears and refills the buffer.
    QUILLON_TRY(key_table.add_column(column_key(name, column.type), buffers.column, output));
  }

  // The key table can be completed only after the last column has been added, and the row count
  // goes in with it.
  return std::move(key_table).finish(num_rows, output);
}

}  // namespace quillon
