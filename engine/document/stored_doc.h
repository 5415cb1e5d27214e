// The stored form of a document: the byte string the document store keeps
// for every document, holding the values of its stored fields.
//
// One stored document:
//   VInt N, then N times: the Field id (u32 little-endian) and one value.
// Only values of stored fields appear, in the document's entry order, one
// (field, value) pair per value. Nothing follows the last value.
//
// One value: a code byte (BinaryValueCode), then its payload. Lengths and
// counts are 64-bit VInts, numbers little-endian:
//   0  Str       VInt byte length, UTF-8 bytes
//   1  U64       8 bytes
//   2  I64       8 bytes
//   3  Facet     VInt byte length, the encoded facet path
//   4  Bytes     VInt byte length, the bytes
//   5  Date      8 bytes: nanoseconds (a version 1 store: microseconds)
//   6  F64       8 bytes: the bits mapped to an order-preserving unsigned
//                number (sign clear: top bit set; sign set: all inverted)
//   7  extended  one more code byte; 0 is PreTokStr: VInt byte length and
//                the compact JSON of the PreTokenizedString
//   8  JSON      a JSON object as text, no length in front (read only:
//                an older form)
//   9  Bool      1 byte, 0 or 1
//   10 IpAddr    16 bytes: the octets in reverse order
//   11 Null      nothing
//   12 Array     VInt element count, then the elements
//   13 Object    VInt entry count (twice the pairs), then per pair the key
//                as a code-0 value and the value
//
// Reading distrusts its input: every read is checked against the bytes
// left, no allocation is sized by an announced count or length before the
// bytes have shown they hold that much, arrays and objects nest at most
// kMaxNestingDepth levels, and every failure is a DeserializeError.
//
// Thread safety: plain functions over a byte buffer and a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/document/compact_doc.h"
#include "engine/document/owned_value.h"
#include "engine/document/value_view.h"
#include "engine/schema/schema.h"
#include "engine/tokenizer/pre_tokenized.h"

namespace quillon {

// The code byte of a stored value.
enum class BinaryValueCode : uint8_t {
  kStr = 0,
  kU64 = 1,
  kI64 = 2,
  kFacet = 3,
  kBytes = 4,
  kDate = 5,
  kF64 = 6,
  kExtended = 7,
  kJsonObject = 8,
  kBool = 9,
  kIpAddr = 10,
  kNull = 11,
  kArray = 12,
  kObject = 13,
};

// The byte after BinaryValueCode::kExtended.
enum class ExtendedCode : uint8_t {
  kPreTokStr = 0,
};

// The version of the document store a stored document comes from; it
// changes only the unit of dates.
enum class DocStoreVersion : uint32_t {
  kV1 = 1,  // dates in microseconds
  kV2 = 2,  // dates in nanoseconds
};

// ---- Writing ----

// Appends encoded values to a byte buffer. Appending to memory cannot fail;
// the errors are those of the count checks of arrays and objects (an I/O
// error of kind other, "Unexpected number of entries written to serializer,
// expected {} entries, got {} entries"), which hold whenever the value is
// left unchanged while it is written.
class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(std::vector<uint8_t>& out) : out_(out) {}

  // One value, from either source; the same value gives the same bytes.
  Result<void, IoError> serialize_owned(const OwnedValue& value) { return serialize_value(value.as_view()); }
  Result<void, IoError> serialize_compact(const CompactValue& value) {
    return serialize_value(decode_compact_value(value));
  }
  // Any view, by its shape.
  Result<void, IoError> serialize_value(const ValueView& value);

  // A code byte, a VInt length and the text (codes 0 and 3).
  void write_code_and_str(BinaryValueCode code, std::string_view text);
  // Code 4, a VInt length and the bytes.
  void write_bytes(std::span<const uint8_t> bytes);
  // After code 7: extended code 0, the VInt length and the JSON.
  void write_pretokenized(const PreTokenizedString& value);

 private:
  void write_code(BinaryValueCode code) { out_.push_back(static_cast<uint8_t>(code)); }
  void write_u64(uint64_t value);

  std::vector<uint8_t>& out_;
};

// Writes the elements of one array after its code and count.
class BinaryArraySerializer {
 public:
  BinaryArraySerializer(BinaryValueSerializer& serializer, uint64_t announced)
      : serializer_(serializer), announced_(announced) {}
  Result<void, IoError> serialize_element(const ValueView& element);
  // Fails when the elements written differ from the count announced.
  Result<void, IoError> end() const;

 private:
  BinaryValueSerializer& serializer_;
  uint64_t announced_;
  uint64_t written_ = 0;
};

// Writes the pairs of one object after its code and entry count.
class BinaryObjectSerializer {
 public:
  BinaryObjectSerializer(BinaryValueSerializer& serializer, uint64_t announced_pairs)
      : serializer_(serializer), announced_pairs_(announced_pairs) {}
  Result<void, IoError> serialize_entry(std::string_view key, const ValueView& value);
  // Compares the pairs, then the entries (keys and values), announced and
  // written.
  Result<void, IoError> end() const;

 private:
  BinaryValueSerializer& serializer_;
  uint64_t announced_pairs_;
  uint64_t written_pairs_ = 0;
  uint64_t written_entries_ = 0;
};

