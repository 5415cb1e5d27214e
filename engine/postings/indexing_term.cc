#include "engine/postings/indexing_term.h"

namespace quillon {

IndexingTerm::IndexingTerm() {
  bytes_.reserve(4 + 16);
  bytes_.assign(4, 0);
}

void IndexingTerm::set_field(Field field) {
  const uint32_t id = field.field_id();
  bytes_.assign({static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                 static_cast<uint8_t>(id)});
}

Field IndexingTerm::field() const {
  return Field(static_cast<uint32_t>(bytes_[0]) << 24 | static_cast<uint32_t>(bytes_[1]) << 16 |
               static_cast<uint32_t>(bytes_[2]) << 8 | static_cast<uint32_t>(bytes_[3]));
}

}  // namespace quillon
