/*
 * Pins down the byte layout of compact documents, their round trip through views, and the handling
 * of damaged nodes. Well-formed documents are built with the adders, compared byte for byte and
 * decoded again. Damaged ones are planted as raw bytes by doc_with_raw_nodes and read through
 * hand-made NodeAddrs, which reach places the adders would never point to. panic_message turns a
 * stop of the thread into a text that can be compared.
 */
#include "engine/document/compact_doc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_util::panic_message;

// Copied into a vector because std::span has no operator==, which EXPECT_EQ needs.
Bytes node_data(const CompactDoc& doc) { return Bytes(doc.node_data().begin(), doc.node_data().end()); }

Token token(uint64_t from, uint64_t to, uint64_t position, std::string text) {
  Token t;
  t.offset_from = from;
  t.offset_to = to;
  t.position = position;
  t.text = std::move(text);
  return t;
}

// Kept small so that its JSON stays under 128 bytes; LeafNodes builds the length as a single byte.
PreTokenizedString pre_tokenized() { return PreTokenizedString{"hi", {token(0, 2, 0, "hi")}}; }

Ipv6Addr loopback() {
  // Not a palindrome, so a missing or doubled reversal of the octets would show.
  Ipv6Addr a{};
  a[15] = 1;
  return a;
}

// The same value, whatever view it came through.
void expect_same(const ValueView& a, const ValueView& b) {
  // Has to hold before the rest makes sense: the accessors of other types are expected to be empty
  // on both sides and so compare equal. The contents of arrays and objects are not compared here.
  ASSERT_EQ(a.type(), b.type());
  EXPECT_EQ(a.as_str(), b.as_str());
  EXPECT_EQ(a.as_u64(), b.as_u64());
  EXPECT_EQ(a.as_i64(), b.as_i64());
  if (a.as_f64()) {
    // Compared as bits, since == would take -0.0 for 0.0 and would never match a NaN with itself.
    EXPECT_EQ(std::bit_cast<uint64_t>(*a.as_f64()), std::bit_cast<uint64_t>(*b.as_f64()));
  }
  EXPECT_EQ(a.as_date(), b.as_date());
  EXPECT_EQ(a.as_facet(), b.as_facet());
  if (a.as_bytes()) {
    EXPECT_EQ(Bytes(a.as_bytes()->begin(), a.as_bytes()->end()), Bytes(b.as_bytes()->begin(), b.as_bytes()->end()));
  }
  EXPECT_EQ(a.as_ip_addr(), b.as_ip_addr());
  EXPECT_EQ(a.as_bool(), b.as_bool());
  if (a.as_pre_tok_str()) {
    EXPECT_EQ(*a.as_pre_tok_str(), *b.as_pre_tok_str());
  }
}

TEST(CompactDocTest, NewDocumentHasNoEntries) {
  const CompactDoc doc;
  EXPECT_TRUE(doc.field_values().empty());
  // Iterators compare by entry pointer, so this also covers a list that has reserved room but
  // holds nothing.
  EXPECT_EQ(doc.field_values().begin(), doc.field_values().end());
  EXPECT_TRUE(doc.node_data().empty());
}

