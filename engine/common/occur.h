// Occur: how a clause takes part in a boolean combination. Shared by the
// query language's syntax tree (where it is optional: a clause written
// without a sign or an AND/OR grouping has none yet) and by the boolean
// queries. Header-only; any thread.
#pragma once

#include <cstdint>

namespace quillon {

enum class Occur : uint8_t {
  kShould = 0,
  kMust = 1,
  kMustNot = 2,
};

// "Should", "Must" or "MustNot".
constexpr const char* occur_name(Occur occur) {
  switch (occur) {
    case Occur::kShould:
      return "Should";
    case Occur::kMust:
      return "Must";
    case Occur::kMustNot:
      return "MustNot";
  }
  return "?";
}

}  // namespace quillon
