// ValueView: a borrowed, read-only presentation of one document value.
//
// Both an OwnedValue (owned_value.h) and a value inside a compact document
// (compact_doc.h) present themselves as a ValueView, so the code that
// writes compact documents and stored documents has one path for both
// sources. A view is one of:
//   - a leaf of one of eleven kinds (NodeType kNull ... kPreTokStr): texts,
//     facet texts and bytes borrowed, numbers, dates, addresses and booleans
//     copied, and a pre-tokenized text owned (a deep copy);
//   - an array: an ArrayIter over the element views, in order;
//   - an object: an ObjectIter over (key text, value view) pairs, in order.
// A view never outlives the value it presents; only its PreTokStr leaf owns
// its content. Copying a view copies its iterators at their current place.
//
// Thread safety: plain values; they borrow what they present.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/common/date_time.h"
#include "engine/document/compact_node.h"
#include "engine/tokenizer/pre_tokenized.h"

namespace quillon {

class OwnedValue;
class ValueView;

// An IPv6 address: 16 octets in network order (an IPv4 address as its
// IPv4-mapped IPv6 address).
using Ipv6Addr = std::array<uint8_t, 16>;

// The elements of an array view.
class ArrayIter {
 public:
  // Over the owned elements [begin, end).
  ArrayIter(const OwnedValue* begin, const OwnedValue* end) : inner_(Owned{begin, end}) {}
  // Over a compact array. An element whose node cannot be decoded ends the
  // iteration, as an unreadable list entry does.
  explicit ArrayIter(CompactArrayIter compact) : inner_(compact) {}

  std::optional<ValueView> next();

 private:
  struct Owned {
    const OwnedValue* cur;
    const OwnedValue* end;
  };
  std::variant<Owned, CompactArrayIter> inner_;
};

// The pairs of an object view.
class ObjectIter {
 public:
  using OwnedPair = std::pair<std::string, OwnedValue>;
  ObjectIter(const OwnedPair* begin, const OwnedPair* end) : inner_(Owned{begin, end}) {}
  // Over a compact object; a value that cannot be decoded ends the
  // iteration.
  explicit ObjectIter(CompactObjectIter compact) : inner_(compact) {}

  std::optional<std::pair<std::string_view, ValueView>> next();

 private:
  struct Owned {
    const OwnedPair* cur;
    const OwnedPair* end;
  };
  std::variant<Owned, CompactObjectIter> inner_;
};

class ValueView {
 public:
  static ValueView null() { return ValueView(); }
  static ValueView str(std::string_view text) { return make<NodeType::kStr>(text); }
  static ValueView u64(uint64_t value) { return make<NodeType::kU64>(value); }
  static ValueView i64(int64_t value) { return make<NodeType::kI64>(value); }
  static ValueView f64(double value) { return make<NodeType::kF64>(value); }
  static ValueView date(DateTime value) { return make<NodeType::kDate>(value); }
  // The facet's encoded path text (steps joined by 0x00).
  static ValueView facet(std::string_view encoded) { return make<NodeType::kFacet>(encoded); }
  static ValueView bytes(std::span<const uint8_t> bytes) { return make<NodeType::kBytes>(bytes); }
  static ValueView ip_addr(const Ipv6Addr& address) { return make<NodeType::kIpAddr>(address); }
  static ValueView boolean(bool value) { return make<NodeType::kBool>(value); }
  static ValueView pre_tok_str(PreTokenizedString value) { return make<NodeType::kPreTokStr>(std::move(value)); }
  static ValueView array(ArrayIter elements) { return make<NodeType::kArray>(std::move(elements)); }
  static ValueView object(ObjectIter pairs) { return make<NodeType::kObject>(std::move(pairs)); }

  NodeType type() const { return static_cast<NodeType>(payload_.index()); }
  bool is_leaf() const { return type() != NodeType::kArray && type() != NodeType::kObject; }
  bool is_null() const { return type() == NodeType::kNull; }

  // The payload when the view is of that kind; nothing otherwise.
  std::optional<std::string_view> as_str() const { return get<NodeType::kStr>(); }
  std::optional<uint64_t> as_u64() const { return get<NodeType::kU64>(); }
  std::optional<int64_t> as_i64() const { return get<NodeType::kI64>(); }
  std::optional<double> as_f64() const { return get<NodeType::kF64>(); }
  std::optional<DateTime> as_date() const { return get<NodeType::kDate>(); }
  // The encoded path text.
  std::optional<std::string_view> as_facet() const { return get<NodeType::kFacet>(); }
  std::optional<std::span<const uint8_t>> as_bytes() const { return get<NodeType::kBytes>(); }
  std::optional<Ipv6Addr> as_ip_addr() const { return get<NodeType::kIpAddr>(); }
  std::optional<bool> as_bool() const { return get<NodeType::kBool>(); }
  const PreTokenizedString* as_pre_tok_str() const {
    return std::get_if<static_cast<size_t>(NodeType::kPreTokStr)>(&payload_);
  }
  // A fresh copy of the iterator, at the place this view's copy is.
  std::optional<ArrayIter> as_array() const { return get<NodeType::kArray>(); }
  std::optional<ObjectIter> as_object() const { return get<NodeType::kObject>(); }

 private:
  // Alternative i holds the payload of NodeType i.
  using Payload = std::variant<std::monostate, std::string_view, uint64_t, int64_t, double, DateTime,
                               std::string_view, std::span<const uint8_t>, Ipv6Addr, bool, PreTokenizedString,
                               ObjectIter, ArrayIter>;

  ValueView() = default;

  template <NodeType kType, class T>
  static ValueView make(T&& value) {
    ValueView view;
    view.payload_.template emplace<static_cast<size_t>(kType)>(std::forward<T>(value));
    return view;
  }

  template <NodeType kType>
  auto get() const -> std::optional<std::variant_alternative_t<static_cast<size_t>(kType), Payload>> {
    if (const auto* p = std::get_if<static_cast<size_t>(kType)>(&payload_)) return *p;
    return std::nullopt;
  }

  Payload payload_;
};

}  // namespace quillon
