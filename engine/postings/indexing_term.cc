/*
 * Builds term keys in one byte vector. Integers go in high byte first, so comparing two keys byte
 * by byte agrees with comparing the numbers in them. set_field starts a key, and the append calls
 * extend it in the order they are made.
 */
#include "engine/postings/indexing_term.h"

#include "engine/common/ordered_u64.h"

namespace quillon {

IndexingTerm::IndexingTerm() {
  bytes_.reserve(4 + 16);
  bytes_.assign(4, 0);
}

void IndexingTerm::set_field(Field field) {
  const uint32_t id = field.field_id();
  // Field id 258 becomes 0, 0, 1, 2. The assignment also drops the previous term's value bytes.
  bytes_.assign({static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                 static_cast<uint8_t>(id)});
}

Field IndexingTerm::field() const {
  return Field(static_cast<uint32_t>(bytes_[0]) << 24 | static_cast<uint32_t>(bytes_[1]) << 16 |
               static_cast<uint32_t>(bytes_[2]) << 8 | static_cast<uint32_t>(bytes_[3]));
}

void IndexingTerm::append_u64_be(uint64_t value) {
  // shift must be signed: the loop ends when it reaches -8.
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
}

void IndexingTerm::append_u32_be(uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
}

void IndexingTerm::append_u64_value(uint64_t value) {
  append_type_code('u');
  append_u64_be(value);
}

void IndexingTerm::append_i64_value(int64_t value) {
  append_type_code('i');
  append_u64_be(i64_to_ordered_u64(value));
}

void IndexingTerm::append_f64_value(double value) {
  append_type_code('f');
  append_u64_be(f64_to_ordered_u64(value));
}

}  // namespace quillon
