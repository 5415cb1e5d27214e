/*
 * Turns field types and their options records into debug text and JSON, reads the JSON back, and
 * answers questions such as whether a field is indexed. Reading takes two steps:
 * FieldType::read_code turns a tag into a Code, and read_options uses that Code to pick the record
 * whose read_json parses the rest. Each record's read_json hands a key table and a callback to
 * read_struct, directly or through read_options_record, and the callback's index is a position in
 * that table. Names become enumerators by their position in the name tables, so table order and
 * enumerator values have to stay in step. The name tables are constants, and the functions share
 * no mutable state.
 */
#include "engine/schema/field_type.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/schema/debug_text.h"

namespace quillon {

namespace {

using debug_text::flag;

// Indexed by the numeric value of IndexRecordOption, both when writing and when reading.
// Reordering the entries would change the meaning of stored schemas without any error.
constexpr std::string_view kRecordNames[] = {"basic", "freq", "position"};
// In the order of DateTimePrecision's values, for the same two-way use.
constexpr std::string_view kPrecisionNames[] = {"seconds", "milliseconds", "microseconds", "nanoseconds"};
// In the order of FieldType::Code: json_tag indexes it by code and read_code casts a position back
// to a Code. A new kind needs its tag at the position equal to its code.
constexpr std::string_view kFieldTypeTags[] = {"text", "u64",   "i64",   "f64",         "bool",
                                               "date", "facet", "bytes", "json_object", "ip_addr"};

// The one message for a captured value that fits neither form, whatever the detailed cause was.
constexpr std::string_view kUntaggedFastMessage =
    "data did not match any variant of untagged enum FastFieldTextOptions";

// Fits read_bool to the JsonResult<void> that the record callbacks return. Null gets no special
// treatment here; keys that may be null go through read_optional_flag.
JsonResult<void> read_flag(JsonReader& reader, bool& out) {
  QUILLON_TRY_ASSIGN(out, reader.read_bool());
  return {};
}

// A flag that may also be null, which counts as absent.
JsonResult<void> read_optional_flag(JsonReader& reader, std::optional<bool>& out) {
  QUILLON_TRY_ASSIGN(const bool is_null, reader.consume_null());
  if (is_null) {
    out.reset();
    return {};
  }
  QUILLON_TRY_ASSIGN(out, reader.read_bool());
  return {};
}

// Null counts as absent.
JsonResult<void> read_optional_indexing(JsonReader& reader, std::optional<TextFieldIndexing>& out) {
  QUILLON_TRY_ASSIGN(const bool is_null, reader.consume_null());
  if (is_null) {
    out.reset();
    return {};
  }
  QUILLON_TRY_ASSIGN(out, TextFieldIndexing::read_json(reader));
  return {};
}

// read_struct, but a positional array too short for a required key fails
// with "invalid length {n}, expected {record} with {N} elements" where n is
// the number of elements the array has; read_struct would give the index of
// the missing key, which differs when optional keys come before it.
JsonResult<void> read_options_record(JsonReader& reader, std::string_view expected,
                                     std::span<const JsonField> fields,
                                     const std::function<JsonResult<void>(size_t)>& read_field) {
  // Only the array form needs the different length error. Objects, and values of a wrong kind, go
  // to read_struct with the required marks intact, so it reports a missing key itself.
  QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
  if (kind != JsonKind::kArray) return read_struct(reader, expected, fields, read_field);

  // The caller's table is read-only, so a copy is relaxed. With every key optional, read_struct no
  // longer reports a short array on its own and leaves that to check_required.
  std::vector<JsonField> optional_fields(fields.begin(), fields.end());
  for (JsonField& field : optional_fields) field.required = false;
  // Counts elements read. Because they arrive in declared order, it is also the index of the first
  // field that got no element.
  size_t given = 0;
  auto count_and_read = [&](size_t i) -> JsonResult<void> {
    ++given;
    return read_field(i);
  };
  // Elements come in declared order, so a required key is absent only once
  // the array has ended: checking after the last element is enough.
  auto check_required = [&]() -> JsonResult<void> {
    // Skips optional keys and stops at the first required one left. For NumericOptions the array
    // [true] gives given = 1; fields 1 and 2 are optional and field 3, "stored", is required, so
    // the error is "invalid length 1, expected struct NumericOptionsDeser with 5 elements" and not
    // length 3.
    for (size_t i = given; i < fields.size(); ++i) {
      if (fields[i].required) {
        return JsonError::invalid_length(given, std::string(expected) + " with " + std::to_string(fields.size()) +
                                                    (fields.size() == 1 ? " element" : " elements"));
      }
    }
    return {};
  };
  return read_struct(reader, expected, optional_fields, count_and_read, check_required);
}

// Writes one member into the object that is currently open, so the caller must have begun it.
void write_flag(JsonWriter& writer, std::string_view key, bool value) {
  writer.key(key);
  writer.write_bool(value);
}

// Renders the absent case as None and the other as Some(TextFieldIndexing ...), passing
// `alternate` down so that the nested record uses the same layout as the outer one.
std::string optional_indexing_debug(const std::optional<TextFieldIndexing>& indexing, bool alternate) {
  if (!indexing) return "None";
  return debug_text::tuple("Some", {indexing->debug_string(alternate)}, alternate);
}

}  // namespace

// ---- Type ----

std::optional<Type> type_from_code(uint8_t code) {
  // The codes are letters with gaps between them, so a range check would not do; the byte is
  // compared with each known code. 's' gives kStr, while 0 matches none and gives nullopt.
  for (const Type type : kAllTypes) {
    if (type_code(type) == code) return type;
  }
  return std::nullopt;
}

std::string_view debug_name(Type type) {
  switch (type) {
    case Type::kStr: return "Str";
    case Type::kU64: return "U64";
    case Type::kI64: return "I64";
    case Type::kF64: return "F64";
    case Type::kBool: return "Bool";
    case Type::kDate: return "Date";
    case Type::kFacet: return "Facet";
    case Type::kBytes: return "Bytes";
    case Type::kJson: return "Json";
    case Type::kIpAddr: return "IpAddr";
  }
  // Reached only by a value that is none of the ten enumerators, such as a byte cast to Type
  // without going through type_from_code.
  panic("The term has an invalid type code");
}

std::ostream& operator<<(std::ostream& out, Type type) { return out << debug_name(type); }

// ---- IndexRecordOption and DateTimePrecision ----

std::string_view debug_name(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::kBasic: return "Basic";
    case IndexRecordOption::kWithFreqs: return "WithFreqs";
    case IndexRecordOption::kWithFreqsAndPositions: return "WithFreqsAndPositions";
  }
  panic("invalid IndexRecordOption");
}

