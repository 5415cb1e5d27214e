#include "src/main/field_text.h"

#include <optional>
#include <string>

#include "engine/common/utf8.h"

namespace nimbat::toolkit {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_stand_in(char32_t c) { return c >= FieldText::kFirstStandIn && c < FieldText::kFirstStandIn + FieldText::kStandIns; }

// `text` with each character for which `swap` gives a character replaced by
// it; bytes that are not UTF-8 pass through unchanged.
template <typename Swap>
std::string swap_chars(std::string_view text, Swap swap) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(text, i, &cp);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (const std::optional<char32_t> other = swap(static_cast<char32_t>(cp))) {
      quillon::append_utf8(out, *other);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::optional<char32_t> FieldText::stand_in(char32_t c, uint64_t call) {
  Slot* oldest = nullptr;
  for (Slot& slot : slots_) {
    if (slot.used != 0 && slot.character == c) {
      slot.used = call;
      return kFirstStandIn + static_cast<char32_t>(&slot - slots_.data());
    }
    // A free slot counts as the oldest; a slot this call gave out is kept.
    if (slot.used < call && (!oldest || slot.used < oldest->used)) oldest = &slot;
  }
  if (!oldest) return std::nullopt;
  oldest->character = c;
  oldest->used = call;
  return kFirstStandIn + static_cast<char32_t>(oldest - slots_.data());
}

std::string FieldText::field_form(std::string_view text) {
  const uint64_t call = ++calls_;
  return swap_chars(text, [&](char32_t cp) -> std::optional<char32_t> {
    if (cp > 0xFFFF || is_stand_in(cp)) return stand_in(cp, call).value_or(kReplacement);
    return std::nullopt;
  });
}

std::string FieldText::text_of(std::string_view field) const {
  return swap_chars(field, [&](char32_t cp) -> std::optional<char32_t> {
    if (!is_stand_in(cp)) return std::nullopt;
    const Slot& slot = slots_[cp - kFirstStandIn];
    return slot.used != 0 ? slot.character : kReplacement;
  });
}

}  // namespace nimbat::toolkit
