#include "engine/common/facet_escape.h"

namespace quillon {

FacetEscapeMatcher::FacetEscapeMatcher() {
  table_[static_cast<unsigned char>('/')] = true;
  table_[static_cast<unsigned char>('\\')] = true;
}

const FacetEscapeMatcher& facet_escape_matcher() {
  // A function-local static is initialised exactly once, even when several
  // threads arrive at the same time.
  static const FacetEscapeMatcher matcher;
  return matcher;
}

void escape_facet_step(std::string_view step, std::string& out) {
  const FacetEscapeMatcher& matcher = facet_escape_matcher();
  out.reserve(out.size() + step.size());
  for (const char c : step) {
    if (matcher.matches(c)) out += '\\';
    out += c;
  }
}

}  // namespace quillon
