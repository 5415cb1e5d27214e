// Facet: a hierarchical category path such as /software/databases.
//
// Held in its encoded form, the steps joined by the byte 0x00 with no
// leading separator, which is also what a Facet term holds; the root facet
// is the empty text. Its text form writes each step after a "/", with a
// backslash before every "/" and "\" inside a step, so the root is "/" and
// the steps a/b and c are /a\/b/c.
//
// Thread safety: a plain value.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillon {

inline constexpr char kFacetSep = '\0';

class Facet {
 public:
  // The root facet.
  Facet() = default;
  static Facet root() { return Facet(); }
  // From the encoded text (steps joined by 0x00).
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }
  // From its steps, outermost first; no steps gives the root. A step must
  // not hold the byte 0x00.
  static Facet from_path(std::span<const std::string_view> steps);

  std::string_view encoded_str() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }

  // The text form.
  std::string to_string() const { return text_form(encoded_); }
  // The text form of an encoded facet text.
  static std::string text_form(std::string_view encoded);

  auto operator<=>(const Facet&) const = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace quillon
