// LogicalAst: the field-resolved query tree between the grammar's syntax tree
// and the engine's queries.
//
// Component `query-parser`. Every leaf holds fully encoded terms of the
// schema's fields; clauses carry their final Occur. The parser builds it
// (query_parser.h), flattens it, and turns it into Query objects.
//
// Thread safety: plain values owned by one parse; only a regex leaf's
// compiled expression is shared (read-only).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/occur.h"
#include "engine/fst/regex/fst_regex.h"
#include "engine/query/range_query.h"
#include "engine/schema/term.h"

namespace quillon {

// One end of a range leaf: included, excluded or open.
using TermBound = Bound<Term>;

struct TermLeaf {
  Term term;
};
struct PhraseLeaf {
  // (token position, term) as the analyser produced them.
  std::vector<std::pair<size_t, Term>> terms;
  uint32_t slop = 0;
  bool prefix = false;
};
struct RangeLeaf {
  // Two open ends carry no term (and so no field).
  TermBound lower = TermBound::unbounded();
  TermBound upper = TermBound::unbounded();
};
struct SetLeaf {
  // In the order of the written elements; possibly of several encodings.
  std::vector<Term> terms;
};
struct AllLeaf {};
struct RegexLeaf {
  std::shared_ptr<const FstRegex> regex;
  Field field;
};

// The leaf kinds in their fixed order.
using LogicalLeaf = std::variant<TermLeaf, PhraseLeaf, RangeLeaf, SetLeaf, AllLeaf, RegexLeaf>;

class LogicalAst {
 public:
  struct Clause {
    std::vector<std::pair<Occur, LogicalAst>> children;
  };
  struct Leaf {
    LogicalLeaf leaf;
  };
  // Never built for a factor within the f32 epsilon of 1.0.
  struct Boost {
    std::unique_ptr<LogicalAst> inner;
    float factor = 1.0f;
  };
  using Node = std::variant<Clause, Leaf, Boost>;

  static LogicalAst clause(std::vector<std::pair<Occur, LogicalAst>> children) {
    return LogicalAst(Clause{std::move(children)});
  }
  static LogicalAst empty_clause() { return clause({}); }
  static LogicalAst leaf(LogicalLeaf leaf) { return LogicalAst(Leaf{std::move(leaf)}); }
  static LogicalAst boost(LogicalAst inner, float factor) {
    return LogicalAst(Boost{std::make_unique<LogicalAst>(std::move(inner)), factor});
  }

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }

  bool is_empty_clause() const {
    const Clause* clause = get_if<Clause>();
    return clause != nullptr && clause->children.empty();
  }

  // True when the tree can only match through exclusions: a leaf is not; a
  // boost is what its inner tree is; a clause is when every child is MustNot
  // or itself all-negative (so an empty clause is).
  bool is_all_negative() const;

  // Clauses whose children all carry the Should or Must occur of their
  // parent entry are spliced into the parent (an empty one disappears);
  // MustNot children and the inside of boosts are left as they are.
  LogicalAst flatten() &&;
  // Clauses without anything left are removed; nothing when the whole tree
  // is empty. Boosts are kept (their inside is not visited).
  std::optional<LogicalAst> simplify() &&;

 private:
  explicit LogicalAst(Node node) : node_(std::move(node)) {}
  Node node_;
};

}  // namespace quillon