std::string_view json_name(IndexRecordOption option) {
  const auto index = static_cast<size_t>(option);
  // An enum can hold a number outside its enumerators after a cast, so the index is checked before
  // the table is read. kWithFreqsAndPositions is 2 and gives "position"; 3 would panic.
  if (index >= std::size(kRecordNames)) panic("invalid IndexRecordOption");
  return kRecordNames[index];
}

std::string_view debug_name(DateTimePrecision precision) {
  switch (precision) {
    case DateTimePrecision::kSeconds: return "Seconds";
    case DateTimePrecision::kMilliseconds: return "Milliseconds";
    case DateTimePrecision::kMicroseconds: return "Microseconds";
    case DateTimePrecision::kNanoseconds: return "Nanoseconds";
  }
  panic("invalid DateTimePrecision");
}

std::string_view json_name(DateTimePrecision precision) {
  const auto index = static_cast<size_t>(precision);
  // Same bound check as for IndexRecordOption: 0 to 3 are valid, and kMicroseconds, 2, gives
  // "microseconds".
  if (index >= std::size(kPrecisionNames)) panic("invalid DateTimePrecision");
  return kPrecisionNames[index];
}

// ---- TokenizerName ----

std::string TokenizerName::debug_string(bool alternate) const {
  // The name is arbitrary text, so it goes through quote_text before it is placed between the
  // parentheses.
  return debug_text::tuple("TokenizerName", {quote_text(name_)}, alternate);
}

// ---- TextFieldIndexing ----

