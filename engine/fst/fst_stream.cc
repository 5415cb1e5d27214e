/*
 * Follows keys through an FST one byte at a time, either as steps of an automaton over a set or as
 * exact lookups that add up the outputs on the path.
 */
#include "engine/fst/fst_stream.h"

namespace quillon {

const std::shared_ptr<const FstAlwaysMatch>& FstAlwaysMatch::shared() {
  static const std::shared_ptr<const FstAlwaysMatch> instance = std::make_shared<const FstAlwaysMatch>();
  return instance;
}

bool FstSetAutomaton::is_match(const State& s) const {
  if (!s) return false;
  // This address stands for a final node without transitions, so it is answered without decoding.
  if (*s == FST_EMPTY_FINAL_ADDRESS) return true;
  auto node = set_.node(*s);
  // A node that does not decode counts as no match, as is_match cannot report an error.
  return node.ok() && node.value().is_final();
}

FstSetAutomaton::State FstSetAutomaton::accept(const State& s, uint8_t byte) const {
  if (!s || *s == FST_EMPTY_FINAL_ADDRESS) return std::nullopt;
  // The set is built in memory by its query; a node that does not decode
  // simply accepts nothing further.
  auto node = set_.node(*s);
  if (!node.ok()) return std::nullopt;
  const auto i = node.value().find_input(byte);
  if (!i) return std::nullopt;
  return node.value().transition(*i).target;
}

Result<FstMap, FstError> FstMap::open(OwnedBytes bytes) {
  auto fst = Fst::open(std::move(bytes));
  if (!fst.ok()) return std::move(fst).error();
  return FstMap(std::move(fst).value());
}

Result<std::optional<uint64_t>> FstMap::get(std::span<const uint8_t> key) const {
  uint64_t value = 0;
  switch (fst_.find(key, &value)) {
    case Fst::Lookup::kFound:
      return std::optional<uint64_t>(value);
    case Fst::Lookup::kAbsent:
      return std::optional<uint64_t>();
    case Fst::Lookup::kDamaged:
      break;
  }
  // The node walk names the damage.
  FstNode node;
  // decode() only signals damage; node() is called again to obtain the error to return.
  if (fst_.decode(fst_.root_address(), node) != nullptr) return fst_.node(fst_.root_address()).error();
  uint64_t sum = 0;
  for (uint8_t b : key) {
    const auto i = node.find_input(b);
    if (!i) return std::optional<uint64_t>();
    const FstTransition t = node.transition(*i);
    // The value is spread over the path: outputs 3 and 2 with a final output of 0 give 5.
    sum += t.output;
    if (fst_.decode(t.target, node) != nullptr) return fst_.node(t.target).error();
  }
  if (!node.is_final()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(sum + node.final_output());
}

}  // namespace quillon
