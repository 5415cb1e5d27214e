/*
 * Turns the two term bounds of a range into a scorer over one column of a segment.
 * FastFieldRangeWeight::scorer() checks the bounds against the schema, derives the column name and
 * picks a path by field type. Numbers, dates, text and bytes all end in u64_range_scorer(), which
 * resolves open and excluded bounds; text and bytes first become dictionary ordinals, and JSON
 * numbers are first converted to the numeric type of the column found. IP addresses resolve their
 * own 128-bit bounds. A segment without a suitable column yields an EmptyScorer, while malformed
 * bounds yield an error.
 */
#include "engine/query/fast_field_range_query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "engine/common/json_path.h"
#include "engine/common/ordered_u64.h"
#include "engine/query/const_scorer.h"
#include "engine/query/range_doc_set.h"

namespace quillon {
namespace {

using U64Bound = Bound<uint64_t>;
using U64Bounds = BoundsRange<uint64_t>;

// A bound that leaves nothing to match.
struct NoDocs {};
using Converted = std::variant<U64Bound, NoDocs>;

// Reads exactly the first 8 bytes, most significant first, so a span ending in 01 02 after six
// zero bytes gives 258. There is no length check here: callers test for a size of 8 before
// calling.
uint64_t read_be_u64(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

// The name the columns of the term's field (or JSON path) carry.
std::string column_name(const FieldEntry& entry, const Term& term) {
  // A plain field's column carries the field name alone. A JSON field has separate columns for its
  // paths, so the name is the field name, the separator and then the path bytes taken from the
  // term.
  if (term.value_type() != Type::kJson) return entry.name();
  const std::optional<Term::JsonValue> json = term.as_json();
  std::string name = entry.name();
  name.push_back(kJsonPathSegmentSep);
  if (json) name.append(reinterpret_cast<const char*>(json->path.data()), json->path.size());
  return name;
}

// The first column stored under `name` whose type is in `types` (any type
// when empty), opened as unsigned values: numbers, dates and booleans in
// their order-preserving form, text and bytes as their dictionary
// ordinals. Columns of IP addresses never qualify here.
Result<std::optional<std::pair<Column<uint64_t>, ColumnType>>> first_u64_column(
    const SegmentReader& reader, const std::string& name, std::initializer_list<ColumnType> types) {
  using Out = std::optional<std::pair<Column<uint64_t>, ColumnType>>;
  QUILLON_TRY_ASSIGN(const std::vector<DynamicColumnHandle> handles, reader.columnar_reader().read_columns(name));
  for (const DynamicColumnHandle& handle : handles) {
    const ColumnType type = handle.column_type();
    // The filter runs before anything is opened, so columns of other types cost no read. Among
    // accepted types the order of the handles decides which column is used, not the order of the
    // types in the list.
    if (types.size() > 0 && std::find(types.begin(), types.end(), type) == types.end()) continue;
    switch (type) {
      case ColumnType::kI64:
      case ColumnType::kU64:
      case ColumnType::kF64:
      case ColumnType::kBool:
      case ColumnType::kDateTime: {
        // The slice is read and opened directly as unsigned values instead of through
        // handle.open(), so all numeric types come back as one Column<uint64_t>. The type is
        // returned beside it because the values alone no longer tell which encoding they are in.
        QUILLON_TRY_ASSIGN(OwnedBytes bytes, handle.file_slice().read_bytes());
        QUILLON_TRY_ASSIGN(Column<uint64_t> column, column::open_u64_column(std::move(bytes), handle.format_version()));
        return Out(std::pair(std::move(column), type));
      }
      case ColumnType::kStr:
      case ColumnType::kBytes: {
        QUILLON_TRY_ASSIGN(DynamicColumn column, handle.open());
        // For dictionary columns the unsigned values are term ordinals; the dictionary itself is
        // not returned, so a caller that has to look up keys uses bytes_column() instead.
        if (const BytesColumn* bytes = column.get<BytesColumn>()) return Out(std::pair(bytes->term_ord_column, type));
        break;
      }
      case ColumnType::kIpAddr:
        break;
    }
  }
  return Out();
}

// The dictionary column (text or bytes) of `type` under `name`.
Result<std::optional<BytesColumn>> bytes_column(const SegmentReader& reader, const std::string& name,
                                                ColumnType type) {
  QUILLON_TRY_ASSIGN(const std::vector<DynamicColumnHandle> handles, reader.columnar_reader().read_columns(name));
  for (const DynamicColumnHandle& handle : handles) {
    // The type must match exactly: a text column is not accepted where bytes were asked for, even
    // though both open as a BytesColumn.
    if (handle.column_type() != type) continue;
    QUILLON_TRY_ASSIGN(DynamicColumn column, handle.open());
    if (BytesColumn* bytes = std::get_if<BytesColumn>(&column.column)) {
      return std::optional<BytesColumn>(std::move(*bytes));
    }
    break;
  }
  return std::optional<BytesColumn>();
}

// Finds the address column under the name, with the same search as bytes_column(). An empty
// optional means there is none, which ip_scorer() answers with no documents; read and open
// failures are returned as errors.
Result<std::optional<Column<Ipv6Addr>>> ip_column(const SegmentReader& reader, const std::string& name) {
  QUILLON_TRY_ASSIGN(const std::vector<DynamicColumnHandle> handles, reader.columnar_reader().read_columns(name));
  for (const DynamicColumnHandle& handle : handles) {
    if (handle.column_type() != ColumnType::kIpAddr) continue;
    QUILLON_TRY_ASSIGN(DynamicColumn column, handle.open());
    if (Column<Ipv6Addr>* ip = std::get_if<Column<Ipv6Addr>>(&column.column)) {
      return std::optional<Column<Ipv6Addr>>(std::move(*ip));
    }
    break;
  }
  return std::optional<Column<Ipv6Addr>>();
}

// A numeric, date or bool bound as its unsigned form.
Result<U64Bound> u64_bound(const Bound<Term>& bound) {
  const Term* term = bound.value();
  if (term == nullptr) return U64Bound::unbounded();
  const Type type = term->value_type();
  const std::span<const uint8_t> value = term->serialized_value_bytes();
  // The type is tested as well as the length because other kinds of term can also have 8 value
  // bytes. The length test is what makes the read_be_u64() call below valid.
  if ((type != Type::kU64 && type != Type::kI64 && type != Type::kF64 && type != Type::kDate) || value.size() != 8) {
    return QuillonError::invalid_argument("Expected term with u64, i64, f64 or date, but got " + term->debug_string());
  }
  const uint64_t v = read_be_u64(value);
  // The serialized bytes are already in the order-preserving form, so they are compared with
  // column values as they are, without decoding the sign or the floating-point format.
  return bound.is_included() ? U64Bound::included(v) : U64Bound::excluded(v);
}

// A text or bytes bound as a bound on the dictionary's ordinals.
Result<U64Bound> ordinal_bound(const Bound<std::span<const uint8_t>>& bound, const SSTableDictionary& dictionary,
                               bool lower) {
  const std::span<const uint8_t>* key = bound.value();
  if (key == nullptr) return U64Bound::unbounded();
  QUILLON_TRY_ASSIGN(const TermOrdinal ord, columnar_result(dictionary.term_ord(*key)));
  // With the keys b, d, f at ordinals 0, 1, 2, a present key keeps its kind of bound: excluding d
  // as the lower bound becomes excluded(1), which leaves only f.
  if (ord.present) return bound.is_included() ? U64Bound::included(ord.ordinal) : U64Bound::excluded(ord.ordinal);
  // Absent: the ordinal is where the key would go, the first key above it.
  return lower ? U64Bound::included(ord.ordinal) : U64Bound::excluded(ord.ordinal);
}

// Resolves both keys in the segment's own dictionary, since ordinals mean nothing in another
// segment. The last argument of ordinal_bound() must match the side: swapping it would move the
// bound by one key whenever the key is absent.
Result<std::unique_ptr<Scorer>> dictionary_scorer(const BytesColumn& column, Score boost,
                                                  const Bound<std::span<const uint8_t>>& lower,
                                                  const Bound<std::span<const uint8_t>>& upper) {
  QUILLON_TRY_ASSIGN(U64Bound low, ordinal_bound(lower, *column.dictionary, true));
  QUILLON_TRY_ASSIGN(U64Bound high, ordinal_bound(upper, *column.dictionary, false));
  return u64_range_scorer(column.term_ord_column, boost, U64Bounds{std::move(low), std::move(high)});
}

// The value bytes of a bound after `skip` leading bytes.
Bound<std::span<const uint8_t>> value_bound(const Bound<Term>& bound, size_t skip) {
  return bound.map([skip](const Term& term) {
    const std::span<const uint8_t> bytes = term.serialized_value_bytes();
    // The returned spans point into the term's bytes, so the bounds must outlive the result.
    // Skipping more bytes than there are gives an empty value rather than a subspan out of range.
    return skip <= bytes.size() ? bytes.subspan(skip) : std::span<const uint8_t>();
  });
}

// ---- JSON numbers ----

enum class NumKind : uint8_t { kU64, kI64, kF64 };

// Maps the type code at the front of a JSON leaf to a numeric kind. Anything else, such as a
// boolean or an unknown byte, gives nullopt, which json_scorer() reports as an unsupported type.
std::optional<NumKind> num_kind_of_code(uint8_t code) {
  switch (static_cast<Type>(code)) {
    case Type::kU64:
      return NumKind::kU64;
    case Type::kI64:
      return NumKind::kI64;
    case Type::kF64:
      return NumKind::kF64;
    default:
      return std::nullopt;
  }
}

std::optional<NumKind> num_kind_of_column(ColumnType type) {
  switch (type) {
    case ColumnType::kU64:
      return NumKind::kU64;
    case ColumnType::kI64:
      return NumKind::kI64;
    case ColumnType::kF64:
      return NumKind::kF64;
    default:
      return std::nullopt;
  }
}

// Carries the included or excluded kind over to a converted value. It is only right where the
// conversion lands on the same number; a rounded value needs its kind chosen anew, as the
// fractional cases of convert_json_number() do.
U64Bound with_kind(const U64Bound& like, uint64_t v) {
  return like.is_included() ? U64Bound::included(v) : U64Bound::excluded(v);
}

// A bound of a JSON number (its unsigned form `raw`, of kind `from`) in the
// unsigned form of a column of kind `to`.
Converted convert_json_number(const U64Bound& bound, NumKind from, NumKind to, bool lower) {
  const uint64_t* raw_ptr = bound.value();
  // An open bound stays open in any numeric type, and returning here is what allows raw_ptr to be
  // dereferenced next.
  if (raw_ptr == nullptr) return U64Bound::unbounded();
  const uint64_t raw = *raw_ptr;
  if (from == to) return bound;
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (from == NumKind::kU64 && to == NumKind::kI64) {
    // A value above the largest signed integer lies beyond everything the column can hold: as a
    // lower bound nothing reaches it, as an upper bound it excludes nothing.
    if (raw > kI64Max) return lower ? Converted(NoDocs{}) : Converted(U64Bound::unbounded());
    return with_kind(bound, i64_to_ordered_u64(static_cast<int64_t>(raw)));
  }
  if (from == NumKind::kI64 && to == NumKind::kU64) {
    const int64_t v = ordered_u64_to_i64(raw);
    // The mirror case: every unsigned value is above a negative number, so a lower bound of -5 is
    // dropped and an upper bound of -5 matches nothing.
    if (v < 0) return lower ? Converted(U64Bound::unbounded()) : Converted(NoDocs{});
    // Below zero there are no unsigned values, so "less than 0" is empty, whereas "at most 0"
    // still matches zero and goes on to the line below.
    if (!lower && v == 0 && bound.is_excluded()) return NoDocs{};
    return with_kind(bound, static_cast<uint64_t>(v));
  }
  if (to == NumKind::kF64) {
    // A signed bound is first decoded from its ordered form, because that form's bits read as an
    // unsigned number are not its value. The double is then encoded again to be comparable with
    // the column.
    const double d = from == NumKind::kU64 ? static_cast<double>(raw) : static_cast<double>(ordered_u64_to_i64(raw));
    return with_kind(bound, f64_to_ordered_u64(d));
  }
  // f64 into an integer column.
  const double d = ordered_u64_to_f64(raw);
  // NaN compares false with both limits, so without this test it would pass the range checks below
  // and reach a cast to an integer, which is undefined.
  if (std::isnan(d)) return NoDocs{};
  const bool to_u64 = to == NumKind::kU64;
  // The type's limits as doubles: 0 and 2^64 (one past the largest), or
  // -2^63 and 2^63 (one past the largest).
  const double min = to_u64 ? 0.0 : -9223372036854775808.0;
  const double past_max = to_u64 ? 18446744073709551616.0 : 9223372036854775808.0;
  // Both casts are defined only within the target type's range, so callers must have ruled out
  // values below min and from past_max upwards. Rounding cannot leave that range afterwards, since
  // doubles near those large limits are whole already.
  auto encode = [to_u64](double whole) -> uint64_t {
    return to_u64 ? static_cast<uint64_t>(whole) : i64_to_ordered_u64(static_cast<int64_t>(whole));
  };
  const uint64_t encoded_max = to_u64 ? std::numeric_limits<uint64_t>::max() : i64_to_ordered_u64(INT64_MAX);
  if (lower) {
    if (d < min) return U64Bound::unbounded();
    if (d >= past_max) return NoDocs{};
    // A whole number keeps its kind: above 3.0 excluded becomes above 3 excluded. A fraction
    // rounds up and becomes included, whatever its kind was: both "above 2.5" and "at least 2.5"
    // start at the integer 3.
    if (std::trunc(d) == d) return with_kind(bound, encode(d));
    return U64Bound::included(encode(std::ceil(d)));
  }
  // The bound becomes included even if it was excluded: "less than 2^64" still admits the largest
  // unsigned value, so the limit must not be cut off.
  if (d >= past_max) return U64Bound::included(encoded_max);
  if (d < min) return NoDocs{};
  if (std::trunc(d) == d) return with_kind(bound, encode(d));
  // An upper fraction rounds down and becomes included: "below 7.9" ends at 7. floor() rather than
  // truncation keeps negatives right, as -1.5 must end at -2, not at -1.
  return U64Bound::included(encode(std::floor(d)));
}

QuillonError unsupported_json_type() {
  return QuillonError::invalid_argument("unsupported value bytes type in json term value_bytes " +
                                        std::string(debug_name(Type::kJson)));
}

Result<std::unique_ptr<Scorer>> json_scorer(const SegmentReader& reader, const std::string& name,
                                            const BoundsRange<Term>& bounds, Score boost) {
  // The leaf's code and value follow the path and its end byte.
  auto leaf_of = [](const Term& term) -> std::optional<std::span<const uint8_t>> {
    const std::optional<Term::JsonValue> json = term.as_json();
    if (!json || json->value.empty()) return std::nullopt;
    return json->value;
  };
  const Term* lower_term = bounds.lower_bound.value();
  const Term* upper_term = bounds.upper_bound.value();
  std::optional<std::span<const uint8_t>> lower_leaf = lower_term ? leaf_of(*lower_term) : std::nullopt;
  std::optional<std::span<const uint8_t>> upper_leaf = upper_term ? leaf_of(*upper_term) : std::nullopt;
  // An open side has no term and is fine; a side with a term but without a readable leaf is an
  // error. This also guarantees that each leaf present has at least one byte, the type code read
  // next.
  if ((lower_term && !lower_leaf) || (upper_term && !upper_leaf)) return unsupported_json_type();
  // At least one leaf exists here because scorer() answers a range with both sides open before it
  // gets this far. With only an upper bound, the code comes from that one.
  const uint8_t code = lower_leaf ? (*lower_leaf)[0] : (*upper_leaf)[0];
  if ((lower_leaf && (*lower_leaf)[0] != code) || (upper_leaf && (*upper_leaf)[0] != code)) {
    return QuillonError::invalid_argument("the two bounds of a range over a JSON path hold values of different types");
  }
  // The leaf value bytes after the code.
  auto leaf_bound = [&](const Bound<Term>& bound, const std::optional<std::span<const uint8_t>>& leaf) {
    // The type code is dropped so that only the value remains. The lambda dereferences the leaf
    // only for a bound holding a term, for which the check above ensured a leaf.
    return bound.map([&leaf](const Term&) { return leaf->subspan(1); });
  };
  const Bound<std::span<const uint8_t>> lower = leaf_bound(bounds.lower_bound, lower_leaf);
  const Bound<std::span<const uint8_t>> upper = leaf_bound(bounds.upper_bound, upper_leaf);

  // Text is handled before the 8-byte decoding below, because a string value may have any length.
  if (code == type_code(Type::kStr)) {
    QUILLON_TRY_ASSIGN(const std::optional<BytesColumn> column, bytes_column(reader, name, ColumnType::kStr));
    if (!column) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    return dictionary_scorer(*column, boost, lower, upper);
  }
  // Keeps two cases apart: an open side is a valid unbounded bound, while nullopt means a value
  // that is not 8 bytes long and is turned into an error by the branches below.
  auto eight_bytes = [](const Bound<std::span<const uint8_t>>& bound) -> std::optional<U64Bound> {
    const std::span<const uint8_t>* value = bound.value();
    if (value == nullptr) return U64Bound::unbounded();
    if (value->size() != 8) return std::nullopt;
    return bound.is_included() ? U64Bound::included(read_be_u64(*value)) : U64Bound::excluded(read_be_u64(*value));
  };
  const std::optional<U64Bound> low = eight_bytes(lower);
  const std::optional<U64Bound> high = eight_bytes(upper);
  if (code == type_code(Type::kDate)) {
    if (!low || !high) return unsupported_json_type();
    // Only a date column is accepted, so both sides use the same encoding and the bounds need no
    // conversion.
    QUILLON_TRY_ASSIGN(auto column, first_u64_column(reader, name, {ColumnType::kDateTime}));
    if (!column) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    return u64_range_scorer(std::move(column->first), boost, U64Bounds{*low, *high});
  }
  const std::optional<NumKind> from = num_kind_of_code(code);
  if (!from || !low || !high) return unsupported_json_type();
  // The column's numeric type may differ from the type of the query's literal: a bound given as 3
  // can meet a floating-point column. Any of the three types is therefore accepted and the bounds
  // are converted to it.
  QUILLON_TRY_ASSIGN(auto column, first_u64_column(reader, name, {ColumnType::kF64, ColumnType::kI64, ColumnType::kU64}));
  if (!column) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  // The dereference is valid because the lookup above asked only for the three types that
  // num_kind_of_column() maps.
  const NumKind to = *num_kind_of_column(column->second);
  const Converted converted_low = convert_json_number(*low, *from, to, true);
  const Converted converted_high = convert_json_number(*high, *from, to, false);
  // A document has to satisfy both bounds, so one that nothing can satisfy empties the whole
  // range. It also has to be ruled out before std::get, which would throw on NoDocs.
  if (std::holds_alternative<NoDocs>(converted_low) || std::holds_alternative<NoDocs>(converted_high)) {
    return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  }
  return u64_range_scorer(std::move(column->first), boost,
                          U64Bounds{std::get<U64Bound>(converted_low), std::get<U64Bound>(converted_high)});
}

Result<std::unique_ptr<Scorer>> ip_scorer(const SegmentReader& reader, const std::string& name,
                                          const BoundsRange<Term>& bounds, Score boost) {
  auto address = [](const Bound<Term>& bound) -> Result<std::optional<u128>> {
    const Term* term = bound.value();
    if (term == nullptr) return std::optional<u128>();
    const std::optional<std::array<uint8_t, 16>> ip = term->as_ip_addr();
    if (!ip) return QuillonError::invalid_argument("Expected ip address");
    return std::optional<u128>(ip_to_u128(*ip));
  };
  // Both bounds are checked before the column is looked up, so a bound that is not an address is
  // an error even in a segment without the column.
  QUILLON_TRY_ASSIGN(const std::optional<u128> low, address(bounds.lower_bound));
  QUILLON_TRY_ASSIGN(const std::optional<u128> high, address(bounds.upper_bound));
  QUILLON_TRY_ASSIGN(std::optional<Column<Ipv6Addr>> column, ip_column(reader, name));
  if (!column) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  const auto empty = [] { return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()); };
  // The column's own extremes stand in for open sides; a given bound replaces them below.
  u128 start = ip_to_u128(column->min_value());
  u128 end = ip_to_u128(column->max_value());
  if (low) {
    // Adding 1 to the largest address would wrap to 0 and make the range match from the bottom;
    // likewise, subtracting 1 from address 0 below would wrap to the top. Nothing lies beyond
    // either end, so both cases are empty.
    if (bounds.lower_bound.is_excluded() && *low == kU128Max) return empty();
    start = bounds.lower_bound.is_excluded() ? *low + 1 : *low;
  }
  if (high) {
    if (bounds.upper_bound.is_excluded() && *high == 0) return empty();
    end = bounds.upper_bound.is_excluded() ? *high - 1 : *high;
  }
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<RangeDocSet<Ipv6Addr>>>(
      RangeDocSet<Ipv6Addr>(u128_to_ip(start), u128_to_ip(end), std::move(*column)), boost));
}

}  // namespace