std::string TextFieldIndexing::debug_string(bool alternate) const {
  // `record` appears here under its debug name, for example WithFreqs, whereas write_json uses the
  // JSON name "freq" for the same value.
  return debug_text::record("TextFieldIndexing",
                            {{"record", std::string(debug_name(record))},
                             {"fieldnorms", flag(fieldnorms)},
                             {"tokenizer", tokenizer.debug_string(alternate)}},
                            alternate);
}

// Writes all three members even when they hold defaults, so the stored form does not depend on
// what read_json assumes for an absent key.
void TextFieldIndexing::write_json(JsonWriter& writer) const {
  writer.begin_object();
  writer.key("record");
  writer.write_string(json_name(record));
  write_flag(writer, "fieldnorms", fieldnorms);
  writer.key("tokenizer");
  writer.write_string(tokenizer.as_str());
  writer.end_object();
}

JsonResult<TextFieldIndexing> TextFieldIndexing::read_json(JsonReader& reader) {
  // The order of this table fixes both the case numbers in the callback below and the meaning of
  // each position in an array. Change the table and the switch together.
  static constexpr JsonField kFields[] = {{"record", false}, {"fieldnorms", false}, {"tokenizer", false}};
  // Starts from the defaults, which stay in place for absent keys: kBasic, field norms on, and the
  // "default" tokenizer.
  TextFieldIndexing indexing;
  // No key is required, so a short array cannot lack one and plain read_struct is enough.
  QUILLON_TRY(read_struct(reader, "struct TextFieldIndexing", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        QUILLON_TRY_ASSIGN(const size_t index, read_unit_variant(reader, kRecordNames));
        // The index is a position in kRecordNames, which matches the enumerator values: "freq" is
        // at 1 and becomes kWithFreqs.
        indexing.record = static_cast<IndexRecordOption>(index);
        return {};
      }
      case 1:
        return read_flag(reader, indexing.fieldnorms);
      default: {
        QUILLON_TRY_ASSIGN(std::string name, reader.read_string());
        indexing.tokenizer = TokenizerName(std::move(name));
        return {};
      }
    }
  }));
  return indexing;
}

// ---- FastFieldTextOptions ----

std::string FastFieldTextOptions::debug_string(bool alternate) const {
  // kind_ decides which member counts. For IsEnabled, with_tokenizer_ still holds a default name
  // that has no meaning and is not shown.
  if (kind_ == Kind::kIsEnabled) return debug_text::tuple("IsEnabled", {flag(enabled_)}, alternate);
  return debug_text::record("EnabledWithTokenizer", {{"with_tokenizer", with_tokenizer_.debug_string(alternate)}},
                            alternate);
}

// The two kinds differ in JSON type, a bare boolean or an object, and read_json tells them apart
// by that alone, with no tag.
void FastFieldTextOptions::write_json(JsonWriter& writer) const {
  if (kind_ == Kind::kIsEnabled) {
    writer.write_bool(enabled_);
    return;
  }
  writer.begin_object();
  writer.key("with_tokenizer");
  writer.write_string(with_tokenizer_.as_str());
  writer.end_object();
}

