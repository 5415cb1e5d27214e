/*
 * Implements the recursive operations on the query tree: deep copy of boosts, default fields,
 * equality and hashing. Hashing threads a single Fnv1a state through hash_ast, hash_leaf and
 * hash_bound in a fixed preorder, so the order of the calls is part of the result. Equality and
 * hashing must change together: a field that one ignores and the other reads would break the rule
 * that equal trees hash alike.
 */
#include "engine/query-grammar/user_input_ast.h"

#include <bit>
#include <cmath>
#include <string_view>

#include "engine/common/panic.h"

namespace quillon {
namespace {

// 64-bit FNV-1a.
class Fnv1a {
 public:
  void bytes(std::string_view b) {
    for (const char c : b) {
      // The cast matters where char is signed: a byte such as 0xE4 would otherwise be
      // sign-extended and flip the upper bits of the state too.
      state_ ^= static_cast<uint8_t>(c);
      state_ *= 0x100000001b3ULL;
    }
  }
  // Shifting the bytes out makes the result independent of the host's byte order: 0x0102 is fed as
  // 02 01 and then six zero bytes.
  void u64(uint64_t v) {
    char le[8];
    for (int k = 0; k < 8; ++k) le[k] = static_cast<char>(v >> (8 * k));
    bytes(std::string_view(le, 8));
  }
  // The closing 0xFF, a byte that never occurs in UTF-8, marks where a text ends, so "ab" then "c"
  // feeds other bytes than "a" then "bc".
  void text(const std::string& t) {
    bytes(t);
    bytes("\xFF");
  }
  // The leading flag keeps an absent text apart from a present but empty one.
  void optional_text(const std::optional<std::string>& t) {
    u64(t.has_value() ? 1 : 0);
    if (t) text(*t);
  }
  // Values that operator== treats as equal must give the same bits here, so both zeros and all
  // NaNs are folded before hashing.
  void factor(double f) {
    uint64_t bits;
    if (std::isnan(f)) {
      bits = 0x7FF8000000000000ULL;
    } else if (f == 0.0) {
      bits = 0;  // -0.0 equals 0.0
    } else {
      bits = std::bit_cast<uint64_t>(f);
    }
    u64(bits);
  }
  uint64_t finish() const { return state_; }

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

// An unbounded end has an empty text, so its kind alone identifies it.
void hash_bound(const UserInputBound& bound, Fnv1a& h) {
  h.u64(static_cast<uint64_t>(bound.kind()));
  if (bound.kind() != UserInputBound::Kind::kUnbounded) h.text(bound.text());
}

void hash_leaf(const UserInputLeaf& leaf, Fnv1a& h) {
  const auto& v = leaf.value();
  h.u64(v.index());
  if (const auto* lit = std::get_if<UserInputLiteral>(&v)) {
    h.optional_text(lit->field_name);
    h.text(lit->phrase);
    h.u64(static_cast<uint64_t>(lit->delimiter));
    h.u64(lit->slop);
    h.u64(lit->prefix ? 1 : 0);
  } else if (const auto* range = std::get_if<UserInputLeaf::Range>(&v)) {
    h.optional_text(range->field);
    hash_bound(range->lower, h);
    hash_bound(range->upper, h);
  } else if (const auto* set = std::get_if<UserInputLeaf::Set>(&v)) {
    h.optional_text(set->field);
    // The count marks where the elements end, since no terminator follows the list.
    h.u64(set->elements.size());
    for (const auto& e : set->elements) h.text(e);
  } else if (const auto* exists = std::get_if<UserInputLeaf::Exists>(&v)) {
    h.text(exists->field);
  } else if (const auto* regex = std::get_if<UserInputLeaf::Regex>(&v)) {
    h.optional_text(regex->field);
    h.text(regex->pattern);
  }
}

void hash_ast(const UserInputAst& ast, Fnv1a& h) {
  const auto& node = ast.node();
  h.u64(node.index());
  if (const auto* clause = std::get_if<UserInputAst::Clause>(&node)) {
    // The count fixes where a nested list ends, so ((a b) c) and ((a b c)) feed different
    // sequences.
    h.u64(clause->entries.size());
    for (const auto& [occur, sub] : clause->entries) {
      h.u64(occur.has_value() ? 1 : 0);
      if (occur) h.u64(static_cast<uint64_t>(*occur));
      hash_ast(sub, h);
    }
  } else if (const auto* boost = std::get_if<UserInputAst::Boost>(&node)) {
    hash_ast(*boost->inner, h);
    h.factor(boost->factor);
  } else {
    hash_leaf(std::get<UserInputAst::Leaf>(node).leaf, h);
  }
}

}  // namespace

void UserInputLeaf::set_field(std::optional<std::string> field) {
  if (auto* lit = std::get_if<UserInputLiteral>(&value_)) {
    lit->field_name = std::move(field);
  } else if (auto* range = std::get_if<Range>(&value_)) {
    range->field = std::move(field);
  } else if (auto* set = std::get_if<Set>(&value_)) {
    set->field = std::move(field);
  } else if (auto* exists = std::get_if<Exists>(&value_)) {
    // The grammar refuses an exists form without a field before this point.
    if (!field) panic("an exists leaf needs a field");
    exists->field = std::move(*field);
  } else if (auto* regex = std::get_if<Regex>(&value_)) {
    regex->field = std::move(field);
  }
}

// The sub-tree lives on the heap because a variant cannot hold its own enclosing type by value.
UserInputAst::Boost::Boost(UserInputAst inner_ast, double f)
    : inner(std::make_unique<UserInputAst>(std::move(inner_ast))), factor(f) {}
// The source must still own its sub-tree: a moved-from boost has a null inner, which this would
// dereference.
UserInputAst::Boost::Boost(const Boost& other)
    : inner(std::make_unique<UserInputAst>(*other.inner)), factor(other.factor) {}
UserInputAst::Boost& UserInputAst::Boost::operator=(const Boost& other) {
  if (this != &other) {
    inner = std::make_unique<UserInputAst>(*other.inner);
    factor = other.factor;
  }
  return *this;
}
UserInputAst::Boost::~Boost() = default;

// Repeating the call with another field changes nothing, because the first call leaves no leaf
// without a field.
void UserInputAst::set_default_field(const std::string& field) {
  if (auto* clause = std::get_if<Clause>(&node_)) {
    for (auto& entry : clause->entries) entry.second.set_default_field(field);
    return;
  }
  if (auto* boost = std::get_if<Boost>(&node_)) {
    boost->inner->set_default_field(field);
    return;
  }
  auto& value = std::get<Leaf>(node_).leaf.value();
  if (auto* lit = std::get_if<UserInputLiteral>(&value)) {
    if (!lit->field_name) lit->field_name = field;
  } else if (std::holds_alternative<UserInputLeaf::All>(value)) {
    // Assigning through the reference switches the variant's alternative in place, so "*" with
    // field "f" becomes the same leaf as "f:*".
    value = UserInputLeaf::Exists{field};
  } else if (auto* range = std::get_if<UserInputLeaf::Range>(&value)) {
    if (!range->field) range->field = field;
  } else if (auto* set = std::get_if<UserInputLeaf::Set>(&value)) {
    if (!set->field) set->field = field;
  } else if (auto* regex = std::get_if<UserInputLeaf::Regex>(&value)) {
    if (!regex->field) regex->field = field;
  }
}

bool UserInputAst::operator==(const UserInputAst& other) const {
  // Once the indexes agree, the std::get calls on the other tree below cannot throw.
  if (node_.index() != other.node_.index()) return false;
  if (const auto* clause = std::get_if<Clause>(&node_)) {
    const auto& others = std::get<Clause>(other.node_).entries;
    // Must come before the loop, which indexes both lists by the same position; order counts, so
    // (a b) and (b a) differ.
    if (clause->entries.size() != others.size()) return false;
    for (size_t i = 0; i < others.size(); ++i) {
      if (clause->entries[i].first != others[i].first) return false;
      if (!(clause->entries[i].second == others[i].second)) return false;
    }
    return true;
  }
  if (const auto* boost = std::get_if<Boost>(&node_)) {
    const auto& o = std::get<Boost>(other.node_);
    // NaN compares unequal to itself, so without the second test a tree with such a factor would
    // differ from its own copy.
    const bool same_factor =
        boost->factor == o.factor || (std::isnan(boost->factor) && std::isnan(o.factor));
    return same_factor && *boost->inner == *o.inner;
  }
  return std::get<Leaf>(node_).leaf == std::get<Leaf>(other.node_).leaf;
}

// Walks the whole tree on every call and caches nothing, so in-place edits need no invalidation.
// Unequal trees may still collide, so a match has to be confirmed with operator==.
uint64_t UserInputAst::hash() const {
  Fnv1a h;
  hash_ast(*this, h);
  return h.finish();
}

}  // namespace quillon
