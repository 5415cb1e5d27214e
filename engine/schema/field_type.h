// Field types and their options.
//
// Every field of a schema has a FieldType: one of ten kinds together with the
// options record of that kind, which says what the engine does with the
// field's values (inverted index and how much detail, field norms, document
// store, column store, and the analyser, date precision or dot splitting of
// the kinds that have one). The records are plain values: built from their
// fields, copied freely, never changed once a schema holds them.
//
// The JSON form of a field type is the "type" and "options" members of a
// schema entry in "meta.json". Records write their options object with
// `write_json`, in the member order the file format fixes, and read it back
// with `read_json`, whose error texts are the JSON reader's record messages
// ("unknown variant ...", "missing field ...": they end up inside the
// meta.json parse error).
//
// Type, the value type of a field and the first byte of each of its terms,
// lives here too because each field kind maps to one.
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace quillon {

// ---- Type ----

// The kind of a term value; the enumerator's value is its code byte, the
// first byte of every term.
enum class Type : uint8_t {
  kStr = 's',
  kU64 = 'u',
  kI64 = 'i',
  kF64 = 'f',
  kBool = 'o',
  kDate = 'd',
  kFacet = 'h',
  kBytes = 'b',
  kJson = 'j',
  kIpAddr = 'p',
};

// In code order.
inline constexpr std::array<Type, 10> kAllTypes = {Type::kStr,  Type::kU64,   Type::kI64,   Type::kF64,
                                                   Type::kBool, Type::kDate,  Type::kFacet, Type::kBytes,
                                                   Type::kJson, Type::kIpAddr};

constexpr uint8_t type_code(Type type) { return static_cast<uint8_t>(type); }
// The Type of a code byte, or nothing for a byte that is none of the ten.
// Bytes that come from a file are checked with this before they are trusted
// as a term.
std::optional<Type> type_from_code(uint8_t code);
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json",
// "IpAddr": the debug text of a Type.
std::string_view debug_name(Type type);
std::ostream& operator<<(std::ostream& out, Type type);

// ---- IndexRecordOption ----

// What the postings of an indexed text record per term; each value records
// everything the smaller ones do, so the smaller of two options is the one
// both can serve.
enum class IndexRecordOption : uint8_t {
  kBasic = 0,
  kWithFreqs = 1,
  kWithFreqsAndPositions = 2,
};

constexpr bool has_freq(IndexRecordOption option) { return option != IndexRecordOption::kBasic; }
constexpr bool has_positions(IndexRecordOption option) {
  return option == IndexRecordOption::kWithFreqsAndPositions;
}
// "Basic", "WithFreqs", "WithFreqsAndPositions".
std::string_view debug_name(IndexRecordOption option);
// "basic", "freq", "position".
std::string_view json_name(IndexRecordOption option);

// ---- DateTimePrecision ----

enum class DateTimePrecision : uint8_t {
  kSeconds = 0,
  kMilliseconds = 1,
  kMicroseconds = 2,
  kNanoseconds = 3,
};

// "Seconds", "Milliseconds", "Microseconds", "Nanoseconds".
std::string_view debug_name(DateTimePrecision precision);
// "seconds", "milliseconds", "microseconds", "nanoseconds".
std::string_view json_name(DateTimePrecision precision);

// ---- TokenizerName ----

// The name of an analyser registered in a tokenizer manager.
class TokenizerName {
 public:
  // "default".
  TokenizerName() : name_("default") {}
  explicit TokenizerName(std::string name) : name_(std::move(name)) {}

  std::string_view as_str() const { return name_; }

  // TokenizerName("raw")
  std::string debug_string(bool alternate = false) const;

  bool operator==(const TokenizerName&) const = default;

 private:
  std::string name_;
};

// ---- TextFieldIndexing ----

// How a text field, or the text inside a JSON field, is indexed.
struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::kBasic;
  bool fieldnorms = true;
  TokenizerName tokenizer{};

  std::string debug_string(bool alternate = false) const;
  // {"record": ..., "fieldnorms": ..., "tokenizer": ...}
  void write_json(JsonWriter& writer) const;
  // Every key optional; a non-object names "struct TextFieldIndexing".
  static JsonResult<TextFieldIndexing> read_json(JsonReader& reader);

  bool operator==(const TextFieldIndexing&) const = default;
};

// ---- FastFieldTextOptions ----

// The column-store setting of text and JSON fields: the text goes in
// unchanged (IsEnabled true), not at all (IsEnabled false), or after passing
// through a named analyser (EnabledWithTokenizer).
class FastFieldTextOptions {
 public:
  enum class Kind : uint8_t { kIsEnabled, kEnabledWithTokenizer };

