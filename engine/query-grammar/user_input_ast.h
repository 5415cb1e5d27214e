// The syntax tree of a typed query, as the query grammar builds it.
//
// The tree records what the user wrote and nothing of the schema: field
// names, terms and numbers are texts. The query parser edits it in place
// (default fields, removal of repeated clauses) and then only reads it.
//
// Everything here is a value type: copies are deep, equality is structural
// and the hash agrees with equality. Includes only engine/common.
// Thread safety: plain values; a tree belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/occur.h"

namespace quillon {

// How a literal was written.
enum class Delimiter : uint8_t {
  kSingleQuotes = 0,
  kDoubleQuotes = 1,
  kNone = 2,  // a bare word or a negative number
};

// A word, a number or a quoted text.
struct UserInputLiteral {
  std::optional<std::string> field_name;
  // The text with its escapes already resolved.
  std::string phrase;
  Delimiter delimiter = Delimiter::kNone;
  // The number written after "~"; 0 when none.
  uint32_t slop = 0;
  // True when "*" followed the literal.
  bool prefix = false;

  bool operator==(const UserInputLiteral&) const = default;
};

// One end of a range. The text is kept exactly as written; only a bracket
// bound written as a lone "*" is unbounded.
class UserInputBound {
 public:
  enum class Kind : uint8_t { kInclusive = 0, kExclusive = 1, kUnbounded = 2 };

  static UserInputBound inclusive(std::string text) { return {Kind::kInclusive, std::move(text)}; }
  static UserInputBound exclusive(std::string text) { return {Kind::kExclusive, std::move(text)}; }
  static UserInputBound unbounded() { return {Kind::kUnbounded, {}}; }

  Kind kind() const { return kind_; }
  // Empty for an unbounded end.
  const std::string& text() const { return text_; }

  bool operator==(const UserInputBound&) const = default;

 private:
  UserInputBound(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A single condition of the query.
class UserInputLeaf {
 public:
  // A bare "*": every document.
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Range {
    std::optional<std::string> field;
    UserInputBound lower = UserInputBound::unbounded();
    UserInputBound upper = UserInputBound::unbounded();
    bool operator==(const Range&) const = default;
  };
  // "IN [a b c]": the element texts, delimiters dropped.
  struct Set {
    std::optional<std::string> field;
    std::vector<std::string> elements;
    bool operator==(const Set&) const = default;
  };
  // "field:*".
  struct Exists {
    std::string field;
    bool operator==(const Exists&) const = default;
  };
  struct Regex {
    std::optional<std::string> field;
    std::string pattern;
    bool operator==(const Regex&) const = default;
  };

  // The alternatives in their fixed order (the order is part of the hash).
  using Variant = std::variant<UserInputLiteral, All, Range, Set, Exists, Regex>;

  UserInputLeaf(UserInputLiteral literal) : value_(std::move(literal)) {}
  UserInputLeaf(All all) : value_(all) {}
  UserInputLeaf(Range range) : value_(std::move(range)) {}
  UserInputLeaf(Set set) : value_(std::move(set)) {}
  UserInputLeaf(Exists exists) : value_(std::move(exists)) {}
  UserInputLeaf(Regex regex) : value_(std::move(regex)) {}

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  // nullptr when the leaf is of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // Puts the field read in front of the leaf: a literal's field_name, or the
  // field of a range, set or regular expression, becomes `field` (absent
  // stays absent); an exists leaf takes `field`, which must be present.
  // An All leaf is left as it is.
  void set_field(std::optional<std::string> field);

  bool operator==(const UserInputLeaf&) const = default;

 private:
  Variant value_;
};

// The tree: a boolean combination of sub-trees, a boosted sub-tree, or a
// leaf.
class UserInputAst {
 public:
  // One clause: the occur written for it (if any) and its sub-tree.
  using Entry = std::pair<std::optional<Occur>, UserInputAst>;
  // The empty list is the empty query.
  struct Clause {
    std::vector<Entry> entries;
  };
  // The sub-tree's scores multiplied by `factor`. The grammar never builds a
  // boost whose factor is within 2^-52 of 1.0.
  struct Boost {
    std::unique_ptr<UserInputAst> inner;
    double factor = 1.0;

    Boost(UserInputAst inner, double factor);
    Boost(const Boost& other);
    Boost& operator=(const Boost& other);
    Boost(Boost&&) noexcept = default;
    Boost& operator=(Boost&&) noexcept = default;
    ~Boost();
  };
  struct Leaf {
    UserInputLeaf leaf;
  };
  // The alternatives in their fixed order (the order is part of the hash).
  using Variant = std::variant<Clause, Boost, Leaf>;

  static UserInputAst clause(std::vector<Entry> entries) { return UserInputAst(Clause{std::move(entries)}); }
  static UserInputAst empty_clause() { return clause({}); }
  static UserInputAst boost(UserInputAst inner, double factor) {
    return UserInputAst(Boost(std::move(inner), factor));
  }
  static UserInputAst leaf(UserInputLeaf leaf) { return UserInputAst(Leaf{std::move(leaf)}); }

  const Variant& node() const { return node_; }
  Variant& node() { return node_; }
  // nullptr when the node is of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&node_);
  }

  // Gives `field` to every leaf that names none, in place: a literal without
  // field_name and a range, set or regular expression without field take
  // it; an All leaf becomes Exists on `field`; exists leaves and leaves that
  // already name a field are left alone. Boosts are entered.
  void set_default_field(const std::string& field);

  // Structural equality: the same shape, the same optional occurs and the
  // same leaf fields; two NaN boost factors are equal, and -0.0 equals 0.0.
  bool operator==(const UserInputAst& other) const;

  // FNV-1a 64 over what equality compares: variant indexes, optional flags
  // and list lengths as 64-bit little-endian integers, texts as their bytes
  // and a 0xFF byte, boost factors as their bits (-0.0 as 0.0, every NaN as
  // the one quiet NaN).
  uint64_t hash() const;

 private:
  explicit UserInputAst(Variant node) : node_(std::move(node)) {}
  Variant node_;
};

}  // namespace quillon
