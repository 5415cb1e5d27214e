/*
 * Joins steps into 0x00-separated encoded text, and walks such text step by step to write the
 * escaped slash form.
 */
#include "engine/schema/facet.h"

#include "engine/common/facet_escape.h"

namespace quillon {

Facet Facet::from_path(std::span<const std::string_view> steps) {
  std::string encoded;
  bool first = true;
  for (const std::string_view step : steps) {
    // Testing the flag rather than an empty `encoded` keeps the separator after an empty first
    // step.
    if (!first) encoded += kFacetSep;
    first = false;
    encoded += step;
  }
  return Facet(std::move(encoded));
}

std::string Facet::text_form(std::string_view encoded) {
  std::string out;
  // Exact when nothing needs escaping: each separator becomes a slash, plus the leading one.
  out.reserve(encoded.size() + 1);
  // The root splits into one empty step, which gives "/".
  size_t start = 0;
  while (true) {
    const size_t end = encoded.find(kFacetSep, start);
    out += '/';
    escape_facet_step(encoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start),
                      out);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quillon