TEST(CompactDocTest, LeafNodes) {
  const std::string_view steps[] = {"a", "b"};
  const Facet facet = Facet::from_path(steps);
  // A zero byte and a byte that is invalid in UTF-8 show that Bytes are neither cut at a
  // terminator nor treated as text.
  const Bytes blob = {0x00, 0xFF};
  const std::string json = pre_tokenized().to_json();
  Bytes pre_tok_node = {static_cast<uint8_t>(0x80 | json.size())};
  pre_tok_node.insert(pre_tok_node.end(), json.begin(), json.end());
  // Guards the length byte built above: 0x80 | size is a whole VInt only for sizes below 128.
  ASSERT_LT(json.size(), 128u);

  // Each leaf is the first node of an empty document, so its address is 0, except that for Null
  // and Bool the address is the value. An empty string still gets a node, the lone length byte
  // 0x80. The double 1.0 has the bits 0x3FF0000000000000, hence F0 3F at the end. Several views
  // borrow from the locals above, which must outlive the table.
  const struct {
    const char* name;
    ValueView leaf;
    NodeAddr addr;
    Bytes node;
  } cases[] = {
      {"null", ValueView::null(), {NodeType::kNull, 0}, {}},
      {"true", ValueView::boolean(true), {NodeType::kBool, 1}, {}},
      {"false", ValueView::boolean(false), {NodeType::kBool, 0}, {}},
      {"empty str", ValueView::str(""), {NodeType::kStr, 0}, {0x80}},
      {"str", ValueView::str("ab"), {NodeType::kStr, 0}, {0x82, 'a', 'b'}},
      {"u64", ValueView::u64(0x0102030405060708), {NodeType::kU64, 0}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"i64", ValueView::i64(-2), {NodeType::kI64, 0}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"f64", ValueView::f64(1.0), {NodeType::kF64, 0}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"date", ValueView::date(DateTime::from_timestamp_nanos(-1)), {NodeType::kDate, 0}, Bytes(8, 0xFF)},
      {"facet", ValueView::facet(facet.encoded_str()), {NodeType::kFacet, 0}, {0x83, 'a', 0, 'b'}},
      {"bytes", ValueView::bytes(blob), {NodeType::kBytes, 0}, {0x82, 0x00, 0xFF}},
      {"ip ::1", ValueView::ip_addr(loopback()), {NodeType::kIpAddr, 0},
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"pre-tokenized", ValueView::pre_tok_str(pre_tokenized()), {NodeType::kPreTokStr, 0}, pre_tok_node},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactDoc doc;
    const NodeAddr addr = doc.add_leaf_value(c.leaf);
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(node_data(doc), c.node);
    // Reading back is checked apart from the bytes, so that a mistake shared by writer and reader
    // cannot hide in the round trip.
    expect_same(decode_compact_value(CompactValue{&doc, addr}), c.leaf);

    // Behind another node, the address is where the node starts.
    CompactDoc second;
    // Takes four bytes, 83 and the three letters, which is where the 4 expected below comes from.
    // Leaves without a node keep their value as address wherever they are added.
    second.add_leaf_value(ValueView::str("xyz"));
    const NodeAddr later = second.add_leaf_value(c.leaf);
    EXPECT_EQ(later.address, c.node.empty() ? c.addr.address : 4u);
    expect_same(decode_compact_value(CompactValue{&second, later}), c.leaf);
  }
}

TEST(CompactDocTest, ArrayOfTwoU64s) {
  CompactDoc doc;
  const NodeAddr addr = doc.add_owned_value(OwnedValue::array({OwnedValue::u64(1), OwnedValue::u64(2)}));
  EXPECT_EQ(addr, (NodeAddr{NodeType::kArray, 16}));
  // Two 8-byte nodes at 0 and 8, then the list at 16: length 4 (84), type 2 at address 0 (02 80),
  // type 2 at address 8 (02 88).
  Bytes expected = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x02, 0x80, 0x02, 0x88};
  EXPECT_EQ(node_data(doc), expected);

  auto elements = decode_compact_value(CompactValue{&doc, addr}).as_array();
  ASSERT_TRUE(elements.has_value());
  EXPECT_EQ(elements->next()->as_u64(), 1u);
  EXPECT_EQ(elements->next()->as_u64(), 2u);
  EXPECT_FALSE(elements->next().has_value());
}

TEST(CompactDocTest, ObjectWithOnePair) {
  CompactDoc doc;
  const NodeAddr addr = doc.add_owned_value(OwnedValue::object({{"a", OwnedValue::boolean(true)}}));
  EXPECT_EQ(addr, (NodeAddr{NodeType::kObject, 2}));
  // The key node 81 'a' sits at 0 and the list at 2. Its four bytes are the Str key at 0 (01 80)
  // and a Bool whose address 1 means true (09 81), so the value adds no node.
  EXPECT_EQ(node_data(doc), (Bytes{0x81, 'a', 0x84, 0x01, 0x80, 0x09, 0x81}));

  auto pairs = decode_compact_value(CompactValue{&doc, addr}).as_object();
  ASSERT_TRUE(pairs.has_value());
  auto pair = pairs->next();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, "a");
  EXPECT_EQ(pair->second.as_bool(), true);
  EXPECT_FALSE(pairs->next().has_value());
}