struct StoredDocSerializer {
  // Appends the stored form of `doc` to `out`. Every field of the document
  // must be in `schema`. A top-level pre-tokenized text is stored as a plain
  // text (its tokens are dropped); one inside an array or object keeps them.
  // A top-level text longer than `max_text_bytes` is stored cut to at most
  // that many bytes, at a character boundary.
  static Result<void> serialize_doc(const Schema& schema, const CompactDoc& doc, std::vector<uint8_t>& out,
                                    uint64_t max_text_bytes = UINT64_MAX);
  // The bytes of the top-level texts serialize_doc stores for `doc` (cut as
  // it cuts them), so that room for a large one can be made at once.
  static uint64_t stored_text_bytes(const Schema& schema, const CompactDoc& doc,
                                    uint64_t max_text_bytes = UINT64_MAX);
};

// ---- Reading ----

// Arrays and objects nested deeper than this are refused as corrupted:
// reading recurses once per level.
inline constexpr size_t kMaxNestingDepth = 256;

// One value being read: its type, read from the code byte, and the reader
// positioned at its payload. `reader` is the unread rest of the bytes; each
// read drops what it consumed from its front, and must outlive this object.
//
// Errors are CorruptedValue holding an I/O error unless noted:
//   no byte for a code, field id, fixed-width payload or Bool, or a Bytes
//     payload shorter than its length: unexpected EOF, "failed to fill whole
//     buffer"
//   code above 13: "No field type is associated with code {}"
//   extended code other than 0: "No extended field type is associated with
//     code {}"
//   data ending inside a VInt: "Reach end of buffer while reading VInt"
//   text not UTF-8: "stream did not contain valid UTF-8"
//   Bool byte above 1: "invalid bool value on deserialization, data
//     corrupted"
//   PreTokStr JSON unreadable: kind other, "Failed to parse string data as
//     PreTokenizedString."
//   odd object entry count: "Object entry count {} is odd: a key has no
//     value"
//   nesting past kMaxNestingDepth: "Arrays and objects nested deeper than
//     256 levels"
//   object key of another code: TypeMismatch (expected String)
//   JSON object text malformed: Custom with the JSON reader's error text
class BinaryValueDeserializer {
 public:
  static Result<BinaryValueDeserializer, DeserializeError> read_type(std::span<const uint8_t>& reader,
                                                                      DocStoreVersion version);

  ValueType value_type() const { return value_type_; }
  DocStoreVersion version() const { return version_; }

  // Reads the payload of the value whose type was read.
  Result<OwnedValue, DeserializeError> read_value();

  // A VInt length and up to that many bytes (fewer when the data ends
  // first), which must be UTF-8.
  static Result<std::string, DeserializeError> read_text(std::span<const uint8_t>& reader);

  // After an Object type: its pairs in stored order, duplicates kept.
  Result<OwnedValue::Object, DeserializeError> read_object();

 private:
  friend class BinaryArrayDeserializer;

  BinaryValueDeserializer(std::span<const uint8_t>& reader, DocStoreVersion version, ValueType value_type,
                          size_t depth)
      : reader_(&reader), version_(version), value_type_(value_type), depth_(depth) {}
  static Result<BinaryValueDeserializer, DeserializeError> read_type_at(std::span<const uint8_t>& reader,
                                                                         DocStoreVersion version, size_t depth);
  Result<OwnedValue, DeserializeError> read_array();
  Result<OwnedValue, DeserializeError> read_json_object();

  std::span<const uint8_t>* reader_;
  DocStoreVersion version_;
  ValueType value_type_;
  // Arrays and objects around this value.
  size_t depth_;
};

// The elements of an array (or the entries of an object) being read.
class BinaryArrayDeserializer {
 public:
  // Reads the element or entry count.
  static Result<BinaryArrayDeserializer, DeserializeError> open(std::span<const uint8_t>& reader,
                                                                DocStoreVersion version);

  uint64_t length() const { return length_; }
  // The type and value of the next element; nothing once `length()`
  // elements have been read.
  Result<std::optional<OwnedValue>, DeserializeError> next_element();

 private:
  friend class BinaryValueDeserializer;

  BinaryArrayDeserializer(std::span<const uint8_t>& reader, DocStoreVersion version, uint64_t length,
                          size_t depth)
      : reader_(&reader), version_(version), length_(length), depth_(depth) {}
  static Result<BinaryArrayDeserializer, DeserializeError> open_at(std::span<const uint8_t>& reader,
                                                                   DocStoreVersion version, size_t depth);

  std::span<const uint8_t>* reader_;
  DocStoreVersion version_;
  uint64_t length_;
  uint64_t read_ = 0;
  // The depth of the elements.
  size_t depth_;
};

struct StoredDocDeserializer {
  // Reads one stored document into a new CompactDoc. Bytes after the last
  // value are ignored. Failures are the DeserializeError of QuillonError; a
  // field id above 65535 is CorruptedValue "support only up to u16::MAX
  // field ids".
  static Result<CompactDoc> deserialize_doc(std::span<const uint8_t> bytes, DocStoreVersion version);
};

}  // namespace quillon
