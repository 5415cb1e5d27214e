// Field norms: the length of one field in one document (for text, its number
// of tokens) kept in a single byte.
//
// The byte is an id into FIELD_NORMS_TABLE, 256 strictly increasing lengths:
// ids 0 to 40 stand for themselves; after that the ids come in groups of 8
// whose step doubles from group to group (2, 4, 8, ...), up to id 255 =
// 2,013,265,944. A length is stored as the largest id whose table value is
// at most the length, so lengths between two entries round down and every
// length from 2,013,265,944 on is id 255. BM25 only needs lengths relative
// to the average, so the coarse steps cost little precision.
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillon {

namespace fieldnorm_internal {
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t id = 0; id <= 40; ++id) table[id] = id;
  uint32_t base = 40;
  for (uint32_t g = 0; 41 + 8 * g < 256; ++g) {
    const uint32_t step = 2u << g;
    for (uint32_t j = 0; j < 8 && 41 + 8 * g + j < 256; ++j) table[41 + 8 * g + j] = base + step * (j + 1);
    base += 8 * step;
  }
  return table;
}
}  // namespace fieldnorm_internal

inline constexpr std::array<uint32_t, 256> FIELD_NORMS_TABLE = fieldnorm_internal::make_table();

// The id of a length: the largest id whose table value is at most it.
uint8_t fieldnorm_to_id(uint32_t fieldnorm);
// The length an id stands for.
inline uint32_t id_to_fieldnorm(uint8_t id) { return FIELD_NORMS_TABLE[id]; }

}  // namespace quillon
