// OwnedValue: a self-contained document value that owns all its text,
// bytes and children.
//
// It is what the stored-document reader produces for every value it
// decodes, and what a compact document takes in when a fetched document is
// rebuilt. Variants, in declaration order (Kind):
//   Null, Str (text), PreTokStr (a PreTokenizedString), U64, I64, F64, Bool,
//   Date (DateTime), Facet (held as its encoded path text), Bytes, Array,
//   Object (a list of (key, value) pairs: order kept, keys may repeat),
//   IpAddr (16 octets in network order).
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/date_time.h"
#include "engine/json/json_reader.h"
#include "engine/document/value_view.h"
#include "engine/schema/facet.h"
#include "engine/tokenizer/pre_tokenized.h"

namespace quillon {

class OwnedValue {
 public:
  enum class Kind : uint8_t {
    kNull,
    kStr,
    kPreTokStr,
    kU64,
    kI64,
    kF64,
    kBool,
    kDate,
    kFacet,
    kBytes,
    kArray,
    kObject,
    kIpAddr,
  };
  using Array = std::vector<OwnedValue>;
  using Object = std::vector<std::pair<std::string, OwnedValue>>;

 private:
  // Alternative i holds the payload of Kind i.
  using Storage = std::variant<std::monostate, std::string, PreTokenizedString, uint64_t, int64_t, double, bool,
                               DateTime, Facet, std::vector<uint8_t>, Array, Object, Ipv6Addr>;

  template <Kind kKind, class T>
  static OwnedValue make(T&& value) {
    OwnedValue v;
    v.value_.template emplace<static_cast<size_t>(kKind)>(std::forward<T>(value));
    return v;
  }
  template <Kind kKind>
  const std::variant_alternative_t<static_cast<size_t>(kKind), Storage>* get() const {
    return std::get_if<static_cast<size_t>(kKind)>(&value_);
  }

 public:

  // Null.
  OwnedValue() = default;
  static OwnedValue null() { return OwnedValue(); }
  static OwnedValue str(std::string text) { return make<Kind::kStr>(std::move(text)); }
  static OwnedValue pre_tok_str(PreTokenizedString value) { return make<Kind::kPreTokStr>(std::move(value)); }
  static OwnedValue u64(uint64_t value) { return make<Kind::kU64>(value); }
  static OwnedValue i64(int64_t value) { return make<Kind::kI64>(value); }
  static OwnedValue f64(double value) { return make<Kind::kF64>(value); }
  static OwnedValue boolean(bool value) { return make<Kind::kBool>(value); }
  static OwnedValue date(DateTime value) { return make<Kind::kDate>(value); }
  static OwnedValue facet(Facet value) { return make<Kind::kFacet>(std::move(value)); }
  static OwnedValue bytes(std::vector<uint8_t> value) { return make<Kind::kBytes>(std::move(value)); }
  static OwnedValue array(Array elements) { return make<Kind::kArray>(std::move(elements)); }
  static OwnedValue object(Object pairs) { return make<Kind::kObject>(std::move(pairs)); }
  static OwnedValue ip_addr(const Ipv6Addr& address) { return make<Kind::kIpAddr>(address); }

  // Reads one JSON value from `reader` (consumed) and converts it:
  //   null -> Null; true, false -> Bool;
  //   an integer that fits i64 -> I64 (so 5 is I64); a larger one that fits
  //   u64 -> U64; any other number -> F64;
  //   a string starting with an ASCII digit that reads as an RFC 3339
  //   date-time with offset -> Date (in UTC; the text is dropped); any other
  //   string, and a date-time whose instant an i64 of nanoseconds cannot hold
  //   (after the year 9999 in UTC, say) -> Str unchanged;
  //   an array -> Array, in order;
  //   an object -> Object with its pairs in ascending byte order of the keys,
  //   one pair per key: a repeated key keeps its last value, as a JSON map
  //   does.
  // The only errors are the reader's own (malformed JSON, nesting too deep).
  static JsonResult<OwnedValue> from_json(JsonReader& reader);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // The payload when the value is of that kind; nullptr otherwise.
  const std::string* as_str() const { return get<Kind::kStr>(); }
  const PreTokenizedString* as_pre_tok_str() const { return get<Kind::kPreTokStr>(); }
  const uint64_t* as_u64() const { return get<Kind::kU64>(); }
  const int64_t* as_i64() const { return get<Kind::kI64>(); }
  const double* as_f64() const { return get<Kind::kF64>(); }
  const bool* as_bool() const { return get<Kind::kBool>(); }
  const DateTime* as_date() const { return get<Kind::kDate>(); }
  const Facet* as_facet() const { return get<Kind::kFacet>(); }
  const std::vector<uint8_t>* as_bytes() const { return get<Kind::kBytes>(); }
  const Array* as_array() const { return get<Kind::kArray>(); }
  const Object* as_object() const { return get<Kind::kObject>(); }
  const Ipv6Addr* as_ip_addr() const { return get<Kind::kIpAddr>(); }

  // The view of this value: Str, Bytes and Facet (its encoded path text)
  // borrow from it, PreTokStr is a deep copy, the other leaves are copies,
  // Array and Object iterate over this value's children. Valid while this
  // value lives unchanged.
  ValueView as_view() const;

  friend bool operator==(const OwnedValue& a, const OwnedValue& b) { return a.value_ == b.value_; }

 private:
  Storage value_;
};

}  // namespace quillon
