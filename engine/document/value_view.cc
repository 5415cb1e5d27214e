/*
 * Walks the elements of an array or the pairs of an object, held either as owned values or in a
 * compact document, and makes each view only when it is asked for. The variant's alternative
 * chooses the source, and both sources end with nullopt.
 */
#include "engine/document/value_view.h"

#include "engine/document/compact_doc.h"
#include "engine/document/owned_value.h"

namespace quillon {

std::optional<ValueView> ArrayIter::next() {
  if (auto* owned = std::get_if<Owned>(&inner_)) {
    if (owned->cur == owned->end) return std::nullopt;
    return (owned->cur++)->as_view();
  }
  auto& compact = std::get<CompactArrayIter>(inner_);
  const std::optional<CompactValue> element = compact.next();
  if (!element) return std::nullopt;
  auto view = try_decode_compact_value(*element);
  if (!view.ok()) {
    // The default iterator replaces the rest, so after a failed decode the caller sees an ordinary
    // end.
    compact = CompactArrayIter();
    return std::nullopt;
  }
  return std::move(view).value();
}

std::optional<std::pair<std::string_view, ValueView>> ObjectIter::next() {
  if (auto* owned = std::get_if<Owned>(&inner_)) {
    if (owned->cur == owned->end) return std::nullopt;
    const OwnedPair& pair = *owned->cur++;
    return std::pair<std::string_view, ValueView>(pair.first, pair.second.as_view());
  }
  auto& compact = std::get<CompactObjectIter>(inner_);
  auto pair = compact.next();
  if (!pair) return std::nullopt;
  auto view = try_decode_compact_value(pair->second);
  if (!view.ok()) {
    compact = CompactObjectIter();
    return std::nullopt;
  }
  return std::pair<std::string_view, ValueView>(pair->first, std::move(view).value());
}

}  // namespace quillon