JsonResult<FastFieldTextOptions> FastFieldTextOptions::read_json(JsonReader& reader) {
  // The value is read whole first and then tried against each form, so a
  // value that fits neither is consumed before it is refused.
  QUILLON_TRY_ASSIGN(const std::string_view text, reader.capture_value());
  // Built once and returned for each mismatch below, replacing the inner reader's own error. Only
  // a failure of capture_value above keeps its original error.
  const JsonError no_variant = JsonError::custom(std::string(kUntaggedFastMessage));
  // A second reader works on the captured text, so a failed attempt leaves the outer reader where
  // capture_value put it, after the value.
  JsonReader value(text);
  const JsonResult<JsonKind> kind = value.peek_value();
  if (!kind.ok()) return no_variant;
  if (*kind == JsonKind::kBool) {
    const JsonResult<bool> enabled = value.read_bool();
    if (!enabled.ok()) return no_variant;
    return FastFieldTextOptions::is_enabled(*enabled);
  }
  if (*kind != JsonKind::kObject) return no_variant;
  // Has two ways to say no: an error when the JSON cannot be read, and an empty optional when it
  // reads well but does not fit. The caller turns both into no_variant.
  auto read_object = [&]() -> JsonResult<std::optional<std::string>> {
    std::optional<std::string> with_tokenizer;
    QUILLON_TRY(value.begin_object());
    while (true) {
      QUILLON_TRY_ASSIGN(const std::optional<std::string> key, value.next_key());
      if (!key) break;
      if (*key != "with_tokenizer") {
        // The value of an ignored key still has to be consumed before next_key can be called for
        // the following member.
        QUILLON_TRY(value.skip_value());
        continue;
      }
      // A repeated key is refused, not overwritten: {"with_tokenizer": "a", "with_tokenizer": "b"}
      // matches no form.
      if (with_tokenizer) return std::optional<std::string>();
      QUILLON_TRY_ASSIGN(const JsonKind member_kind, value.peek_value());
      // Null is refused as well, so the key cannot be present but unset.
      if (member_kind != JsonKind::kString) return std::optional<std::string>();
      QUILLON_TRY_ASSIGN(with_tokenizer, value.read_string());
    }
    QUILLON_TRY(value.end());
    // Still empty if the object never had the key, so {} is refused by the same check as a value
    // of the wrong kind.
    return with_tokenizer;
  };
  const JsonResult<std::optional<std::string>> with_tokenizer = read_object();
  if (!with_tokenizer.ok() || !with_tokenizer->has_value()) return no_variant;
  // The first * opens the JsonResult and the second the optional; the check above guarantees that
  // both hold a value.
  return FastFieldTextOptions::enabled_with_tokenizer(TokenizerName(**with_tokenizer));
}

// ---- TextOptions ----

std::string TextOptions::debug_string(bool alternate) const {
  return debug_text::record("TextOptions",
                            {{"indexing", optional_indexing_debug(indexing, alternate)},
                             {"stored", flag(stored)},
                             {"fast", fast.debug_string(alternate)},
                             {"coerce", flag(coerce)}},
                            alternate);
}

// Leaves out "indexing" when absent and "coerce" when false; read_json restores exactly these
// values for missing keys. Default options come out as {"stored": false, "fast": false}.
void TextOptions::write_json(JsonWriter& writer) const {
  writer.begin_object();
  if (indexing) {
    writer.key("indexing");
    indexing->write_json(writer);
  }
  write_flag(writer, "stored", stored);
  writer.key("fast");
  fast.write_json(writer);
  if (coerce) write_flag(writer, "coerce", true);
  writer.end_object();
}

JsonResult<TextOptions> TextOptions::read_json(JsonReader& reader) {
  // With no required key, {} is valid and yields the defaults of TextOptions. The positions here
  // are the case numbers below.
  static constexpr JsonField kFields[] = {
      {"indexing", false}, {"stored", false}, {"fast", false}, {"coerce", false}};
  TextOptions options;
  QUILLON_TRY(read_struct(reader, "struct TextOptions", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      // Null is accepted and means not indexed, the same as leaving the key out.
      case 0: return read_optional_indexing(reader, options.indexing);
      case 1: return read_flag(reader, options.stored);
      case 2: {
        QUILLON_TRY_ASSIGN(options.fast, FastFieldTextOptions::read_json(reader));
        return {};
      }
      default: return read_flag(reader, options.coerce);
    }
  }));
  return options;
}

// ---- NumericOptions ----

std::string NumericOptions::debug_string(bool alternate) const {
  // Shows coerce even when it is false, unlike write_json, which drops it then.
  return debug_text::record("NumericOptions",
                            {{"indexed", flag(indexed)},
                             {"fieldnorms", flag(fieldnorms)},
                             {"fast", flag(fast)},
                             {"stored", flag(stored)},
                             {"coerce", flag(coerce)}},
                            alternate);
}

void NumericOptions::write_json(JsonWriter& writer) const {
  writer.begin_object();
  write_flag(writer, "indexed", indexed);
  // Written as its own value even when it equals `indexed`, so reading it back does not fall to
  // the default that read_json derives.
  write_flag(writer, "fieldnorms", fieldnorms);
  write_flag(writer, "fast", fast);
  write_flag(writer, "stored", stored);
  if (coerce) write_flag(writer, "coerce", true);
  writer.end_object();
}

