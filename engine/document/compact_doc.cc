/*
 * Stores typed values as nodes in one growing byte buffer and reads them back as views. On the way
 * in, add_field_value recurses through add_value, which appends children first and then the list
 * that points at them. On the way out, both public decoders share decode and differ only in how
 * they pass on a failure. Arrays and objects are decoded lazily: the iterators walk a span of
 * encoded entries through read_node_addr. Nodes refer to each other by offset, so growth of the
 * buffer leaves addresses intact but can invalidate views that borrow from it.
 */
#include "engine/document/compact_doc.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/common/utf8.h"
#include "engine/common/vint.h"

namespace quillon {

namespace {

// decode_compact_value stops with these texts verbatim and the tests compare them exactly, so
// rewording one changes observable behaviour.
constexpr const char* kInvalidVInt32 = "Corrupted data. Invalid VInt 32";
constexpr const char* kOutsideNodeData = "assertion failed: node inside the document's node data";
constexpr const char* kInvalidPreTokenized = "Failed to parse string data as PreTokenizedString.";

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A length of at most 5 bytes; the fifth byte adds its low 4 bits.
Result<uint32_t, IoError> read_len32(std::span<const uint8_t> data, size_t* pos) {
  uint32_t value = 0;
  // Each byte carries 7 bits, lowest group first, and a set high bit marks the last byte: 2C 82
  // gives 44 + (2 << 7) = 300. The fifth byte is shifted by 28, so its upper bits fall off the
  // 32-bit value.
  for (unsigned i = 0; i < 5; ++i) {
    if (*pos >= data.size()) break;
    const uint8_t b = data[(*pos)++];
    value |= static_cast<uint32_t>(b & 0x7Fu) << (7 * i);
    if (b & 0x80) return value;
  }
  // Reached both when the data ends early and when five bytes pass without a set high bit; callers
  // cannot tell the two apart.
  return invalid_data(kInvalidVInt32);
}

// The length-prefixed bytes of a Str, Facet, Bytes, Object or Array node.
Result<std::span<const uint8_t>, IoError> read_len_prefixed(std::span<const uint8_t> data, uint32_t address) {
  // An address equal to the size passes here on purpose of the later step: read_len32 then finds
  // no byte and reports the VInt error instead of this one.
  if (address > data.size()) return invalid_data(kOutsideNodeData);
  size_t pos = address;
  QUILLON_TRY_ASSIGN(const uint32_t len, read_len32(data, &pos));
  // read_len32 never moves pos past the end, so the subtraction cannot wrap; adding pos and len
  // could, where size_t has 32 bits.
  if (len > data.size() - pos) return invalid_data(kOutsideNodeData);
  return data.subspan(pos, len);
}

Result<std::span<const uint8_t>, IoError> read_fixed(std::span<const uint8_t> data, uint32_t address,
                                                     size_t len) {
  // The first test guards the subtraction in the second. Comparing what is left, rather than
  // address + len, keeps a huge address such as 0xFFFFFFFF from wrapping round.
  if (address > data.size() || len > data.size() - address) return invalid_data(kOutsideNodeData);
  return data.subspan(address, len);
}

// Relies on the callers having checked value.doc. Failures are returned and not raised here, so
// that one caller can panic and the other can hand them on.
Result<ValueView, IoError> decode(const CompactValue& value) {
  const std::span<const uint8_t> data = value.doc->node_data();
  const uint32_t address = value.addr.address;
  switch (value.addr.type) {
    case NodeType::kNull: return ValueView::null();
    // No node is read: the address itself is the value. The writer stores 0 or 1, and any nonzero
    // address reads as true.
    case NodeType::kBool: return ValueView::boolean(address != 0);
    case NodeType::kU64:
    case NodeType::kI64:
    case NodeType::kF64:
    case NodeType::kDate: {
      QUILLON_TRY_ASSIGN(const auto bytes, read_fixed(data, address, 8));
      const uint64_t bits = get_u64_le(bytes.data());
      // The outer case lets only four types in, so default can stand for kDate alone.
      switch (value.addr.type) {
        case NodeType::kU64: return ValueView::u64(bits);
        case NodeType::kI64: return ValueView::i64(static_cast<int64_t>(bits));
        case NodeType::kF64: return ValueView::f64(std::bit_cast<double>(bits));
        default: return ValueView::date(DateTime::from_timestamp_nanos(static_cast<int64_t>(bits)));
      }
    }
    case NodeType::kIpAddr: {
      QUILLON_TRY_ASSIGN(const auto bytes, read_fixed(data, address, 16));
      Ipv6Addr octets;
      // Undoes the reversal made by add_leaf_value: byte 0 becomes octet 15, so ::1, stored as 01
      // and fifteen zeros, comes back with its 1 in the last octet.
      for (size_t i = 0; i < 16; ++i) octets[i] = bytes[15 - i];
      return ValueView::ip_addr(octets);
    }
    case NodeType::kStr: {
      QUILLON_TRY_ASSIGN(const auto bytes, read_len_prefixed(data, address));
      return ValueView::str(as_text(bytes));
    }
    case NodeType::kFacet: {
      QUILLON_TRY_ASSIGN(const auto bytes, read_len_prefixed(data, address));
      return ValueView::facet(as_text(bytes));
    }
    case NodeType::kBytes: {
      QUILLON_TRY_ASSIGN(const auto bytes, read_len_prefixed(data, address));
      return ValueView::bytes(bytes);
    }
    case NodeType::kPreTokStr: {
      if (address > data.size()) return invalid_data(kOutsideNodeData);
      const uint8_t* pos = data.data() + address;
      const uint8_t* end = data.data() + data.size();
      // This length is 64-bit and goes through the engine's VInt reader, so a cut length carries
      // that reader's message and not the one from read_len32.
      QUILLON_TRY_ASSIGN(const uint64_t len, VInt::read_u64(&pos, end));
      // Compared in 64 bits before the cast to size_t below, which could otherwise cut a large
      // length down to one that seems to fit.
      if (len > static_cast<uint64_t>(end - pos)) return invalid_data(kOutsideNodeData);
      const std::span<const uint8_t> json(pos, static_cast<size_t>(len));
      if (!is_valid_utf8(json)) return invalid_data("stream did not contain valid UTF-8");
      auto parsed = PreTokenizedString::from_json(as_text(json));
      if (!parsed.ok()) return IoError(IoErrorKind::kOther, kInvalidPreTokenized);
      return ValueView::pre_tok_str(std::move(parsed).value());
    }
    case NodeType::kObject: {
      QUILLON_TRY_ASSIGN(const auto list, read_len_prefixed(data, address));
      // The list's own address goes along as an upper bound for the iterator, because children are
      // written before their list. Entries are not checked here, so a container with damaged
      // entries still decodes and the damage shows during iteration.
      return ValueView::object(ObjectIter(CompactObjectIter(value.doc, list, address)));
    }
    case NodeType::kArray: {
      QUILLON_TRY_ASSIGN(const auto list, read_len_prefixed(data, address));
      return ValueView::array(ArrayIter(CompactArrayIter(value.doc, list, address)));
    }
  }
  return invalid_data("Invalid value type id: " + std::to_string(static_cast<unsigned>(value.addr.type)));
}

}  // namespace

// ---- Node lists ----

Result<NodeAddr, IoError> read_node_addr(std::span<const uint8_t>& list) {
  if (list.empty()) return unexpected_eof();
  const uint8_t type = list[0];
  // The range check has to come before the cast to NodeType below.
  if (type >= kNumNodeTypes) return invalid_data("Invalid value type id: " + std::to_string(type));
  const uint8_t* pos = list.data() + 1;
  const uint8_t* end = list.data() + list.size();
  QUILLON_TRY_ASSIGN(const uint32_t address, VInt::read_u32(&pos, end));
  // The span advances only on success; after an error it still starts at the same entry. Reading
  // 02 88 01 yields type 2, address 8, and leaves one byte.
  list = list.subspan(static_cast<size_t>(pos - list.data()));
  return NodeAddr{static_cast<NodeType>(type), address};
}

std::optional<CompactValue> CompactArrayIter::next() {
  if (list_.empty()) return std::nullopt;
  auto addr = read_node_addr(list_);
  // An element's node must lie below its container. Nested containers therefore have strictly
  // falling addresses, and descending through damaged data cannot run in a circle.
  if (!addr.ok() || (has_node(addr->type) && addr->address >= container_address_)) {
    // Emptying the list makes the end permanent. Without it, a later call would fail on the same
    // bytes again or carry on behind the rejected entry.
    list_ = {};
    return std::nullopt;
  }
  return CompactValue{doc_, *addr};
}

std::optional<std::pair<std::string_view, CompactValue>> CompactObjectIter::next() {
  if (list_.empty()) return std::nullopt;
  auto key = read_node_addr(list_);
  // The key's type byte is not consulted: its node is read as length-prefixed text, so the address
  // bound applies whatever the type.
  if (!key.ok() || key->address >= container_address_) {
    list_ = {};
    return std::nullopt;
  }
  auto key_text = read_len_prefixed(doc_->node_data(), key->address);
  // Key and value entries alternate, so this call has to follow the one for the key. Both results
  // are tested together, and a failure in either drops the whole pair.
  auto value = read_node_addr(list_);
  if (!key_text.ok() || !value.ok() || (has_node(value->type) && value->address >= container_address_)) {
    list_ = {};
    return std::nullopt;
  }
  return std::pair<std::string_view, CompactValue>(as_text(*key_text), CompactValue{doc_, *value});
}

// ---- Decoding ----

Result<ValueView, DeserializeError> try_decode_compact_value(const CompactValue& value) {
  // A null document is a mistake of the caller and not damage in the data, so it is not reported
  // as a CorruptedValue.
  QUILLON_ASSERT(value.doc != nullptr);
  auto view = decode(value);
  if (!view.ok()) return DeserializeError::corrupted_value(share(std::move(view).error()));
  return std::move(view).value();
}

ValueView decode_compact_value(const CompactValue& value) {
  QUILLON_ASSERT(value.doc != nullptr);
  auto view = decode(value);
  if (!view.ok()) panic(view.error().message());
  return std::move(view).value();
}

// ---- Building ----

CompactDoc::CompactDoc() {
  node_data_.reserve(1024);
  field_values_.reserve(4);
}

uint32_t CompactDoc::next_address() const {
  // Only the start of a node has to fit 32 bits; the last node may extend beyond that point.
  if (node_data_.size() > std::numeric_limits<uint32_t>::max()) {
    panic("a compact document holds at most 4 GiB of values");
  }
  return static_cast<uint32_t>(node_data_.size());
}

uint32_t CompactDoc::write_bytes(std::span<const uint8_t> bytes) {
  const uint32_t address = next_address();
  // Checked before the first append, so a refused value leaves the buffer as it was. The limit
  // matches read_len32, which yields 32-bit lengths.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    panic("a compact document holds no value of 4 GiB or more");
  }
  // `bytes` must not point into node_data_: this append may reallocate the buffer before they are
  // copied.
  VInt::serialize_into_vec(bytes.size(), node_data_);
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return address;
}

