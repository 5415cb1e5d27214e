#include "engine/fieldnorm/fieldnorm_table.h"

namespace quillon {

uint8_t fieldnorm_to_id(uint32_t fieldnorm) {
  // A binary search whose steps are fixed, so it compiles without branches:
  // the first comparison picks a half, seven more narrow it to one id.
  size_t pos = fieldnorm >= FIELD_NORMS_TABLE[128] ? 128 : 0;
  for (size_t step = 64; step > 0; step /= 2) {
    pos += FIELD_NORMS_TABLE[pos + step] <= fieldnorm ? step : 0;
  }
  return static_cast<uint8_t>(pos);
}

}  // namespace quillon
