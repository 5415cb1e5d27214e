// Escaping of facet steps in the facet text form (/a\/b/c).
//
// Inside a step, '/' and '\' are written with a backslash before them. The
// matcher of those two characters is built once, on first use, and then
// shared read-only by every thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quillon {

class FacetEscapeMatcher {
 public:
  FacetEscapeMatcher();
  bool matches(char c) const { return table_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> table_{};
};

// The process-wide matcher.
const FacetEscapeMatcher& facet_escape_matcher();

// Appends `step` to `out` with a backslash before each '/' and '\'. Works on
// bytes: neither character occurs inside a multi-byte UTF-8 sequence.
void escape_facet_step(std::string_view step, std::string& out);

}  // namespace quillon
