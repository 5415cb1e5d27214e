/*
 * Holds the recursive walks over a LogicalAst: one asks whether a tree merely excludes, two
 * rebuild it. flatten() and simplify() consume the tree, move the children of clauses into a new
 * list and hand leaves and boosts back unopened.
 */
#include "engine/query-parser/logical_ast.h"

namespace quillon {

bool LogicalAst::is_all_negative() const {
  if (get_if<Leaf>() != nullptr) return false;
  if (const Boost* boost = get_if<Boost>()) return boost->inner->is_all_negative();
  for (const auto& [occur, child] : get_if<Clause>()->children) {
    if (occur != Occur::kMustNot && !child.is_all_negative()) return false;
  }
  return true;
}

LogicalAst LogicalAst::flatten() && {
  Clause* clause = std::get_if<Clause>(&node_);
  if (clause == nullptr) return std::move(*this);
  std::vector<std::pair<Occur, LogicalAst>> out;
  for (auto& [occur, child] : clause->children) {
    // Children are flattened first, so one pass settles all depths: (+a +(+b +c)) becomes (+a +b
    // +c), while (a (+b c)) stays, as +b differs from the outer Should.
    LogicalAst flat = std::move(child).flatten();
    Clause* inner = std::get_if<Clause>(&flat.node_);
    bool splice = inner != nullptr && occur != Occur::kMustNot;
    if (splice) {
      for (const auto& entry : inner->children) splice = splice && entry.first == occur;
    }
    if (splice) {
      for (auto& entry : inner->children) out.push_back(std::move(entry));
    } else {
      out.emplace_back(occur, std::move(flat));
    }
  }
  return LogicalAst::clause(std::move(out));
}

std::optional<LogicalAst> LogicalAst::simplify() && {
  Clause* clause = std::get_if<Clause>(&node_);
  if (clause == nullptr) return std::move(*this);
  std::vector<std::pair<Occur, LogicalAst>> kept;
  for (auto& [occur, child] : clause->children) {
    std::optional<LogicalAst> simple = std::move(child).simplify();
    if (simple) kept.emplace_back(occur, std::move(*simple));
  }
  // An emptied clause vanishes from its parent too, so ((()) ()) ends as nullopt.
  if (kept.empty()) return std::nullopt;
  return LogicalAst::clause(std::move(kept));
}

}  // namespace quillon