  // IsEnabled(false).
  FastFieldTextOptions() = default;
  static FastFieldTextOptions is_enabled(bool enabled) { return FastFieldTextOptions(enabled); }
  static FastFieldTextOptions enabled_with_tokenizer(TokenizerName with_tokenizer) {
    return FastFieldTextOptions(std::move(with_tokenizer));
  }

  Kind kind() const { return kind_; }
  // The flag of IsEnabled; false for EnabledWithTokenizer.
  bool enabled_flag() const { return kind_ == Kind::kIsEnabled && enabled_; }
  // Whether the text goes into the column store at all.
  bool is_fast() const { return kind_ == Kind::kEnabledWithTokenizer || enabled_; }
  // The analyser of EnabledWithTokenizer; nothing for IsEnabled.
  const TokenizerName* with_tokenizer() const {
    return kind_ == Kind::kEnabledWithTokenizer ? &with_tokenizer_ : nullptr;
  }

  // IsEnabled(true) or EnabledWithTokenizer { with_tokenizer: TokenizerName("raw") }
  std::string debug_string(bool alternate = false) const;
  // false, true or {"with_tokenizer": "raw"}
  void write_json(JsonWriter& writer) const;
  // A boolean, or an object with a string "with_tokenizer" (other keys
  // ignored); anything else fails with "data did not match any variant of
  // untagged enum FastFieldTextOptions".
  static JsonResult<FastFieldTextOptions> read_json(JsonReader& reader);

  bool operator==(const FastFieldTextOptions&) const = default;

 private:
  explicit FastFieldTextOptions(bool enabled) : enabled_(enabled) {}
  explicit FastFieldTextOptions(TokenizerName with_tokenizer)
      : kind_(Kind::kEnabledWithTokenizer), with_tokenizer_(std::move(with_tokenizer)) {}

  Kind kind_ = Kind::kIsEnabled;
  bool enabled_ = false;
  TokenizerName with_tokenizer_;
};

// ---- Options records ----
//
// Members in declared order (the order of the debug text). `read_json`
// accepts an object (keys in any order, unknown keys ignored) or a positional
// array, as described for each record.

// Type "text".
struct TextOptions {
  // Absent: the field is not indexed.
  std::optional<TextFieldIndexing> indexing{};
  bool stored = false;
  FastFieldTextOptions fast{};
  // Carried, written and read; nothing here depends on it.
  bool coerce = false;

  // A copy with `stored` set.
  TextOptions set_stored() const {
    TextOptions options = *this;
    options.stored = true;
    return options;
  }

  std::string debug_string(bool alternate = false) const;
  // "indexing" (only when indexed), "stored", "fast", "coerce" (only when
  // true).
  void write_json(JsonWriter& writer) const;
  // No key is required: absent keys give not indexed, false, IsEnabled(false),
  // false.
  static JsonResult<TextOptions> read_json(JsonReader& reader);

  bool operator==(const TextOptions&) const = default;
};

// Types "u64", "i64", "f64" and "bool".
struct NumericOptions {
  bool indexed = false;
  // Only meaningful when `indexed`.
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;

  std::string debug_string(bool alternate = false) const;
  // "indexed", "fieldnorms", "fast", "stored", "coerce" (only when true).
  void write_json(JsonWriter& writer) const;
  // Read as "struct NumericOptionsDeser": "indexed" and "stored" required,
  // "fieldnorms" may be null or absent and then follows "indexed".
  static JsonResult<NumericOptions> read_json(JsonReader& reader);

  bool operator==(const NumericOptions&) const = default;
};

// Type "date".
struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DateTimePrecision precision = DateTimePrecision::kSeconds;

  std::string debug_string(bool alternate = false) const;
  // "indexed", "fieldnorms", "fast", "stored", "precision".
  void write_json(JsonWriter& writer) const;
  // "indexed", "fieldnorms" and "stored" required.
  static JsonResult<DateOptions> read_json(JsonReader& reader);

  bool operator==(const DateOptions&) const = default;
};

// Type "facet".
struct FacetOptions {
  bool stored = false;

  std::string debug_string(bool alternate = false) const;
  void write_json(JsonWriter& writer) const;
  // "stored" required.
  static JsonResult<FacetOptions> read_json(JsonReader& reader);

  bool operator==(const FacetOptions&) const = default;
};

// Type "bytes".
struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;

  std::string debug_string(bool alternate = false) const;
  // "indexed", "fieldnorms", "fast", "stored".
  void write_json(JsonWriter& writer) const;
  // Read as "struct BytesOptionsDeser": "indexed", "fast" and "stored"
  // required, "fieldnorms" may be null or absent and then follows "indexed".
  static JsonResult<BytesOptions> read_json(JsonReader& reader);

  bool operator==(const BytesOptions&) const = default;
};

// Type "json_object".
struct JsonObjectOptions {
  bool stored = false;
  // Absent: the values inside are not indexed.
  std::optional<TextFieldIndexing> indexing{};
  FastFieldTextOptions fast{};
  // A "." inside a key splits it into path segments.
  bool expand_dots_enabled = false;