JsonResult<NumericOptions> NumericOptions::read_json(JsonReader& reader) {
  static constexpr JsonField kFields[] = {
      {"indexed", true}, {"fieldnorms", false}, {"fast", false}, {"stored", true}, {"coerce", false}};
  NumericOptions options;
  // Kept apart from options.fieldnorms so that an absent or null key can be told from an explicit
  // false.
  std::optional<bool> fieldnorms;
  QUILLON_TRY(read_options_record(reader, "struct NumericOptionsDeser", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_flag(reader, options.indexed);
      case 1: return read_optional_flag(reader, fieldnorms);
      case 2: return read_flag(reader, options.fast);
      case 3: return read_flag(reader, options.stored);
      default: return read_flag(reader, options.coerce);
    }
  }));
  // Has to wait until the whole record is read, since the keys of an object may come in any order
  // and `indexed` may arrive last. {"indexed": true, "stored": false} gives fieldnorms true, while
  // an explicit "fieldnorms": false stays false.
  options.fieldnorms = fieldnorms.value_or(options.indexed);
  return options;
}

// ---- DateOptions ----

std::string DateOptions::debug_string(bool alternate) const {
  return debug_text::record("DateOptions",
                            {{"indexed", flag(indexed)},
                             {"fieldnorms", flag(fieldnorms)},
                             {"fast", flag(fast)},
                             {"stored", flag(stored)},
                             {"precision", std::string(debug_name(precision))}},
                            alternate);
}

// "precision" is written even when it is kSeconds, the value read_json would assume without it.
void DateOptions::write_json(JsonWriter& writer) const {
  writer.begin_object();
  write_flag(writer, "indexed", indexed);
  write_flag(writer, "fieldnorms", fieldnorms);
  write_flag(writer, "fast", fast);
  write_flag(writer, "stored", stored);
  writer.key("precision");
  writer.write_string(json_name(precision));
  writer.end_object();
}

JsonResult<DateOptions> DateOptions::read_json(JsonReader& reader) {
  // "fieldnorms" is required here, unlike in the numeric and bytes records, so no fallback to
  // "indexed" is needed. The array [true] therefore fails with length 1 at the very next field.
  static constexpr JsonField kFields[] = {
      {"indexed", true}, {"fieldnorms", true}, {"fast", false}, {"stored", true}, {"precision", false}};
  DateOptions options;
  QUILLON_TRY(read_options_record(reader, "struct DateOptions", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_flag(reader, options.indexed);
      case 1: return read_flag(reader, options.fieldnorms);
      case 2: return read_flag(reader, options.fast);
      case 3: return read_flag(reader, options.stored);
      default: {
        // The position in kPrecisionNames is the enumerator's value, so "milliseconds" at 1
        // becomes kMilliseconds. When the key is absent, this case does not run and kSeconds
        // remains.
        QUILLON_TRY_ASSIGN(const size_t index, read_unit_variant(reader, kPrecisionNames));
        options.precision = static_cast<DateTimePrecision>(index);
        return {};
      }
    }
  }));
  return options;
}

// ---- FacetOptions ----

std::string FacetOptions::debug_string(bool alternate) const {
  return debug_text::record("FacetOptions", {{"stored", flag(stored)}}, alternate);
}

void FacetOptions::write_json(JsonWriter& writer) const {
  writer.begin_object();
  write_flag(writer, "stored", stored);
  writer.end_object();
}

JsonResult<FacetOptions> FacetOptions::read_json(JsonReader& reader) {
  static constexpr JsonField kFields[] = {{"stored", true}};
  FacetOptions options;
  // The table has one entry, so the index can only be 0 and is ignored; a second field would need
  // a switch as in the other records. An empty array fails with "invalid length 0, expected struct
  // FacetOptions with 1 element".
  QUILLON_TRY(read_options_record(reader, "struct FacetOptions", kFields,
                          [&](size_t) -> JsonResult<void> { return read_flag(reader, options.stored); }));
  return options;
}

// ---- BytesOptions ----