NodeAddr CompactDoc::add_leaf_value(const ValueView& leaf) {
  const NodeType type = leaf.type();
  switch (type) {
    case NodeType::kNull: return {type, 0};
    case NodeType::kBool: return {type, *leaf.as_bool() ? 1u : 0u};
    case NodeType::kU64:
    case NodeType::kI64:
    case NodeType::kF64:
    case NodeType::kDate: {
      const uint32_t address = next_address();
      uint64_t bits = 0;
      if (type == NodeType::kU64) bits = *leaf.as_u64();
      if (type == NodeType::kI64) bits = static_cast<uint64_t>(*leaf.as_i64());
      // The bit pattern is kept rather than converted, so -0.0 and NaN payloads survive the round
      // trip.
      if (type == NodeType::kF64) bits = std::bit_cast<uint64_t>(*leaf.as_f64());
      if (type == NodeType::kDate) bits = static_cast<uint64_t>(leaf.as_date()->into_timestamp_nanos());
      put_u64_le(node_data_, bits);
      return {type, address};
    }
    case NodeType::kIpAddr: {
      const uint32_t address = next_address();
      const Ipv6Addr octets = *leaf.as_ip_addr();
      node_data_.insert(node_data_.end(), octets.rbegin(), octets.rend());
      return {type, address};
    }
    case NodeType::kStr: return {type, write_bytes(as_bytes(*leaf.as_str()))};
    case NodeType::kFacet: return {type, write_bytes(as_bytes(*leaf.as_facet()))};
    case NodeType::kBytes: return {type, write_bytes(*leaf.as_bytes())};
    case NodeType::kPreTokStr: {
      const uint32_t address = next_address();
      const std::string json = leaf.as_pre_tok_str()->to_json();
      // Does not go through write_bytes, so its 32-bit length limit does not apply; decode reads
      // this length as 64-bit to match.
      VInt::serialize_into_vec(json.size(), node_data_);
      node_data_.insert(node_data_.end(), json.begin(), json.end());
      return {type, address};
    }
    case NodeType::kObject:
    case NodeType::kArray: break;
  }
  panic("add_leaf_value takes a leaf value");
}