TEST(CompactDocTest, NestedTreesReadBackAndCopyToTheSameBytes) {
  // Gathers the awkward shapes in one tree: a repeated key, an empty key, empty containers, an
  // array inside an array, a null and a negative zero.
  const OwnedValue value = OwnedValue::object({
      {"k", OwnedValue::array({OwnedValue::str("x"), OwnedValue::null(), OwnedValue::pre_tok_str(pre_tokenized()),
                               OwnedValue::array({}), OwnedValue::object({})})},
      {"k", OwnedValue::f64(-0.0)},
      {"", OwnedValue::ip_addr(loopback())},
  });
  CompactDoc doc;
  doc.add_field_value(Field(3), value);

  // Copying the compact value into another document through its view writes
  // the same nodes as the owned value did.
  CompactDoc copy;
  const auto [field, compact] = *doc.field_values().begin();
  EXPECT_EQ(field, Field(3));
  copy.add_field_value(field, decode_compact_value(compact));
  // Equal bytes require the view to hand out pairs and elements in their stored order, repeated
  // keys included, and the writer to lay out a compact view just like an owned value.
  EXPECT_EQ(node_data(copy), node_data(doc));

  auto pairs = *decode_compact_value(compact).as_object();
  auto first = pairs.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "k");
  // The iterator is taken out once and then advanced, so the checks below must follow the order of
  // the elements in the tree.
  auto elements = *first->second.as_array();
  EXPECT_EQ(elements.next()->as_str(), "x");
  EXPECT_TRUE(elements.next()->is_null());
  EXPECT_EQ(*elements.next()->as_pre_tok_str(), pre_tokenized());
  EXPECT_FALSE(elements.next()->as_array()->next().has_value());
  EXPECT_FALSE(elements.next()->as_object()->next().has_value());
  EXPECT_FALSE(elements.next().has_value());
  auto second = pairs.next();
  // The sign of zero is visible only in the bits; -0.0 == 0.0 holds.
  EXPECT_EQ(std::bit_cast<uint64_t>(*second->second.as_f64()), std::bit_cast<uint64_t>(-0.0));
  auto third = pairs.next();
  EXPECT_EQ(third->first, "");
  EXPECT_EQ(third->second.as_ip_addr(), loopback());
  EXPECT_FALSE(pairs.next().has_value());
}