std::string BytesOptions::debug_string(bool alternate) const {
  return debug_text::record("BytesOptions",
                            {{"indexed", flag(indexed)},
                             {"fieldnorms", flag(fieldnorms)},
                             {"fast", flag(fast)},
                             {"stored", flag(stored)}},
                            alternate);
}

void BytesOptions::write_json(JsonWriter& writer) const {
  writer.begin_object();
  write_flag(writer, "indexed", indexed);
  write_flag(writer, "fieldnorms", fieldnorms);
  write_flag(writer, "fast", fast);
  write_flag(writer, "stored", stored);
  writer.end_object();
}

JsonResult<BytesOptions> BytesOptions::read_json(JsonReader& reader) {
  // "fast" is required here though it is optional for numeric fields. The array [true, null] has
  // two elements and stops short of it, giving "invalid length 2, expected struct
  // BytesOptionsDeser with 4 elements".
  static constexpr JsonField kFields[] = {
      {"indexed", true}, {"fieldnorms", false}, {"fast", true}, {"stored", true}};
  BytesOptions options;
  std::optional<bool> fieldnorms;
  QUILLON_TRY(read_options_record(reader, "struct BytesOptionsDeser", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_flag(reader, options.indexed);
      case 1: return read_optional_flag(reader, fieldnorms);
      case 2: return read_flag(reader, options.fast);
      default: return read_flag(reader, options.stored);
    }
  }));
  // An absent or null key takes the final value of `indexed`. This matters for
  // FieldType::has_fieldnorms, which looks at the flag alone for bytes: a field that is not
  // indexed and omits the key ends up with false.
  options.fieldnorms = fieldnorms.value_or(options.indexed);
  return options;
}

// ---- JsonObjectOptions ----

std::string JsonObjectOptions::debug_string(bool alternate) const {
  return debug_text::record("JsonObjectOptions",
                            {{"stored", flag(stored)},
                             {"indexing", optional_indexing_debug(indexing, alternate)},
                             {"fast", fast.debug_string(alternate)},
                             {"expand_dots_enabled", flag(expand_dots_enabled)}},
                            alternate);
}

// Writes "indexing" as null when absent, where TextOptions leaves the key out.
// read_optional_indexing takes both forms as not indexed.
void JsonObjectOptions::write_json(JsonWriter& writer) const {
  writer.begin_object();
  write_flag(writer, "stored", stored);
  writer.key("indexing");
  if (indexing) {
    indexing->write_json(writer);
  } else {
    writer.write_null();
  }
  writer.key("fast");
  fast.write_json(writer);
  write_flag(writer, "expand_dots_enabled", expand_dots_enabled);
  writer.end_object();
}

JsonResult<JsonObjectOptions> JsonObjectOptions::read_json(JsonReader& reader) {
  // "indexing" is optional but stands before the required "fast", so the array [true] reports
  // length 1, the elements given, and not 2, the index of "fast".
  static constexpr JsonField kFields[] = {
      {"stored", true}, {"indexing", false}, {"fast", true}, {"expand_dots_enabled", false}};
  JsonObjectOptions options;
  QUILLON_TRY(read_options_record(reader, "struct JsonObjectOptions", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_flag(reader, options.stored);
      case 1: return read_optional_indexing(reader, options.indexing);
      case 2: {
        // Accepts a boolean or a tokenizer object, as for text fields; a value that fits neither
        // makes the whole record fail.
        QUILLON_TRY_ASSIGN(options.fast, FastFieldTextOptions::read_json(reader));
        return {};
      }
      default: return read_flag(reader, options.expand_dots_enabled);
    }
  }));
  return options;
}

// ---- IpAddrOptions ----

std::string IpAddrOptions::debug_string(bool alternate) const {
  return debug_text::record("IpAddrOptions",
                            {{"fast", flag(fast)},
                             {"stored", flag(stored)},
                             {"indexed", flag(indexed)},
                             {"fieldnorms", flag(fieldnorms)}},
                            alternate);
}

void IpAddrOptions::write_json(JsonWriter& writer) const {
  writer.begin_object();
  write_flag(writer, "fast", fast);
  write_flag(writer, "stored", stored);
  write_flag(writer, "indexed", indexed);
  write_flag(writer, "fieldnorms", fieldnorms);
  writer.end_object();
}