NodeAddr CompactDoc::add_value(const ValueView& value) {
  if (auto elements = value.as_array()) {
    // Entries collect in a local list while the children append their own nodes, which keeps the
    // list contiguous in the buffer. For [1, 2] in an empty document the numbers land at 0 and 8,
    // and the list at 16 holds 02 80 02 88. The recursion goes as deep as the value is nested.
    std::vector<uint8_t> list;
    while (auto element = elements->next()) {
      const NodeAddr addr = add_value(*element);
      list.push_back(static_cast<uint8_t>(addr.type));
      VInt::serialize_into_vec(addr.address, list);
    }
    return {NodeType::kArray, write_bytes(list)};
  }
  if (auto pairs = value.as_object()) {
    std::vector<uint8_t> list;
    while (auto pair = pairs->next()) {
      // Each pair writes its own key node, so repeated keys are kept, in order, and not merged.
      const NodeAddr key = add_leaf_value(ValueView::str(pair->first));
      const NodeAddr addr = add_value(pair->second);
      list.push_back(static_cast<uint8_t>(key.type));
      VInt::serialize_into_vec(key.address, list);
      list.push_back(static_cast<uint8_t>(addr.type));
      VInt::serialize_into_vec(addr.address, list);
    }
    return {NodeType::kObject, write_bytes(list)};
  }
  return add_leaf_value(value);
}

NodeAddr CompactDoc::add_owned_value(const OwnedValue& value) { return add_value(value.as_view()); }

void CompactDoc::push_entry(Field field, NodeAddr addr) {
  // The cast to 16 bits is lossless only because add_field_value has already refused larger ids.
  field_values_.push_back(FieldValueEntry{static_cast<uint16_t>(field.field_id()), addr.type, addr.address});
}

void CompactDoc::add_field_value(Field field, const ValueView& value) {
  // Has to precede add_value, or a refused field would leave nodes behind that no entry refers to.
  if (field.field_id() > std::numeric_limits<uint16_t>::max()) panic("support only up to u16::MAX field ids");
  // The tree is written in full before its entry is appended, so an entry never points at a partly
  // written value.
  push_entry(field, add_value(value));
}

void CompactDoc::add_field_value(Field field, const OwnedValue& value) { add_field_value(field, value.as_view()); }

}  // namespace quillon
