/*
 * Turns documents into the bytes the document store keeps, and back. Writing goes from
 * serialize_doc, which picks the stored fields, to serialize_value, which switches on the value's
 * type and recurses through the array and object serializers; all append to one shared buffer.
 * Reading mirrors this: deserialize_doc takes a code byte with read_type and then the payload with
 * read_value, which recurses for containers. The readers share one span by reference and drop what
 * they consume from its front, so a payload must be read directly after its code. The nesting
 * depth travels down with the calls and bounds the recursion.
 */
#include "engine/document/stored_doc.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "engine/common/ordered_u64.h"
#include "engine/common/utf8.h"
#include "engine/common/vint.h"
#include "engine/schema/facet.h"

namespace quillon {

namespace {

// Shared by the array, object and document checks, so a count that differs from what was written
// is reported in the same words at each level.
IoError count_mismatch(uint64_t announced, uint64_t written) {
  return IoError(IoErrorKind::kOther, "Unexpected number of entries written to serializer, expected " +
                                          std::to_string(announced) + " entries, got " + std::to_string(written) +
                                          " entries");
}

DeserializeError corrupted(IoError error) { return DeserializeError::corrupted_value(share(std::move(error))); }

// Takes `n` bytes from the front of `reader`, or fails as a short read does.
Result<std::span<const uint8_t>, DeserializeError> take(std::span<const uint8_t>& reader, size_t n) {
  // The size is checked before the span is touched, so a failed take leaves the reader where it
  // was. Taking 0 bytes succeeds even on an empty reader.
  if (reader.size() < n) return corrupted(unexpected_eof());
  const std::span<const uint8_t> out = reader.first(n);
  reader = reader.subspan(n);
  return out;
}

// Builds the number byte by byte, lowest first, so the result does not depend on the byte order of
// the machine: E8 03 and six zeros give 0x03E8 = 1000. The cast comes before the shift because a
// byte promoted to int could not be shifted by up to 56 bits.
Result<uint64_t, DeserializeError> take_u64(std::span<const uint8_t>& reader) {
  QUILLON_TRY_ASSIGN(const auto bytes, take(reader, 8));
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// VInt moves a local pointer, and the reader is advanced by the distance covered after the number
// has proved complete. A VInt cut short therefore consumes nothing.
Result<uint64_t, DeserializeError> take_vint(std::span<const uint8_t>& reader) {
  const uint8_t* pos = reader.data();
  auto value = VInt::read_u64(&pos, reader.data() + reader.size());
  if (!value.ok()) return corrupted(std::move(value).error());
  reader = reader.subspan(static_cast<size_t>(pos - reader.data()));
  return *value;
}

// Here `depth` is the number of arrays and objects around the one about to be opened. Depths 0 to
// 255 pass, which allows 256 levels; depth 256 is refused. The callers for arrays and objects
// check before they descend, so the stack stays bounded whatever the bytes say.
Result<void, DeserializeError> check_depth(size_t depth) {
  if (depth >= kMaxNestingDepth) {
    return corrupted(invalid_data("Arrays and objects nested deeper than " + std::to_string(kMaxNestingDepth) +
                                  " levels"));
  }
  return {};
}

// Arrays and objects in `value`, counting itself: 0 for a leaf.
size_t nesting_depth(const OwnedValue& value) {
  // The deepest child decides, and the container adds one for itself: {"a":{}} gives 2, an empty
  // array gives 1.
  size_t inner = 0;
  if (const auto* elements = value.as_array()) {
    for (const auto& element : *elements) inner = std::max(inner, nesting_depth(element));
  } else if (const auto* pairs = value.as_object()) {
    for (const auto& pair : *pairs) inner = std::max(inner, nesting_depth(pair.second));
  } else {
    return 0;
  }
  return inner + 1;
}

}  // namespace

// ---- Writing ----

void BinaryValueSerializer::write_u64(uint64_t value) {
  // The cast keeps the low byte of each shifted value, so the lowest byte goes out first. take_u64
  // is the inverse, and the two must change together.
  for (size_t i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The length counts bytes, not characters, and is written as given: the caller is responsible for
// the text being UTF-8, which read_text insists on when the value is read back.
void BinaryValueSerializer::write_code_and_str(BinaryValueCode code, std::string_view text) {
  write_code(code);
  VInt::serialize_into_vec(text.size(), out_);
  out_.insert(out_.end(), text.begin(), text.end());
}

void BinaryValueSerializer::write_bytes(std::span<const uint8_t> bytes) {
  write_code(BinaryValueCode::kBytes);
  VInt::serialize_into_vec(bytes.size(), out_);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void BinaryValueSerializer::write_pretokenized(const PreTokenizedString& value) {
  out_.push_back(static_cast<uint8_t>(ExtendedCode::kPreTokStr));
  const std::string json = value.to_json();
  VInt::serialize_into_vec(json.size(), out_);
  out_.insert(out_.end(), json.begin(), json.end());
}

// Writes the code first and then the payload, recursing for arrays and objects. Nothing is rolled
// back on an error: the bytes appended so far stay in the buffer, so a caller that wants to go on
// using it must cut it back itself.
Result<void, IoError> BinaryValueSerializer::serialize_value(const ValueView& value) {
  switch (value.type()) {
    case NodeType::kNull: write_code(BinaryValueCode::kNull); return {};
    case NodeType::kStr: write_code_and_str(BinaryValueCode::kStr, *value.as_str()); return {};
    case NodeType::kU64:
      write_code(BinaryValueCode::kU64);
      write_u64(*value.as_u64());
      return {};
    case NodeType::kI64:
      write_code(BinaryValueCode::kI64);
      // The cast keeps the two's complement bits, so -2 is stored as FE followed by seven FF
      // bytes, and the cast back in read_value restores the sign.
      write_u64(static_cast<uint64_t>(*value.as_i64()));
      return {};
    case NodeType::kF64:
      write_code(BinaryValueCode::kF64);
      // The mapped bits are stored, not the plain ones: 1.0 is 0x3FF0000000000000 and is written
      // as 0xBFF0000000000000. read_value has to apply the inverse mapping.
      write_u64(f64_to_ordered_u64(*value.as_f64()));
      return {};
    case NodeType::kDate:
      write_code(BinaryValueCode::kDate);
      // The unit is nanoseconds with no regard to a store version, so bytes written here must be
      // read as DocStoreVersion::kV2. Read as kV1, the dates would come out multiplied by 1000.
      write_u64(static_cast<uint64_t>(value.as_date()->into_timestamp_nanos()));
      return {};
    case NodeType::kFacet: write_code_and_str(BinaryValueCode::kFacet, *value.as_facet()); return {};
    case NodeType::kBytes: write_bytes(*value.as_bytes()); return {};
    case NodeType::kIpAddr: {
      write_code(BinaryValueCode::kIpAddr);
      const Ipv6Addr octets = *value.as_ip_addr();
      out_.insert(out_.end(), octets.rbegin(), octets.rend());
      return {};
    }
    case NodeType::kBool:
      write_code(BinaryValueCode::kBool);
      out_.push_back(*value.as_bool() ? 1 : 0);
      return {};
    case NodeType::kPreTokStr:
      write_code(BinaryValueCode::kExtended);
      write_pretokenized(*value.as_pre_tok_str());
      return {};
    case NodeType::kArray: {
      // The count stands in front of the elements, so the array is walked twice: once to count and
      // once to write. Each walk asks the value for a new iterator, since next() uses up the one
      // it is called on.
      uint64_t count = 0;
      for (auto counting = *value.as_array(); counting.next();) ++count;
      write_code(BinaryValueCode::kArray);
      VInt::serialize_into_vec(count, out_);
      BinaryArraySerializer array(*this, count);
      auto elements = *value.as_array();
      while (auto element = elements.next()) QUILLON_TRY(array.serialize_element(*element));
      return array.end();
    }
    case NodeType::kObject: {
      uint64_t pairs = 0;
      for (auto counting = *value.as_object(); counting.next();) ++pairs;
      write_code(BinaryValueCode::kObject);
      // The bytes announce entries, keys and values counted separately, while
      // BinaryObjectSerializer is told the number of pairs. Two pairs are announced as 4;
      // read_object halves the number again.
      VInt::serialize_into_vec(pairs * 2, out_);
      BinaryObjectSerializer object(*this, pairs);
      auto entries = *value.as_object();
      while (auto entry = entries.next()) QUILLON_TRY(object.serialize_entry(entry->first, entry->second));
      return object.end();
    }
  }
  return {};
}

Result<void, IoError> BinaryArraySerializer::serialize_element(const ValueView& element) {
  // The element is counted after it was written in full, so one that failed midway is missing from
  // the total and end() reports the difference.
  QUILLON_TRY(serializer_.serialize_value(element));
  ++written_;
  return {};
}

Result<void, IoError> BinaryArraySerializer::end() const {
  if (written_ != announced_) return count_mismatch(announced_, written_);
  return {};
}

Result<void, IoError> BinaryObjectSerializer::serialize_entry(std::string_view key, const ValueView& value) {
  serializer_.write_code_and_str(BinaryValueCode::kStr, key);
  // The key is counted before its value is tried. If the value fails, the entries stand one ahead
  // of twice the pairs, which is how end() can tell that a key was left without its value.
  ++written_entries_;
  QUILLON_TRY(serializer_.serialize_value(value));
  ++written_entries_;
  ++written_pairs_;
  return {};
}

Result<void, IoError> BinaryObjectSerializer::end() const {
  if (written_pairs_ != announced_pairs_) return count_mismatch(announced_pairs_, written_pairs_);
  // Catches a lone key that the pair check lets through. With 1 pair announced, one pair written
  // and a second whose value failed, the pairs match at 1 but the entries are 3 against 2.
  if (written_entries_ != announced_pairs_ * 2) return count_mismatch(announced_pairs_ * 2, written_entries_);
  return {};
}

// Follows the choices of serialize_doc and must be kept in step with it: the same stored fields, a
// pre-tokenized text by its whole text, and a plain text up to the limit. For a cut text the sum
// is an upper bound, because the cut falls back to a character boundary: with a limit of 4, two
// 3-byte characters count as 4 but 3 bytes are stored. Codes, lengths and field ids are not
// included.
uint64_t StoredDocSerializer::stored_text_bytes(const Schema& schema, const CompactDoc& doc,
                                                uint64_t max_text_bytes) {
  uint64_t total = 0;
  for (const auto& [field, value] : doc.field_values()) {
    if (!schema.get_field_entry(field).is_stored()) continue;
    const ValueView view = decode_compact_value(value);
    if (const PreTokenizedString* pre_tokenized = view.as_pre_tok_str()) {
      total += pre_tokenized->text.size();
    } else if (const auto text = view.as_str()) {
      total += std::min<uint64_t>(text->size(), max_text_bytes);
    }
  }
  return total;
}

Result<void> StoredDocSerializer::serialize_doc(const Schema& schema, const CompactDoc& doc,
                                                std::vector<uint8_t>& out, uint64_t max_text_bytes) {
  // The number of values comes first in the stored form and its VInt varies in length, so it has
  // to be known before any value is written. Both loops must use the same is_stored test, or the
  // reader would stop early or run past the end.
  uint64_t count = 0;
  for (const auto& [field, value] : doc.field_values()) {
    if (schema.get_field_entry(field).is_stored()) ++count;
  }
  VInt::serialize_into_vec(count, out);
  // The serializer refers to `out` itself, so the field ids pushed directly below and the values
  // it writes land in one sequence.
  BinaryValueSerializer serializer(out);
  uint64_t written = 0;
  for (const auto& [field, value] : doc.field_values()) {
    if (!schema.get_field_entry(field).is_stored()) continue;
    const uint32_t id = field.field_id();
    for (size_t i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
    const ValueView view = decode_compact_value(value);
    const auto text = view.as_str();
    if (const PreTokenizedString* pre_tokenized = view.as_pre_tok_str()) {
      serializer.write_code_and_str(BinaryValueCode::kStr, pre_tokenized->text);
    } else if (text && text->size() > max_text_bytes) {
      // The limit is below the text's size on this branch, so it fits size_t and the cast loses
      // nothing.
      const size_t kept = utf8_prefix_length(*text, static_cast<size_t>(max_text_bytes));
      serializer.write_code_and_str(BinaryValueCode::kStr, text->substr(0, kept));
    } else {
      auto written_value = serializer.serialize_value(view);
      if (!written_value.ok()) return QuillonError::from_io_error(std::move(written_value).error());
    }
    ++written;
  }
  if (written != count) return QuillonError::from_io_error(count_mismatch(count, written));
  return {};
}

// ---- Reading ----

Result<BinaryValueDeserializer, DeserializeError> BinaryValueDeserializer::read_type(
    std::span<const uint8_t>& reader, DocStoreVersion version) {
  return read_type_at(reader, version, 0);
}

// Consumes one code byte, or two for an extended type, and leaves the reader at the payload. The
// cases are the numbers of BinaryValueCode written out, so a new code needs both an entry there
// and a case here. Code 8 and code 13 are both objects but stay distinct types, because their
// payloads are text and binary pairs.
Result<BinaryValueDeserializer, DeserializeError> BinaryValueDeserializer::read_type_at(
    std::span<const uint8_t>& reader, DocStoreVersion version, size_t depth) {
  QUILLON_TRY_ASSIGN(const auto code, take(reader, 1));
  ValueType type;
  switch (code[0]) {
    case 0: type = ValueType::kString; break;
    case 1: type = ValueType::kU64; break;
    case 2: type = ValueType::kI64; break;
    case 3: type = ValueType::kFacet; break;
    case 4: type = ValueType::kBytes; break;
    case 5: type = ValueType::kDateTime; break;
    case 6: type = ValueType::kF64; break;
    case 7: {
      QUILLON_TRY_ASSIGN(const auto extended, take(reader, 1));
      if (extended[0] != static_cast<uint8_t>(ExtendedCode::kPreTokStr)) {
        return corrupted(
            invalid_data("No extended field type is associated with code " + std::to_string(extended[0])));
      }
      type = ValueType::kPreTokStr;
      break;
    }
    case 8: type = ValueType::kJsonObject; break;
    case 9: type = ValueType::kBool; break;
    case 10: type = ValueType::kIpAddr; break;
    case 11: type = ValueType::kNull; break;
    case 12: type = ValueType::kArray; break;
    case 13: type = ValueType::kObject; break;
    default: return corrupted(invalid_data("No field type is associated with code " + std::to_string(code[0])));
  }
  return BinaryValueDeserializer(reader, version, type, depth);
}

// Used for strings, facets, object keys and pre-tokenized JSON. The length is limited to the bytes
// left while still 64 bits wide, so the cast to size_t cannot shorten it. The UTF-8 check runs on
// what was taken, so data that ends in the middle of a character fails even though a shortened
// text is accepted.
Result<std::string, DeserializeError> BinaryValueDeserializer::read_text(std::span<const uint8_t>& reader) {
  QUILLON_TRY_ASSIGN(const uint64_t len, take_vint(reader));
  // A text cut short by the end of the data is what was there.
  const size_t available = static_cast<size_t>(std::min<uint64_t>(len, reader.size()));
  QUILLON_TRY_ASSIGN(const auto bytes, take(reader, available));
  if (!is_valid_utf8(bytes)) return corrupted(invalid_data("stream did not contain valid UTF-8"));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Starts where read_type stopped and moves the shared reader past the payload. Call it once per
// object: a second call would take the bytes of the next value for this one's payload.
Result<OwnedValue, DeserializeError> BinaryValueDeserializer::read_value() {
  std::span<const uint8_t>& reader = *reader_;
  switch (value_type_) {
    case ValueType::kNull: return OwnedValue::null();
    case ValueType::kString: {
      QUILLON_TRY_ASSIGN(std::string text, read_text(reader));
      return OwnedValue::str(std::move(text));
    }
    case ValueType::kFacet: {
      QUILLON_TRY_ASSIGN(std::string encoded, read_text(reader));
      return OwnedValue::facet(Facet::from_encoded(std::move(encoded)));
    }
    case ValueType::kU64: {
      QUILLON_TRY_ASSIGN(const uint64_t value, take_u64(reader));
      return OwnedValue::u64(value);
    }
    case ValueType::kI64: {
      QUILLON_TRY_ASSIGN(const uint64_t value, take_u64(reader));
      return OwnedValue::i64(static_cast<int64_t>(value));
    }
    case ValueType::kF64: {
      QUILLON_TRY_ASSIGN(const uint64_t value, take_u64(reader));
      return OwnedValue::f64(ordered_u64_to_f64(value));
    }
    case ValueType::kDateTime: {
      // The count stays unsigned through the multiplication, since signed overflow would be
      // undefined. A stored 1000 becomes 1,000,000 nanoseconds in version 1 and stays 1000 in
      // version 2.
      QUILLON_TRY_ASSIGN(const uint64_t value, take_u64(reader));
      // Version 1 stores counted microseconds; the product wraps as the
      // count did in the store that wrote it.
      const uint64_t nanos = version_ == DocStoreVersion::kV1 ? value * 1000 : value;
      return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<int64_t>(nanos)));
    }
    case ValueType::kBytes: {
      QUILLON_TRY_ASSIGN(const uint64_t len, take_vint(reader));
      // Compared while both sides still have their full width, before the cast to size_t. Unlike a
      // text, a byte string cut short is an error, since nothing in its content would show that
      // the end is gone.
      if (len > reader.size()) return corrupted(unexpected_eof());
      QUILLON_TRY_ASSIGN(const auto bytes, take(reader, static_cast<size_t>(len)));
      return OwnedValue::bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case ValueType::kIpAddr: {
      QUILLON_TRY_ASSIGN(const auto bytes, take(reader, 16));
      Ipv6Addr octets;
      for (size_t i = 0; i < 16; ++i) octets[i] = bytes[15 - i];
      return OwnedValue::ip_addr(octets);
    }
    case ValueType::kBool: {
      QUILLON_TRY_ASSIGN(const auto byte, take(reader, 1));
      if (byte[0] > 1) return corrupted(invalid_data("invalid bool value on deserialization, data corrupted"));
      return OwnedValue::boolean(byte[0] == 1);
    }
    case ValueType::kPreTokStr: {
      QUILLON_TRY_ASSIGN(const std::string json, read_text(reader));
      // The parser's own error is dropped in favour of one fixed message. A JSON text shortened by
      // read_text also has to get through this parser.
      auto parsed = PreTokenizedString::from_json(json);
      if (!parsed.ok()) {
        return corrupted(IoError(IoErrorKind::kOther, "Failed to parse string data as PreTokenizedString."));
      }
      return OwnedValue::pre_tok_str(std::move(parsed).value());
    }
    case ValueType::kArray: return read_array();
    case ValueType::kObject: {
      QUILLON_TRY_ASSIGN(OwnedValue::Object pairs, read_object());
      return OwnedValue::object(std::move(pairs));
    }
    case ValueType::kJsonObject: return read_json_object();
  }
  // Each type read_type_at can produce has a case above, so this is reached for a ValueType that
  // has no stored code.
  return DeserializeError::unsupported_type(value_type_);
}

Result<OwnedValue, DeserializeError> BinaryValueDeserializer::read_array() {
  QUILLON_TRY(check_depth(depth_));
  // The elements have one more container around them than this array, hence the 1 added to the
  // depth.
  QUILLON_TRY_ASSIGN(auto elements, BinaryArrayDeserializer::open_at(*reader_, version_, depth_ + 1));
  // Grown element by element: the count comes from the bytes and may be
  // damaged, while every element takes at least one byte.
  OwnedValue::Array out;
  while (true) {
    QUILLON_TRY_ASSIGN(std::optional<OwnedValue> element, elements.next_element());
    if (!element) break;
    out.push_back(std::move(*element));
  }
  return OwnedValue::array(std::move(out));
}

// A huge count cannot make the loop run long: every pair takes several bytes, so the first one
// missing ends it with an error. The key's code byte is read and checked first, then read_text
// takes its payload directly, with no OwnedValue built for it.
Result<OwnedValue::Object, DeserializeError> BinaryValueDeserializer::read_object() {
  QUILLON_TRY(check_depth(depth_));
  std::span<const uint8_t>& reader = *reader_;
  QUILLON_TRY_ASSIGN(const uint64_t entries, take_vint(reader));
  if (entries % 2 != 0) {
    return corrupted(invalid_data("Object entry count " + std::to_string(entries) + " is odd: a key has no value"));
  }
  OwnedValue::Object pairs;
  for (uint64_t i = 0; i < entries / 2; ++i) {
    QUILLON_TRY_ASSIGN(const auto key_type, read_type_at(reader, version_, depth_ + 1));
    if (key_type.value_type() != ValueType::kString) {
      return DeserializeError::type_mismatch(ValueType::kString, key_type.value_type());
    }
    QUILLON_TRY_ASSIGN(std::string key, read_text(reader));
    QUILLON_TRY_ASSIGN(auto value_type, read_type_at(reader, version_, depth_ + 1));
    QUILLON_TRY_ASSIGN(OwnedValue value, value_type.read_value());
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// No length stands before the JSON text, so the JSON reader is given all remaining bytes and its
// final offset tells where the object ended. Its errors become Custom with their own text, not
// CorruptedValue.
Result<OwnedValue, DeserializeError> BinaryValueDeserializer::read_json_object() {
  std::span<const uint8_t>& reader = *reader_;
  JsonReader json(std::string_view(reinterpret_cast<const char*>(reader.data()), reader.size()));
  auto to_error = [](const JsonError& error) { return DeserializeError::custom(error.to_string()); };
  auto kind = json.peek_value();
  if (!kind.ok()) return to_error(kind.error());
  if (*kind != JsonKind::kObject) {
    // Fails with the reader's invalid-type error for what is there.
    auto opened = json.begin_object();
    return to_error(opened.ok() ? json.error_here("invalid type: expected a map") : opened.error());
  }
  auto value = OwnedValue::from_json(json);
  if (!value.ok()) return to_error(value.error());
  // The JSON reader limits its own nesting; the limit here still counts
  // the levels around the object, so that what is read can be written and
  // read again.
  QUILLON_TRY(check_depth(depth_ + nesting_depth(*value) - 1));
  // The next field or value follows right after the closing brace.
  reader = reader.subspan(json.offset());
  return std::move(value).value();
}

Result<BinaryArrayDeserializer, DeserializeError> BinaryArrayDeserializer::open(std::span<const uint8_t>& reader,
                                                                                DocStoreVersion version) {
  // The array being opened counts as the outermost container, so its elements start at depth 1.
  return open_at(reader, version, 1);
}

Result<BinaryArrayDeserializer, DeserializeError> BinaryArrayDeserializer::open_at(
    std::span<const uint8_t>& reader, DocStoreVersion version, size_t depth) {
  QUILLON_TRY_ASSIGN(const uint64_t length, take_vint(reader));
  return BinaryArrayDeserializer(reader, version, length, depth);
}

// At the count it returns an empty optional without touching the reader, and does so again on
// further calls. After an error the reader stands somewhere inside the element, so the caller must
// stop there.
Result<std::optional<OwnedValue>, DeserializeError> BinaryArrayDeserializer::next_element() {
  if (read_ == length_) return std::optional<OwnedValue>();
  QUILLON_TRY_ASSIGN(auto element, BinaryValueDeserializer::read_type_at(*reader_, version_, depth_));
  QUILLON_TRY_ASSIGN(OwnedValue value, element.read_value());
  ++read_;
  return std::optional<OwnedValue>(std::move(value));
}

Result<CompactDoc> StoredDocDeserializer::deserialize_doc(std::span<const uint8_t> bytes, DocStoreVersion version) {
  std::span<const uint8_t> reader = bytes;
  QUILLON_TRY_ASSIGN(const uint64_t count, take_vint(reader));
  CompactDoc doc;
  // The count is taken from the bytes and not used to reserve anything. Each value needs at least
  // 5 bytes, 4 for the field id and 1 for the code, so a damaged count soon runs into the end of
  // the data.
  for (uint64_t i = 0; i < count; ++i) {
    QUILLON_TRY_ASSIGN(const auto id_bytes, take(reader, 4));
    uint32_t id = 0;
    for (size_t k = 0; k < 4; ++k) id |= static_cast<uint32_t>(id_bytes[k]) << (8 * k);
    // A CompactDoc holds 16-bit field ids; refusing here keeps damaged ids
    // from stopping the thread inside add_field_value.
    if (id > 0xFFFF) return QuillonError(corrupted(invalid_data("support only up to u16::MAX field ids")));
    QUILLON_TRY_ASSIGN(auto value_type, BinaryValueDeserializer::read_type(reader, version));
    if (value_type.value_type() == ValueType::kString) {
      // read_text's rules, without a string in between: the text goes
      // straight from the stored bytes into the document.
      QUILLON_TRY_ASSIGN(const uint64_t len, take_vint(reader));
      const size_t available = static_cast<size_t>(std::min<uint64_t>(len, reader.size()));
      QUILLON_TRY_ASSIGN(const auto text, take(reader, available));
      if (!is_valid_utf8(text)) return QuillonError(corrupted(invalid_data("stream did not contain valid UTF-8")));
      doc.add_field_value(Field(id), ValueView::str(std::string_view(reinterpret_cast<const char*>(text.data()),
                                                                     text.size())));
      continue;
    }
    QUILLON_TRY_ASSIGN(OwnedValue value, value_type.read_value());
    doc.add_field_value(Field(id), value);
  }
  return doc;
}

}  // namespace quillon
