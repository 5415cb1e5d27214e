// IndexingTerm: the reusable buffer in which a segment being built spells
// out each term before looking it up.
//
// The first 4 bytes are the field id, big-endian; the value bytes follow
// (for JSON fields: the path id, big-endian, the type code and the value).
// Its "empty" state is the 4 field bytes alone. One buffer serves every
// token, so nothing is allocated per token once it has grown.
//
// Thread safety: belongs to one indexing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/schema/field.h"

namespace quillon {

class IndexingTerm {
 public:
  // Field 0, with room for 16 value bytes.
  IndexingTerm();

  // Back to the field bytes alone, now of `field`.
  void set_field(Field field);
  Field field() const;

  void append_bytes(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append_bytes(std::string_view bytes) {
    append_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // 8 bytes, big-endian: the value bytes of u64, i64, f64, bool and date
  // terms (the latter four in their order-preserving u64 form).
  void append_u64_be(uint64_t value);
  // 4 bytes, big-endian: the path id inside keys of JSON fields.
  void append_u32_be(uint32_t value);
  // Inside JSON terms, after the path: the type code and the value. i64 is
  // stored with its sign bit flipped, f64 in its order-preserving form.
  void append_u64_value(uint64_t value);
  void append_i64_value(int64_t value);
  void append_f64_value(double value);
  void append_type_code(char code) { bytes_.push_back(static_cast<uint8_t>(code)); }

  // Keeps the first `len` bytes; the field bytes always stay.
  void truncate(size_t len) { bytes_.resize(len < 4 ? 4 : len); }

  // Bytes in all, field bytes included.
  size_t len() const { return bytes_.size(); }
  // Only the field bytes.
  bool is_empty() const { return bytes_.size() == 4; }
  // The whole key: field bytes and value bytes.
  std::span<const uint8_t> serialized_term() const { return bytes_; }
  std::span<const uint8_t> value_bytes() const { return std::span<const uint8_t>(bytes_).subspan(4); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace quillon