// Makes both ends inclusive, then picks the scorer. For a column holding 10 to 40, excluded(14)
// and excluded(20) give start 15 and end 19.
std::unique_ptr<Scorer> u64_range_scorer(Column<uint64_t> column, Score boost, const BoundsRange<uint64_t>& bounds) {
  const auto empty = [] { return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()); };
  const uint64_t min = column.min_value();
  const uint64_t max = column.max_value();
  uint64_t start = min;
  if (const uint64_t* v = bounds.lower_bound.value()) {
    if (bounds.lower_bound.is_excluded()) {
      // Nothing is above the largest value, and adding 1 would wrap to 0, turning an empty range
      // into one without a lower limit.
      if (*v == std::numeric_limits<uint64_t>::max()) return empty();
      start = *v + 1;
    } else {
      start = *v;
    }
  }
  // Raising the start to the column's minimum lets the emptiness test below also catch ranges that
  // end before the first value: with a minimum of 10, the range 2 to 5 becomes 10 to 5.
  start = std::max(start, min);
  uint64_t end = max;
  if (const uint64_t* v = bounds.upper_bound.value()) {
    if (bounds.upper_bound.is_excluded()) {
      if (*v == 0) return empty();
      end = *v - 1;
    } else {
      end = *v;
    }
  }
  if (end < start) return empty();
  // With values from 10 to 40, a range of 5 to 50 covers them all. That means every document
  // matches only if each one has a value, hence the cardinality test; otherwise documents without
  // a value would match too.
  if (start <= min && end >= max && column.index.cardinality() == ColumnCardinality::kFull) {
    const uint32_t num_docs = column.num_docs();
    if (boost == 1.0f) return std::make_unique<AllScorer>(num_docs);
    return std::make_unique<ConstScorer<AllScorer>>(AllScorer(num_docs), boost);
  }
  return std::make_unique<ConstScorer<RangeDocSet<uint64_t>>>(RangeDocSet<uint64_t>(start, end, std::move(column)),
                                                              boost);
}

