// Score combiners: how the scores of several scorers standing on one
// document become one score.
//
// Component `query`. DoNothingCombiner scores every document 1.0 (unions
// built without scores); SumCombiner adds the f32 scores in the order it is
// updated. CombinerKind names the kind a boolean weight builds with, in
// place of a factory: each scorer instantiates the matching type.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>

#include "engine/query/doc_set.h"

namespace quillon {

enum class CombinerKind : uint8_t { kDoNothing, kSum };

struct DoNothingCombiner {
  static constexpr bool kHasState = false;
  void update(Score) {}
  void clear() {}
  Score score() const { return 1.0f; }
};

struct SumCombiner {
  static constexpr bool kHasState = true;
  Score sum = 0.0f;
  void update(Score score) { sum += score; }
  void clear() { sum = 0.0f; }
  Score score() const { return sum; }
};

}  // namespace quillon