  std::string debug_string(bool alternate = false) const;
  // "stored", "indexing" (null when not indexed), "fast",
  // "expand_dots_enabled".
  void write_json(JsonWriter& writer) const;
  // "stored" and "fast" required.
  static JsonResult<JsonObjectOptions> read_json(JsonReader& reader);

  bool operator==(const JsonObjectOptions&) const = default;
};

// Type "ip_addr".
struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;

  std::string debug_string(bool alternate = false) const;
  // "fast", "stored", "indexed", "fieldnorms".
  void write_json(JsonWriter& writer) const;
  // All four keys required.
  static JsonResult<IpAddrOptions> read_json(JsonReader& reader);

  bool operator==(const IpAddrOptions&) const = default;
};

// ---- FieldType ----

class FieldType {
 public:
  // The kind of field; the enumerator's value is its numeric code.
  enum class Code : uint8_t {
    kStr = 0,
    kU64 = 1,
    kI64 = 2,
    kF64 = 3,
    kBool = 4,
    kDate = 5,
    kFacet = 6,
    kBytes = 7,
    kJsonObject = 8,
    kIpAddr = 9,
  };

  static FieldType new_str(TextOptions options) { return FieldType(Code::kStr, std::move(options)); }
  static FieldType new_u64(NumericOptions options) { return FieldType(Code::kU64, options); }
  static FieldType new_i64(NumericOptions options) { return FieldType(Code::kI64, options); }
  static FieldType new_f64(NumericOptions options) { return FieldType(Code::kF64, options); }
  static FieldType new_bool(NumericOptions options) { return FieldType(Code::kBool, options); }
  static FieldType new_date(DateOptions options) { return FieldType(Code::kDate, options); }
  static FieldType new_facet(FacetOptions options) { return FieldType(Code::kFacet, options); }
  static FieldType new_bytes(BytesOptions options) { return FieldType(Code::kBytes, options); }
  static FieldType new_json_object(JsonObjectOptions options) {
    return FieldType(Code::kJsonObject, std::move(options));
  }
  static FieldType new_ip_addr(IpAddrOptions options) { return FieldType(Code::kIpAddr, options); }

  Code code() const { return code_; }
  // "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes",
  // "json_object", "ip_addr".
  std::string_view json_tag() const { return json_tag(code_); }
  static std::string_view json_tag(Code code);
  // "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes",
  // "JsonObject", "IpAddr".
  std::string_view debug_name() const;
  // The Type of the field's values and terms.
  Type value_type() const;

  // The options record of the kind; nullptr for the other kinds.
  const TextOptions* text_options() const { return std::get_if<TextOptions>(&options_); }
  // u64, i64, f64 and bool.
  const NumericOptions* numeric_options() const { return std::get_if<NumericOptions>(&options_); }
  const DateOptions* date_options() const { return std::get_if<DateOptions>(&options_); }
  const FacetOptions* facet_options() const { return std::get_if<FacetOptions>(&options_); }
  const BytesOptions* bytes_options() const { return std::get_if<BytesOptions>(&options_); }
  const JsonObjectOptions* json_object_options() const { return std::get_if<JsonObjectOptions>(&options_); }
  const IpAddrOptions* ip_addr_options() const { return std::get_if<IpAddrOptions>(&options_); }
  // The text indexing of an indexed text or JSON field; nullptr otherwise.
  const TextFieldIndexing* text_indexing() const;

  // Whether field norms are recorded: text when indexed with fieldnorms;
  // numeric and date when both indexed and fieldnorms; bytes and ip_addr by
  // their fieldnorms flag alone; never facet and json_object.
  bool has_fieldnorms() const;
  // Text and JSON: indexing present; facet: always; the others: `indexed`.
  bool is_indexed() const;
  // Text and JSON: their fast option is on; facet: always; the others: `fast`.
  bool is_fast() const;
  bool is_stored() const;

  // Str(TextOptions { ... }); the alternate form puts the record on its own
  // indented lines.
  std::string debug_string(bool alternate = false) const;
  std::ostream& fmt(std::ostream& out, bool alternate = false) const { return out << debug_string(alternate); }

  // Writes the members "type" and "options" into the object being written.
  void write_json(JsonWriter& writer) const;
  // Reads a "type" value: one of the ten tags as a string, or an object with
  // a tag as its single key and null or {} as its value. Errors come without
  // a position.
  static JsonResult<Code> read_code(JsonReader& reader);
  // Reads the "options" value of a field of kind `code`.
  static JsonResult<FieldType> read_options(Code code, JsonReader& reader);

  bool operator==(const FieldType&) const = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;
  FieldType(Code code, Options options) : code_(code), options_(std::move(options)) {}

  Code code_;
  Options options_;
};

}  // namespace quillon