Result<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const SegmentReader& reader, Score boost) const {
  // This has to come first: first_bound_term() is dereferenced on the next line, and json_scorer()
  // also counts on at least one side having a term.
  if (bounds_.is_unbounded()) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(reader.max_doc()));
  const Term& term = *first_bound_term(bounds_);
  const FieldEntry& entry = reader.schema().get_field_entry(term.field());
  const FieldType& field_type = entry.field_type();
  for (const Term* bound : {bounds_.lower_bound.value(), bounds_.upper_bound.value()}) {
    // Both bounds must belong to the same field and have its type, because the paths below compare
    // raw encodings: a date bound on an integer field would otherwise be compared as if it were an
    // integer. For JSON this compares only the outer type; json_scorer() compares the leaf types.
    if (bound != nullptr && (bound->field() != term.field() || bound->value_type() != field_type.value_type())) {
      return QuillonError::invalid_argument("a bound of a range over field " + entry.name() +
                                            " is not a term of that field's type: " + bound->debug_string());
    }
  }
  const std::string name = column_name(entry, term);
  switch (field_type.code()) {
    case FieldType::Code::kU64:
    case FieldType::Code::kI64:
    case FieldType::Code::kF64:
    case FieldType::Code::kBool:
    case FieldType::Code::kDate: {
      QUILLON_TRY_ASSIGN(U64Bound low, u64_bound(bounds_.lower_bound));
      QUILLON_TRY_ASSIGN(U64Bound high, u64_bound(bounds_.upper_bound));
      QUILLON_TRY_ASSIGN(auto column, first_u64_column(reader, name,
                                                       {ColumnType::kU64, ColumnType::kI64, ColumnType::kF64,
                                                        ColumnType::kDateTime}));
      if (!column) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
      return u64_range_scorer(std::move(column->first), boost, U64Bounds{std::move(low), std::move(high)});
    }
    case FieldType::Code::kStr:
    case FieldType::Code::kBytes: {
      const ColumnType column_type = field_type.code() == FieldType::Code::kStr ? ColumnType::kStr : ColumnType::kBytes;
      QUILLON_TRY_ASSIGN(const std::optional<BytesColumn> column, bytes_column(reader, name, column_type));
      if (!column) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
      // Nothing is skipped: for these fields the serialized value bytes are looked up in the
      // column's dictionary as they stand.
      return dictionary_scorer(*column, boost, value_bound(bounds_.lower_bound, 0), value_bound(bounds_.upper_bound, 0));
    }
    case FieldType::Code::kIpAddr:
      return ip_scorer(reader, name, bounds_, boost);
    case FieldType::Code::kJsonObject:
      return json_scorer(reader, name, bounds_, boost);
    case FieldType::Code::kFacet:
      break;
  }
  // Facet ranges are answered by the inverted index (RangeQuery never sends
  // them here).
  return QuillonError::invalid_argument("a range over the facet field " + entry.name() +
                                        " has no column to be answered from");
}

Result<Explanation> FastFieldRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  // A new scorer is built for each call, since a set only moves forward. seek() lands on the first
  // match at or after doc, so any other result means that doc itself is not in the range.
  QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  if (scorer->seek(doc) != doc) return does_not_match(doc);
  return Explanation("Const", scorer->score());
}

std::string FastFieldRangeQuery::debug_string() const {
  return "FastFieldRangeQuery { bounds: " + bounds_debug_string(bounds_) + " }";
}

}  // namespace quillon
