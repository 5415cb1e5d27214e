// Field: the id of a field, its position in the schema counting from 0 in
// the order the fields were added. Every part of the engine addresses a
// field by it.
//
// Thread safety: a plain value.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace quillon {

class Field {
 public:
  constexpr Field() = default;
  constexpr explicit Field(uint32_t field_id) : field_id_(field_id) {}
  static constexpr Field from_field_id(uint32_t field_id) { return Field(field_id); }

  constexpr uint32_t field_id() const { return field_id_; }

  // Field(3); the alternate form puts the id on its own line:
  // "Field(\n    3,\n)".
  std::string debug_string(bool alternate = false) const {
    const std::string id = std::to_string(field_id_);
    return alternate ? "Field(\n    " + id + ",\n)" : "Field(" + id + ")";
  }
  std::ostream& fmt(std::ostream& out, bool alternate = false) const { return out << debug_string(alternate); }

  friend constexpr auto operator<=>(Field, Field) = default;

 private:
  uint32_t field_id_ = 0;
};

}  // namespace quillon

template <>
struct std::hash<quillon::Field> {
  size_t operator()(quillon::Field field) const noexcept { return std::hash<uint32_t>()(field.field_id()); }
};