JsonResult<IpAddrOptions> IpAddrOptions::read_json(JsonReader& reader) {
  // The order differs from the other records: "fast" and "stored" come first. The array [true,
  // false, true, false] means fast, not stored, indexed, without field norms. As no key is
  // optional, the length reported for a short array is also the index of the first missing key.
  static constexpr JsonField kFields[] = {
      {"fast", true}, {"stored", true}, {"indexed", true}, {"fieldnorms", true}};
  IpAddrOptions options;
  QUILLON_TRY(read_options_record(reader, "struct IpAddrOptions", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return read_flag(reader, options.fast);
      case 1: return read_flag(reader, options.stored);
      case 2: return read_flag(reader, options.indexed);
      default: return read_flag(reader, options.fieldnorms);
    }
  }));
  return options;
}

// ---- FieldType ----

std::string_view FieldType::json_tag(Code code) {
  // Codes run from 0 without gaps, so the code is the table position: kJsonObject is 8 and gives
  // "json_object". The check catches numbers cast to Code from outside that range.
  const auto index = static_cast<size_t>(code);
  if (index >= std::size(kFieldTypeTags)) panic("invalid field type code");
  return kFieldTypeTags[index];
}

std::string_view FieldType::debug_name() const {
  switch (code_) {
    case Code::kStr: return "Str";
    case Code::kU64: return "U64";
    case Code::kI64: return "I64";
    case Code::kF64: return "F64";
    case Code::kBool: return "Bool";
    case Code::kDate: return "Date";
    case Code::kFacet: return "Facet";
    case Code::kBytes: return "Bytes";
    // Differs from the debug name of the matching Type, which is "Json".
    case Code::kJsonObject: return "JsonObject";
    case Code::kIpAddr: return "IpAddr";
  }
  panic("invalid field type code");
}

Type FieldType::value_type() const {
  // In Code order. A table is needed because the two enums number their values differently:
  // kJsonObject is 8, while Type::kJson is the letter 'j', so a cast would not give a valid Type.
  static constexpr Type kValueTypes[] = {Type::kStr,  Type::kU64,   Type::kI64,   Type::kF64,  Type::kBool,
                                         Type::kDate, Type::kFacet, Type::kBytes, Type::kJson, Type::kIpAddr};
  const auto index = static_cast<size_t>(code_);
  if (index >= std::size(kValueTypes)) panic("invalid field type code");
  return kValueTypes[index];
}

// Tries the two kinds that can carry text indexing; the variant holds one record at a time, so at
// most one accessor returns non-null. The result points into this FieldType and must not be used
// after the object is destroyed or assigned to.
const TextFieldIndexing* FieldType::text_indexing() const {
  if (const TextOptions* text = text_options(); text != nullptr && text->indexing) return &*text->indexing;
  if (const JsonObjectOptions* json = json_object_options(); json != nullptr && json->indexing) {
    return &*json->indexing;
  }
  return nullptr;
}

// The accessors return nullptr for a record of another kind and are dereferenced here unchecked.
// That relies on code_ matching the record in options_, which the factories and read_options keep;
// the constructor is private for other callers. is_indexed and is_fast rely on the same rule.
bool FieldType::has_fieldnorms() const {
  switch (code_) {
    case Code::kStr: return text_options()->indexing && text_options()->indexing->fieldnorms;
    case Code::kU64:
    case Code::kI64:
    case Code::kF64:
    // Here the flag alone is not enough: a numeric field with fieldnorms set but indexed false
    // gives false, while bytes with the same two flags gives true.
    case Code::kBool: return numeric_options()->indexed && numeric_options()->fieldnorms;
    case Code::kDate: return date_options()->indexed && date_options()->fieldnorms;
    case Code::kBytes: return bytes_options()->fieldnorms;
    case Code::kIpAddr: return ip_addr_options()->fieldnorms;
    case Code::kFacet:
    case Code::kJsonObject: return false;
  }
  return false;
}

