/*
 * Converts JSON into owned value trees and presents such trees as views. from_json peeks at the
 * kind of the next value, consumes it with the matching reader call and recurses for children,
 * while the helpers settle number types, dates and key order. as_view copies or borrows a leaf and
 * gives containers iterators over the stored children, so the tree must outlive its views.
 */
#include "engine/document/owned_value.h"

#include <algorithm>
#include <limits>

namespace quillon {

namespace {

OwnedValue from_json_number(const JsonNumber& number) {
  if (const auto* u = std::get_if<uint64_t>(&number)) {
    // Integers prefer I64: 9223372036854775807 becomes I64, and one more becomes U64.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return OwnedValue::i64(static_cast<int64_t>(*u));
    }
    return OwnedValue::u64(*u);
  }
  if (const auto* i = std::get_if<int64_t>(&number)) return OwnedValue::i64(*i);
  return OwnedValue::f64(std::get<double>(number));
}

OwnedValue from_json_string(std::string text) {
  // The digit test spares other strings a date parse. "2024-01-02" passes it but is no full
  // date-time, so it stays a string.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    if (const auto date = DateTime::parse_rfc3339(text)) return OwnedValue::date(*date);
  }
  return OwnedValue::str(std::move(text));
}

// A JSON object is a map: its pairs in ascending byte order of the keys,
// and a key given twice holds the value given last.
OwnedValue::Object into_map_order(OwnedValue::Object pairs) {
  // The sort must be stable: equal keys keep their input order, which is how the loop below knows
  // the last one. Keys b:1, a:2, b:4 sort to a:2, b:1, b:4 and merge to a:2, b:4.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OwnedValue::Object out;
  out.reserve(pairs.size());
  for (auto& pair : pairs) {
    // Sorting has put equal keys side by side, so comparing with the last pair kept is enough.
    if (!out.empty() && out.back().first == pair.first) {
      out.back().second = std::move(pair.second);
    } else {
      out.push_back(std::move(pair));
    }
  }
  return out;
}

}  // namespace

JsonResult<OwnedValue> OwnedValue::from_json(JsonReader& reader) {
  // Peeking leaves the value unread, so each case still has to consume it.
  QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
  switch (kind) {
    case JsonKind::kNull:
      QUILLON_TRY(reader.read_null());
      return OwnedValue::null();
    case JsonKind::kBool: {
      QUILLON_TRY_ASSIGN(const bool value, reader.read_bool());
      return OwnedValue::boolean(value);
    }
    case JsonKind::kNumber: {
      QUILLON_TRY_ASSIGN(const JsonNumber number, reader.read_number());
      return from_json_number(number);
    }
    case JsonKind::kString: {
      QUILLON_TRY_ASSIGN(std::string text, reader.read_string());
      return from_json_string(std::move(text));
    }
    case JsonKind::kArray: {
      QUILLON_TRY(reader.begin_array());
      Array elements;
      while (true) {
        QUILLON_TRY_ASSIGN(const bool more, reader.has_next_element());
        if (!more) break;
        // Recursion goes as deep as the JSON nests; the reader's nesting limit ends it with an
        // error that is passed up, and the elements read so far are dropped.
        QUILLON_TRY_ASSIGN(OwnedValue element, from_json(reader));
        elements.push_back(std::move(element));
      }
      QUILLON_TRY(reader.end());
      return OwnedValue::array(std::move(elements));
    }
    case JsonKind::kObject: {
      QUILLON_TRY(reader.begin_object());
      Object pairs;
      while (true) {
        QUILLON_TRY_ASSIGN(std::optional<std::string> key, reader.next_key());
        // An empty optional marks the end of the object, whereas an empty key "" is a real key and
        // goes on.
        if (!key) break;
        QUILLON_TRY_ASSIGN(OwnedValue value, from_json(reader));
        pairs.emplace_back(std::move(*key), std::move(value));
      }
      QUILLON_TRY(reader.end());
      return OwnedValue::object(into_map_order(std::move(pairs)));
    }
    case JsonKind::kEnd: break;
  }
  // peek_value fails at the end of the text, so this is never reached.
  return reader.error_here("EOF while parsing a value");
}

// Switching on the kind first means each accessor dereferenced here is the one that returns a
// non-null pointer.
ValueView OwnedValue::as_view() const {
  switch (kind()) {
    case Kind::kNull: return ValueView::null();
    case Kind::kStr: return ValueView::str(*as_str());
    case Kind::kPreTokStr: return ValueView::pre_tok_str(*as_pre_tok_str());
    case Kind::kU64: return ValueView::u64(*as_u64());
    case Kind::kI64: return ValueView::i64(*as_i64());
    case Kind::kF64: return ValueView::f64(*as_f64());
    case Kind::kBool: return ValueView::boolean(*as_bool());
    case Kind::kDate: return ValueView::date(*as_date());
    case Kind::kFacet: return ValueView::facet(as_facet()->encoded_str());
    case Kind::kBytes: return ValueView::bytes(*as_bytes());
    case Kind::kArray: {
      const Array& elements = *as_array();
      // The iterator holds raw pointers into the vector, so adding or removing elements can leave
      // the view dangling. An empty array gives two equal pointers.
      return ValueView::array(ArrayIter(elements.data(), elements.data() + elements.size()));
    }
    case Kind::kObject: {
      const Object& pairs = *as_object();
      return ValueView::object(ObjectIter(pairs.data(), pairs.data() + pairs.size()));
    }
    case Kind::kIpAddr: return ValueView::ip_addr(*as_ip_addr());
  }
  return ValueView::null();
}

}  // namespace quillon