TEST(CompactDocTest, EntriesKeepInsertionOrder) {
  CompactDoc doc;
  doc.add_field_value(Field(1), ValueView::str("first"));
  // Field 0 is added between values of field 1, so sorting or grouping the entries by field would
  // change the sequence.
  doc.add_field_value(Field(0), ValueView::u64(5));
  doc.add_field_value(Field(1), ValueView::str("second"));
  // Goes through the OwnedValue overload, to show that both overloads append to the same list.
  doc.add_field_value(Field(1), OwnedValue::str("third"));
  std::vector<std::pair<uint32_t, std::string>> seen;
  for (const auto& [field, value] : doc.field_values()) {
    const ValueView view = decode_compact_value(value);
    seen.emplace_back(field.field_id(), view.as_str() ? std::string(*view.as_str()) : "u64");
  }
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {1, "first"}, {0, "u64"}, {1, "second"}, {1, "third"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(doc.field_values().size(), 4u);
}

TEST(CompactDocTest, FieldIdsAbove16BitsStopBeforeAnythingIsAdded) {
  CompactDoc doc;
  // The largest id that fits 16 bits is accepted; 65536 below is the smallest refused. Without the
  // check, the cast in push_entry would turn 65536 into field 0 and 70000 into field 4464.
  doc.add_field_value(Field(65535), ValueView::u64(1));
  const Bytes before = node_data(doc);
  EXPECT_EQ(panic_message([&] { doc.add_field_value(Field(65536), ValueView::u64(2)); }),
            "support only up to u16::MAX field ids");
  EXPECT_EQ(panic_message([&] { doc.add_field_value(Field(70000), OwnedValue::str("x")); }),
            "support only up to u16::MAX field ids");
  // The entry count alone would miss a value written before the id was refused, so the node bytes
  // are compared too.
  EXPECT_EQ(node_data(doc), before);
  EXPECT_EQ(doc.field_values().size(), 1u);
  EXPECT_EQ((*doc.field_values().begin()).first, Field(65535));
}

TEST(CompactDocTest, AddLeafValueRefusesContainers) {
  CompactDoc doc;
  // Even an empty array is refused, since the node type decides and not the number of elements.
  // The wording of the message is left open.
  const OwnedValue array = OwnedValue::array({});
  EXPECT_NE(panic_message([&] { doc.add_leaf_value(array.as_view()); }), "<no panic>");
}

TEST(CompactDocTest, ReadNodeAddr) {
  // `left` is the number of bytes that remain in the list: a success consumes exactly one entry, a
  // failure consumes nothing. 0x0C is the highest type byte accepted and 0x0D the first refused;
  // 2C 82 decodes to 44 + 256 = 300.
  const struct {
    Bytes list;
    std::optional<NodeAddr> addr;
    IoErrorKind kind;
    const char* message;
    size_t left;
  } cases[] = {
      {{0x02, 0x88, 0x01}, NodeAddr{NodeType::kU64, 8}, {}, "", 1},
      {{0x0C, 0x2C, 0x82}, NodeAddr{NodeType::kArray, 300}, {}, "", 0},
      {{}, std::nullopt, IoErrorKind::kUnexpectedEof, "failed to fill whole buffer", 0},
      {{0x0D, 0x80}, std::nullopt, IoErrorKind::kInvalidData, "Invalid value type id: 13", 2},
      {{0xFF, 0x80}, std::nullopt, IoErrorKind::kInvalidData, "Invalid value type id: 255", 2},
      {{0x01}, std::nullopt, IoErrorKind::kInvalidData, "Reach end of buffer while reading VInt", 1},
      {{0x01, 0x05}, std::nullopt, IoErrorKind::kInvalidData, "Reach end of buffer while reading VInt", 2},
      {{0x01, 0, 0, 0, 0, 0, 0x80}, std::nullopt, IoErrorKind::kInvalidData, "Corrupted data. Invalid VInt 32", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A separate span, because read_node_addr moves its start forward; the bytes of the case stay
    // untouched.
    std::span<const uint8_t> list(c.list);
    auto addr = read_node_addr(list);
    if (c.addr) {
      ASSERT_TRUE(addr.ok()) << addr.error().to_string();
      EXPECT_EQ(*addr, *c.addr);
    } else {
      ASSERT_FALSE(addr.ok());
      EXPECT_EQ(addr.error().kind(), c.kind);
      EXPECT_EQ(addr.error().message(), c.message);
    }
    EXPECT_EQ(list.size(), c.left);
  }
}

// A document whose node buffer is one Bytes node holding `raw`, so raw[i]
// sits at address i + 1 (for fewer than 128 bytes).
CompactDoc doc_with_raw_nodes(const Bytes& raw) {
  CompactDoc doc;
  // Writes one length byte in front of the raw bytes, which is the reason for the offset of one.
  doc.write_bytes(raw);
  return doc;
}

TEST(CompactDocTest, MalformedNodesStopTheThreadOrReportCorruption) {
  constexpr const char* kVInt = "Corrupted data. Invalid VInt 32";
  constexpr const char* kOutside = "assertion failed: node inside the document's node data";
  // Well-formed JSON whose token lacks most of its members, so the failure comes from the expected
  // structure and not from the syntax.
  const std::string bad_json = R"({"text":"a","tokens":[{"offset_from":0}]})";
  Bytes pre_tok_bad_json = {static_cast<uint8_t>(0x80 | bad_json.size())};
  pre_tok_bad_json.insert(pre_tok_bad_json.end(), bad_json.begin(), bad_json.end());

  // The cases sit close to the limits. Address 3 equals the buffer size and fails on the missing
  // length, while 4 fails on the address. The facet length does end, but only in its sixth byte.
  // The IP node has 15 of its 16 bytes. In C3 28 the first byte announces a two-byte character
  // that 28 cannot continue.
  const struct {
    const char* name;
    Bytes raw;
    NodeAddr addr;
    const char* message;
  } cases[] = {
      // The raw bytes end at address 3 (the length byte, then two bytes).
      {"length at the end", {0x81, 'a'}, {NodeType::kStr, 3}, kVInt},
      {"address past the end", {0x81, 'a'}, {NodeType::kStr, 4}, kOutside},
      {"array list at the end", {0x81, 'a'}, {NodeType::kArray, 3}, kVInt},
      {"length with no last byte in 5", {0, 0, 0, 0, 0, 0x80}, {NodeType::kFacet, 1}, kVInt},
      {"length with no last byte at all", {0x01, 0x01}, {NodeType::kBytes, 1}, kVInt},
      {"length past the end", {0x85, 'a'}, {NodeType::kStr, 1}, kOutside},
      {"object list past the end", {0x85, 'a'}, {NodeType::kObject, 1}, kOutside},
      {"u64 past the end", {1, 2, 3, 4}, {NodeType::kU64, 1}, kOutside},
      {"date far past the end", {1, 2, 3, 4}, {NodeType::kDate, 0xFFFFFFFF}, kOutside},
      {"ip past the end", Bytes(15, 0), {NodeType::kIpAddr, 1}, kOutside},
      {"pre-tokenized length cut", {0x05}, {NodeType::kPreTokStr, 1}, "Reach end of buffer while reading VInt"},
      {"pre-tokenized past the end", {0x85, '{'}, {NodeType::kPreTokStr, 1}, kOutside},
      {"pre-tokenized not UTF-8", {0x82, 0xC3, 0x28}, {NodeType::kPreTokStr, 1}, "stream did not contain valid UTF-8"},
      {"pre-tokenized bad JSON", pre_tok_bad_json, {NodeType::kPreTokStr, 1},
       "Failed to parse string data as PreTokenizedString."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompactDoc doc = doc_with_raw_nodes(c.raw);
    const CompactValue value{&doc, c.addr};
    // Both readers get the same value: this one has to stop with the bare text, the checked one
    // below has to return it behind a fixed prefix.
    EXPECT_EQ(panic_message([&] { decode_compact_value(value); }), c.message);
    auto checked = try_decode_compact_value(value);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().to_string(), std::string("The value could not be read: ") + c.message);
  }
}

// Iteration never fails: it ends at the first entry it cannot use.
TEST(CompactDocTest, IterationEndsAtTheFirstUnusableEntry) {
  // raw[i] is at address i + 1. Address 1: a U64 node; address 9: "k";
  // lists from address 11 on.
  const Bytes head = {1, 0, 0, 0, 0, 0, 0, 0, 0x81, 'k'};
  // The head fills addresses 1 to 10, so the container starts at 11: 8B points at the container
  // itself and 8C behind it. Address 1 read as a Str finds 01 00 00 00 00, a length without a last
  // byte, which makes it the undecodable node. `expected` counts the entries before the first bad
  // one; valid entries after it are not reached.
  const struct {
    const char* name;
    NodeType type;
    Bytes list;
    size_t expected;
  } cases[] = {
      {"whole array", NodeType::kArray, {0x02, 0x81, 0x00, 0x80, 0x09, 0x81}, 3},
      {"bad type byte", NodeType::kArray, {0x02, 0x81, 0x0D, 0x81, 0x02, 0x81}, 1},
      {"cut VInt", NodeType::kArray, {0x02, 0x81, 0x02, 0x01}, 1},
      {"element at the list", NodeType::kArray, {0x02, 0x81, 0x02, 0x8B}, 1},
      {"element after the list", NodeType::kArray, {0x02, 0x8C, 0x02, 0x81}, 0},
      // Null and Bool carry their value, not a place.
      {"null and bool anywhere", NodeType::kArray, {0x00, 0xFF, 0x09, 0xFF}, 2},
      {"element that cannot be decoded", NodeType::kArray, {0x02, 0x81, 0x01, 0x81, 0x02, 0x81}, 1},
      {"whole object", NodeType::kObject, {0x01, 0x89, 0x02, 0x81, 0x01, 0x89, 0x00, 0x80}, 2},
      {"key without value", NodeType::kObject, {0x01, 0x89, 0x02, 0x81, 0x01, 0x89}, 1},
      {"key after the list", NodeType::kObject, {0x01, 0x8C, 0x02, 0x81}, 0},
      {"key node unreadable", NodeType::kObject, {0x02, 0x81, 0x02, 0x81, 0x01, 0x89, 0x02, 0x81}, 0},
      {"value that cannot be decoded", NodeType::kObject, {0x01, 0x89, 0x01, 0x81, 0x01, 0x89, 0x02, 0x81}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw = head;
    // A single length byte is enough because the lists are far shorter than 128 bytes, and so is
    // the whole raw buffer, which the address arithmetic depends on.
    raw.push_back(static_cast<uint8_t>(0x80 | c.list.size()));
    raw.insert(raw.end(), c.list.begin(), c.list.end());
    const CompactDoc doc = doc_with_raw_nodes(raw);
    // Decoding the container succeeds in each case, even with a bad first entry; the damage only
    // shortens the iteration.
    const ValueView view = decode_compact_value(CompactValue{&doc, NodeAddr{c.type, 11}});
    size_t count = 0;
    if (auto elements = view.as_array()) {
      while (elements->next()) ++count;
      // Asking again after the end must stay empty; an iterator that merely skipped the bad entry
      // would resume with the valid ones behind it.
      EXPECT_FALSE(elements->next().has_value());
    } else {
      auto pairs = *view.as_object();
      while (auto pair = pairs.next()) {
        EXPECT_EQ(pair->first, "k");
        ++count;
      }
    }
    EXPECT_EQ(count, c.expected);
  }
}

}  // namespace
}  // namespace quillon
