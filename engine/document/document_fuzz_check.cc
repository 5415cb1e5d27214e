/*
 * Runs arbitrary bytes through the compact and stored document decoders and aborts when two ways
 * of reading or writing the same value disagree. For compact input, check_compact_value decodes a
 * root address twice, walks the result under a bound, then copies it into a second document and
 * sends it through the stored form and back. For stored input, deserialize_doc and read_values
 * decode the same bytes separately, and the stored bytes written from both results must match.
 * Every comparison ends in check, so callers get no result to look at.
 */
#include "engine/document/document_fuzz_check.h"

#include <bit>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/utf8.h"
#include "engine/common/vint.h"
#include "engine/document/compact_doc.h"
#include "engine/document/owned_value.h"
#include "engine/document/stored_doc.h"
#include "engine/document/value_view.h"

namespace quillon {
namespace {

// Unlike assert, this still runs in a build with NDEBUG, and the abort ends the process at the
// input that broke the property.
void check(bool condition) {
  if (!condition) std::abort();
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A walk over a view tree with a bound on its size: lists of a damaged
// document may share nodes, so a small input can describe a huge tree.
struct Walk {
  // One unit pays for one visited value, and the whole walk shares the count, so nodes reached by
  // several paths are paid for each time.
  size_t budget = 20'000;
  size_t max_depth = 64;
  // Turns false once the budget or the depth limit cuts the walk short. The caller must then skip
  // the later steps, because same_view and the serializers are given no bound of their own here.
  bool complete = true;
  // Covers only the texts the walk reached, so it says something about the whole value only while
  // `complete` is true.
  bool utf8 = true;

  // Tests for zero before subtracting, since the unsigned budget would otherwise wrap round to a
  // huge number.
  bool spend() {
    if (budget == 0) {
      complete = false;
      return false;
    }
    --budget;
    return true;
  }
};

// Visits a value before its children. The root has depth 0, so with max_depth 64 a value at depth
// 64 is still read and one at depth 65 marks the walk incomplete. After the budget is gone the
// loops still step through the remaining siblings, but each call returns at once.
void walk(const ValueView& view, Walk& w, size_t depth) {
  if (!w.spend()) return;
  if (depth > w.max_depth) {
    w.complete = false;
    return;
  }
  if (auto text = view.as_str()) w.utf8 &= is_valid_utf8(as_bytes(*text));
  if (auto text = view.as_facet()) w.utf8 &= is_valid_utf8(as_bytes(*text));
  if (auto elements = view.as_array()) {
    while (auto element = elements->next()) walk(*element, w, depth + 1);
  }
  if (auto pairs = view.as_object()) {
    while (auto pair = pairs->next()) {
      // Keys are texts too, so one that is not UTF-8 clears the flag just as a value would; they
      // cost no budget.
      w.utf8 &= is_valid_utf8(as_bytes(pair->first));
      walk(pair->second, w, depth + 1);
    }
  }
}

// Whether two views present the same value (floats by their bits).
bool same_view(const ValueView& a, const ValueView& b) {
  // With the types known to be equal, the accessors below can be dereferenced on both sides
  // without a test.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case NodeType::kNull: return true;
    case NodeType::kStr: return *a.as_str() == *b.as_str();
    case NodeType::kU64: return *a.as_u64() == *b.as_u64();
    case NodeType::kI64: return *a.as_i64() == *b.as_i64();
    // Comparing bits lets a NaN match its own copy and tells 0.0 from -0.0; == on doubles would do
    // neither.
    case NodeType::kF64: return std::bit_cast<uint64_t>(*a.as_f64()) == std::bit_cast<uint64_t>(*b.as_f64());
    case NodeType::kDate: return *a.as_date() == *b.as_date();
    case NodeType::kFacet: return *a.as_facet() == *b.as_facet();
    case NodeType::kBytes: {
      const auto x = *a.as_bytes();
      const auto y = *b.as_bytes();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case NodeType::kIpAddr: return *a.as_ip_addr() == *b.as_ip_addr();
    case NodeType::kBool: return *a.as_bool() == *b.as_bool();
    case NodeType::kPreTokStr: return *a.as_pre_tok_str() == *b.as_pre_tok_str();
    case NodeType::kArray: {
      auto x = *a.as_array();
      auto y = *b.as_array();
      while (true) {
        auto ex = x.next();
        auto ey = y.next();
        // Both lists must end at the same step: for [1, 2] against [1], the second step finds an
        // element on one side only and gives false.
        if (!ex || !ey) return !ex && !ey;
        if (!same_view(*ex, *ey)) return false;
      }
    }
    case NodeType::kObject: {
      auto x = *a.as_object();
      auto y = *b.as_object();
      while (true) {
        auto px = x.next();
        auto py = y.next();
        if (!px || !py) return !px && !py;
        // Pairs are compared by position, so the same pairs in another order count as different,
        // and repeated keys must repeat on both sides.
        if (px->first != py->first || !same_view(px->second, py->second)) return false;
      }
    }
  }
  return false;
}

// The stored bytes of one value.
std::vector<uint8_t> stored_value(const ValueView& view) {
  std::vector<uint8_t> out;
  BinaryValueSerializer serializer(out);
  check(serializer.serialize_value(view).ok());
  return out;
}

// Decodes one address with both decoders first: the one that returns an error and the one that
// throws Panic. Only a value that both accept goes on to the copy and the stored form.
void check_compact_value(const CompactValue& value) {
  auto checked = try_decode_compact_value(value);
  std::optional<std::string> panicked;
  std::optional<ValueView> decoded;
  try {
    decoded = decode_compact_value(value);
  } catch (const Panic& p) {
    panicked = p.message();
  }
  if (!checked.ok()) {
    check(panicked.has_value() && !panicked->empty());
    // The returned error must be the panic message behind a fixed prefix, so changing the wording
    // in one decoder alone fails here.
    check(checked.error().to_string() == "The value could not be read: " + *panicked);
    return;
  }
  check(!panicked.has_value());

  Walk w;
  walk(*checked, w, 0);
  // A cut-off walk may stand for an enormous tree, which the copy below would have to write out in
  // full.
  if (!w.complete) return;

  CompactDoc copy;
  copy.add_field_value(Field(0), *checked);
  // The copy holds exactly one entry, the one just added, so the first is the one to compare.
  const auto [field, copied] = *copy.field_values().begin();
  check(same_view(decode_compact_value(copied), *checked));

  if (!w.utf8) return;
  const std::vector<uint8_t> stored = stored_value(*checked);
  std::span<const uint8_t> reader(stored);
  auto type = BinaryValueDeserializer::read_type(reader, DocStoreVersion::kV2);
  check(type.ok());
  auto owned = type->read_value();
  // An empty reader shows that reading the value used up every byte that writing it produced.
  check(owned.ok() && reader.empty());
  check(stored_value(owned->as_view()) == stored);
}

// The stored form of (field, value) entries.
template <class Entries, class Write>
std::vector<uint8_t> stored_doc(const Entries& entries, Write write) {
  // The layout is the entry count as a VInt, then for each entry four bytes of field id, lowest
  // byte first, and the value. Field id 258 is written as 02 01 00 00.
  std::vector<uint8_t> out;
  VInt::serialize_into_vec(entries.size(), out);
  BinaryValueSerializer serializer(out);
  for (const auto& [field, value] : entries) {
    const uint32_t id = field.field_id();
    for (size_t i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
    check(write(serializer, value).ok());
  }
  return out;
}

std::vector<uint8_t> stored_doc_of(const CompactDoc& doc) {
  return stored_doc(doc.field_values(), [](BinaryValueSerializer& s, const CompactValue& v) {
    return s.serialize_compact(v);
  });
}

// deserialize_doc, value by value, keeping the owned values.
Result<std::vector<std::pair<Field, OwnedValue>>, DeserializeError> read_values(std::span<const uint8_t> reader,
                                                                                DocStoreVersion version) {
  // VInt::read_u64 moves `pos` past the count, and the distance moved is then dropped from
  // `reader`.
  const uint8_t* pos = reader.data();
  auto count = VInt::read_u64(&pos, reader.data() + reader.size());
  if (!count.ok()) return DeserializeError::corrupted_value(share(std::move(count).error()));
  reader = reader.subspan(static_cast<size_t>(pos - reader.data()));
  std::vector<std::pair<Field, OwnedValue>> values;
  // The count comes from the input and may far exceed the bytes present, so nothing is reserved
  // from it. Each entry needs at least four bytes, which ends the loop with an error when they run
  // out.
  for (uint64_t i = 0; i < *count; ++i) {
    if (reader.size() < 4) return DeserializeError::corrupted_value(share(unexpected_eof()));
    // The top byte is cast before the shift because it would otherwise be promoted to int, where
    // 0x80 << 24 does not fit. Bytes 01 02 00 00 give 513.
    const uint32_t id = reader[0] | reader[1] << 8 | reader[2] << 16 | static_cast<uint32_t>(reader[3]) << 24;
    reader = reader.subspan(4);
    // The error texts in this function matter: check_stored_doc_input compares them with those of
    // deserialize_doc.
    if (id > 0xFFFF) {
      return DeserializeError::corrupted_value(share(invalid_data("support only up to u16::MAX field ids")));
    }
    QUILLON_TRY_ASSIGN(auto type, BinaryValueDeserializer::read_type(reader, version));
    QUILLON_TRY_ASSIGN(OwnedValue value, type.read_value());
    values.emplace_back(Field(id), std::move(value));
  }
  return values;
}

}  // namespace

void check_compact_doc_input(std::span<const uint8_t> data) {
  if (data.empty()) return;
  // Gives 1 to 4 roots: a first byte of 7 gives 7 % 4 + 1 = 4, so the input needs at least 1 + 5 *
  // 4 = 21 bytes. Shorter inputs are ignored, not reported.
  const size_t roots = data[0] % 4 + 1;
  if (data.size() < 1 + 5 * roots) return;
  CompactDoc doc;
  doc.write_bytes(data.subspan(1 + 5 * roots));
  // The extra 2 lets an address fall on the end of the buffer or one past it: with 10 node bytes,
  // addresses run from 0 to 11. It also keeps the modulus above zero when there are no node bytes.
  const uint64_t span = doc.node_data().size() + 2;
  for (size_t r = 0; r < roots; ++r) {
    const uint8_t* p = data.data() + 1 + 5 * r;
    const uint32_t raw = p[1] | p[2] << 8 | p[3] << 16 | static_cast<uint32_t>(p[4]) << 24;
    // The modulo keeps the cast within the enum: byte 15 becomes 2, kU64.
    const NodeAddr addr{static_cast<NodeType>(p[0] % kNumNodeTypes), static_cast<uint32_t>(raw % span)};
    check_compact_value(CompactValue{&doc, addr});
  }
}

void check_stored_doc_input(std::span<const uint8_t> data) {
  for (const DocStoreVersion version : {DocStoreVersion::kV1, DocStoreVersion::kV2}) {
    auto doc = StoredDocDeserializer::deserialize_doc(data, version);
    auto values = read_values(data, version);
    // Both readers must accept or reject the input together; the branch below then relies on
    // `values` holding an error too.
    check(doc.ok() == values.ok());
    if (!doc.ok()) {
      check(doc.error().kind() == QuillonError::Kind::kDeserializeError);
      check(doc.error().to_string() == "Deserialize error: " + values.error().to_string());
      continue;
    }
    const std::vector<uint8_t> from_owned =
        stored_doc(*values, [](BinaryValueSerializer& s, const OwnedValue& v) { return s.serialize_owned(v); });
    const std::vector<uint8_t> from_compact = stored_doc_of(*doc);
    check(from_owned == from_compact);

    // Always read back as kV2, even when the input was read as kV1, so a kV1 document is also
    // checked after conversion.
    auto again = StoredDocDeserializer::deserialize_doc(from_compact, DocStoreVersion::kV2);
    check(again.ok());
    check(stored_doc_of(*again) == from_compact);
  }
}

}  // namespace quillon