bool FieldType::is_indexed() const {
  switch (code_) {
    case Code::kStr: return text_options()->indexing.has_value();
    case Code::kU64:
    case Code::kI64:
    case Code::kF64:
    case Code::kBool: return numeric_options()->indexed;
    case Code::kDate: return date_options()->indexed;
    // Facet has no flag for this in its options, so the answer is fixed by the kind.
    case Code::kFacet: return true;
    case Code::kBytes: return bytes_options()->indexed;
    case Code::kJsonObject: return json_object_options()->indexing.has_value();
    case Code::kIpAddr: return ip_addr_options()->indexed;
  }
  return false;
}

bool FieldType::is_fast() const {
  switch (code_) {
    // True also for text passed through a tokenizer, where the IsEnabled flag itself stays false.
    case Code::kStr: return text_options()->fast.is_fast();
    case Code::kU64:
    case Code::kI64:
    case Code::kF64:
    case Code::kBool: return numeric_options()->fast;
    case Code::kDate: return date_options()->fast;
    case Code::kFacet: return true;
    case Code::kBytes: return bytes_options()->fast;
    case Code::kJsonObject: return json_object_options()->fast.is_fast();
    case Code::kIpAddr: return ip_addr_options()->fast;
  }
  return false;
}

bool FieldType::is_stored() const {
  // Works without a switch because each record in the variant has a `stored` member. A new record
  // without one would not compile here.
  return std::visit([](const auto& options) { return options.stored; }, options_);
}

// The record's text becomes the single element of a tuple named after the kind, as in
// Facet(FacetOptions { ... }), so kinds that share NumericOptions can still be told apart.
std::string FieldType::debug_string(bool alternate) const {
  const std::string options = std::visit([&](const auto& o) { return o.debug_string(alternate); }, options_);
  return debug_text::tuple(debug_name(), {options}, alternate);
}

// Opens and closes no object of its own: the caller does that and can put other members beside
// these two. "type" goes first because a reader needs the kind before it can interpret "options".
void FieldType::write_json(JsonWriter& writer) const {
  writer.key("type");
  writer.write_string(json_tag());
  writer.key("options");
  std::visit([&](const auto& options) { options.write_json(writer); }, options_);
}

JsonResult<FieldType::Code> FieldType::read_code(JsonReader& reader) {
  QUILLON_TRY_ASSIGN(const size_t index, read_unit_variant(reader, kFieldTypeTags));
  // Valid because kFieldTypeTags is in Code order: "u64" is at position 1 and becomes kU64.
  return static_cast<Code>(index);
}

JsonResult<FieldType> FieldType::read_options(Code code, JsonReader& reader) {
  switch (code) {
    case Code::kStr: {
      QUILLON_TRY_ASSIGN(TextOptions options, TextOptions::read_json(reader));
      return new_str(std::move(options));
    }
    case Code::kU64:
    case Code::kI64:
    case Code::kF64:
    // These four kinds share one record, so the code is passed on unchanged; the record alone
    // could not say which of the four it belongs to.
    case Code::kBool: {
      QUILLON_TRY_ASSIGN(const NumericOptions options, NumericOptions::read_json(reader));
      return FieldType(code, options);
    }
    case Code::kDate: {
      QUILLON_TRY_ASSIGN(const DateOptions options, DateOptions::read_json(reader));
      return new_date(options);
    }
    case Code::kFacet: {
      QUILLON_TRY_ASSIGN(const FacetOptions options, FacetOptions::read_json(reader));
      return new_facet(options);
    }
    case Code::kBytes: {
      QUILLON_TRY_ASSIGN(const BytesOptions options, BytesOptions::read_json(reader));
      return new_bytes(options);
    }
    case Code::kJsonObject: {
      QUILLON_TRY_ASSIGN(JsonObjectOptions options, JsonObjectOptions::read_json(reader));
      return new_json_object(std::move(options));
    }
    case Code::kIpAddr: {
      QUILLON_TRY_ASSIGN(const IpAddrOptions options, IpAddrOptions::read_json(reader));
      return new_ip_addr(options);
    }
  }
  // Each enumerator returns above, so only a number cast to Code from outside 0 to 9 gets here.
  // That counts as a caller's mistake and panics, whereas bad JSON is returned as an error.
  panic("invalid field type code");
}

}  // namespace quillon
