/*
 * Reads query text into a UserInputAst by recursive descent. Parser's reading methods take a byte
 * offset and return a value with the offset just past it, or nullopt when their form is not there,
 * so that the caller can try the next form. The state they share is fatal_: once it is set,
 * callers stop trying alternatives. query() collects signed operands, which aggregate_operands()
 * turns into clauses. parse_query() hands back unread text as rest, while parse_user_input()
 * refuses it. dedup_clauses() is a separate pass over a finished tree, which neither of them runs.
 */
#include "engine/query-grammar/query_grammar.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/utf8.h"

namespace quillon::query_grammar {
namespace {

// The Unicode White_Space property.
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// White space that separates the parts of a query. Every Unicode white-space
// character does, so words typed with an input method's ideographic space
// or a no-break space between them are still two words.
bool is_separator(uint32_t c) { return is_unicode_space(c); }

// May not appear unescaped in a field name.
bool is_special(uint32_t c) {
  // "-" is not listed because it is barred only as the first character of a name, which
  // field_name() checks itself: "a-b:x" is a query on the field "a-b".
  switch (c) {
    case '+': case '^': case '`': case ':': case '{': case '}': case '"': case '\'':
    case '[': case ']': case '(': case ')': case '!': case '\\': case '*': case ' ':
      return true;
    default:
      return false;
  }
}

// Ends a word (as does white space).
bool is_word_breaking(uint32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ':': case '[': case '\\': case ']':
    case '^': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_word_char(uint32_t c) { return !is_unicode_space(c) && !is_word_breaking(c); }

// Ends a range bound (as does white space).
bool is_bound_breaking(uint32_t c) {
  // ":" passes, unlike in is_word_breaking(), so a bound such as 10:30 in "[10:30 TO 11:00]" is
  // read whole.
  switch (c) {
    case '"': case '(': case ')': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// TAB, LF and CR may stand inside a field name; every other separator ends
// it, so "中文\u3000title:x" is a word and a field query like its ASCII-space
// form, not a query on the field "中文\u3000title".
bool ends_field_name(uint32_t c) { return is_separator(c) && c != '\t' && c != '\n' && c != '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The operator written before an operand; kNone for none.
enum class BoolOp : uint8_t { kNone, kAnd, kOr };

template <class T>
struct Parsed {
  T value;
  size_t end;  // byte offset just after what was read
};

// occur is nullopt when no "+" or "-" stood before the entry, which lets aggregate_operands()
// choose one from the operators around it.
struct OccurLeaf {
  std::optional<Occur> occur;
  UserInputAst ast;
};

struct Operand {
  BoolOp op;
  std::optional<Occur> occur;
  UserInputAst ast;
};

struct SimpleTerm {
  std::string text;
  Delimiter delimiter;
};

// The positive number text as a float: a digit string too long for a double
// is infinity, a fraction too small is zero.
double number_to_double(std::string_view digits) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ptr;
  // from_chars leaves value alone when the number is out of range, so the whole part tells the two
  // cases apart: a tiny fraction has the whole part "0" and gives zero, while 400 nines give
  // infinity.
  if (ec == std::errc::result_out_of_range) {
    const std::string_view whole = digits.substr(0, digits.find('.'));
    return whole.find_first_not_of('0') == std::string_view::npos ? 0.0
                                                                   : std::numeric_limits<double>::infinity();
  }
  return value;
}

// Drops the backslash only before white space, "-" and the word-breaking characters, which may
// need it to stand in a word; before any other character it stays in the text. The raw word a\:b\d
// becomes a:b\d.
std::string interpret_escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      uint32_t c = 0;
      const size_t len = decode_utf8(raw, i + 1, &c);
      if (is_unicode_space(c) || c == '-' || is_word_breaking(c)) {
        out.append(raw.substr(i + 1, len));
      } else {
        out.append(raw.substr(i, 1 + len));
      }
      i += 1 + len;
    } else {
      // Copying single bytes keeps multi-byte characters whole, since in UTF-8 no byte of one
      // equals a backslash.
      out.push_back(raw[i]);
      ++i;
    }
  }
  return out;
}

// Alternatives are tried in a fixed order and the first that matches wins. No offset is kept in
// the object, so trying another form means calling the next method with the same pos. fatal_ is
// never reset, so one Parser serves one parse.
class Parser {
 public:
  // REQUIRES: `text` is valid UTF-8.
  explicit Parser(std::string_view text) : text_(text) {}

  // Reads one entry and, if white space and more entries follow, the whole list. The returned end
  // is past trailing white space, so a caller can test for ")" there. An operand that cannot be
  // read ends the list without failing it: in "a b )" the end is left at ")".
  std::optional<Parsed<UserInputAst>> query(size_t pos, int depth) {
    pos = skip_ws(pos);
    auto first = occur_leaf(pos, depth);
    if (!first) return std::nullopt;
    const size_t after_first = first->end;

    // The boolean form: the first entry, white space, then operands. The
    // first entry is read once and serves the single form too.
    const size_t operands_start = skip_ws(after_first);
    if (operands_start > after_first) {
      std::vector<Operand> operands;
      size_t p = operands_start;
      while (auto operand = read_operand(p, depth)) {
        p = operand->end;
        operands.push_back(std::move(operand->value));
      }
      // Without this check a group nested too deeply would pass for the end of the list, and its
      // error would be lost.
      if (fatal_) return std::nullopt;
      if (!operands.empty()) {
        // The first entry gets kNone; an operator after it is seen through the next operand's op.
        // Its tree is moved out only here, because the single form below needs it when there are
        // no operands.
        operands.insert(operands.begin(),
                        Operand{BoolOp::kNone, first->value.occur, std::move(first->value.ast)});
        return Parsed<UserInputAst>{aggregate_operands(std::move(operands)), skip_ws(p)};
      }
    }

    // The single form.
    OccurLeaf& single = first->value;
    // A lone "-a" must keep its sign, and a tree by itself has none, so it is wrapped as (-a). A
    // lone "+a" drops the sign and gives a.
    if (single.occur == Occur::kMustNot) {
      std::vector<UserInputAst::Entry> entries;
      entries.emplace_back(Occur::kMustNot, std::move(single.ast));
      return Parsed<UserInputAst>{UserInputAst::clause(std::move(entries)), skip_ws(after_first)};
    }
    return Parsed<UserInputAst>{std::move(single.ast), skip_ws(after_first)};
  }

  std::optional<GrammarError> fatal() const { return fatal_; }

 private:
  // ---- characters ----

  // The character at `pos` and its length; length 0 at the end.
  size_t char_at(size_t pos, uint32_t* c) const {
    if (pos >= text_.size()) return 0;
    return decode_utf8(text_, pos, c);
  }
  bool at(size_t pos, char c) const { return pos < text_.size() && text_[pos] == c; }
  bool starts_with(size_t pos, std::string_view s) const {
    // substr() throws when pos is past the end, hence the test; at the end itself it gives an
    // empty view.
    return pos <= text_.size() && text_.substr(pos).starts_with(s);
  }
  size_t skip_ws(size_t pos) const {
    uint32_t c = 0;
    while (const size_t len = char_at(pos, &c)) {
      if (!is_separator(c)) break;
      pos += len;
    }
    return pos;
  }
  // Looked at, not consumed: the end, white space or ")".
  bool boundary_ahead(size_t pos) const {
    uint32_t c = 0;
    if (char_at(pos, &c) == 0) return true;
    return is_separator(c) || c == ')';
  }

  template <class T>
  std::optional<T> fail(GrammarError error) {
    // The first error is the one reported. A plain nullopt means that a form does not match; with
    // fatal_ set it means that the parse is over, so code that tries alternatives checks fatal_
    // after a failed nested read.
    if (!fatal_) fatal_ = error;
    return std::nullopt;
  }

  // ---- structure ----

  std::optional<Parsed<Operand>> read_operand(size_t pos, int depth) {
    BoolOp op = BoolOp::kNone;
    // The operator is matched with its ASCII space, so "ANDROID" is left for word(). If no entry
    // follows, the operator is not consumed either: "a AND " leaves "AND " unread.
    if (starts_with(pos, "AND ")) {
      op = BoolOp::kAnd;
      pos += 4;
    } else if (starts_with(pos, "OR ")) {
      op = BoolOp::kOr;
      pos += 3;
    }
    pos = skip_ws(pos);
    auto leaf = occur_leaf(pos, depth);
    if (!leaf) return std::nullopt;
    return Parsed<Operand>{Operand{op, leaf->value.occur, std::move(leaf->value.ast)}, skip_ws(leaf->end)};
  }

  std::optional<Parsed<OccurLeaf>> occur_leaf(size_t pos, int depth) {
    std::optional<Occur> occur;
    // The sign is taken before the leaf is read, so "-5" at the start of an entry is the term 5
    // with MustNot. In "x:-5" the minus belongs to the value and negative_number() reads it.
    if (at(pos, '-')) {
      occur = Occur::kMustNot;
      ++pos;
    } else if (at(pos, '+')) {
      occur = Occur::kMust;
      ++pos;
    }
    auto l = leaf(pos, depth);
    if (!l) return std::nullopt;
    UserInputAst ast = std::move(l->value);
    pos = l->end;
    if (at(pos, '^')) {
      // A "^" with no digits after it stays unread, and a factor of 1 adds no boost node: "a^2.5"
      // gives a boost of 2.5, "a^1" plain a.
      if (auto number = positive_number(pos + 1)) {
        const double factor = number_to_double(number->value);
        pos = number->end;
        if (std::fabs(factor - 1.0) > DBL_EPSILON) ast = UserInputAst::boost(std::move(ast), factor);
      }
    }
    return Parsed<OccurLeaf>{OccurLeaf{occur, std::move(ast)}, pos};
  }

  // "AND " binds more tightly than "OR " and than plain juxtaposition: each
  // run of entries joined by "AND " forms one group.
  static UserInputAst aggregate_operands(std::vector<Operand> operands) {
    using Entries = std::vector<UserInputAst::Entry>;
    // Each operand without an "AND " before it opens a new group. In "a OR b AND c", a opens one
    // as Should because "OR " follows, b opens one as Must because "AND " follows, and c joins b's
    // group as Must, which gives (?a ?(+b +c)). A sign in the query wins over the occur the
    // operators would give.
    std::vector<Entries> groups;
    for (size_t i = 0; i < operands.size(); ++i) {
      Operand& entry = operands[i];
      const BoolOp next = i + 1 < operands.size() ? operands[i + 1].op : BoolOp::kNone;
      const bool negated = entry.occur == Occur::kMustNot;
      auto new_group = [&groups](std::optional<Occur> occur, UserInputAst ast) {
        Entries group;
        group.emplace_back(occur, std::move(ast));
        groups.push_back(std::move(group));
      };
      // "a OR -b" means a or not b.
      auto negated_alternative = [&new_group](UserInputAst ast) {
        Entries inner;
        inner.emplace_back(Occur::kMustNot, std::move(ast));
        new_group(Occur::kShould, UserInputAst::clause(std::move(inner)));
      };
      if (entry.op == BoolOp::kAnd) {
        if (groups.empty()) groups.emplace_back();
        groups.back().emplace_back(entry.occur.value_or(Occur::kMust), std::move(entry.ast));
      } else if (entry.op == BoolOp::kOr) {
        // With "AND " next, the negated entry stays a direct MustNot in a group that other
        // operands will join: "a OR -b AND c" gives (?a ?(-b +c)). Standing alone it needs a
        // clause of its own, so "a OR -b" gives (?a ?(-b)).
        if (negated && next != BoolOp::kAnd) {
          negated_alternative(std::move(entry.ast));
        } else {
          const Occur occur = next == BoolOp::kAnd ? Occur::kMust : Occur::kShould;
          new_group(entry.occur ? entry.occur : occur, std::move(entry.ast));
        }
      } else {
        if (negated && next == BoolOp::kOr) {
          negated_alternative(std::move(entry.ast));
        } else {
          // Stays empty when no operator stands on either side: "a b" gives (a b), with no occur
          // on either entry.
          std::optional<Occur> occur;
          if (next == BoolOp::kAnd) occur = Occur::kMust;
          if (next == BoolOp::kOr) occur = Occur::kShould;
          new_group(entry.occur ? entry.occur : occur, std::move(entry.ast));
        }
      }
    }
    // A query that is a single "AND " run needs no outer clause: "a AND b" gives (+a +b), not
    // (?(+a +b)). Below, groups of one entry are likewise lifted into the top clause with their
    // own occur.
    if (groups.size() == 1) return UserInputAst::clause(std::move(groups[0]));
    Entries top;
    for (auto& group : groups) {
      if (group.size() == 1) {
        top.push_back(std::move(group[0]));
      } else {
        top.emplace_back(Occur::kShould, UserInputAst::clause(std::move(group)));
      }
    }
    return UserInputAst::clause(std::move(top));
  }

  std::optional<Parsed<UserInputAst>> leaf(size_t pos, int depth) {
    // "(" query ")"
    if (at(pos, '(')) {
      // depth counts the groups and NOTs already open, so kMaxNestingDepth of them may nest and
      // the next is refused. This bounds the recursion, and with it the stack that a long run of
      // "(" can use.
      if (depth >= kMaxNestingDepth) return fail<Parsed<UserInputAst>>(GrammarError::kTooDeep);
      auto inner = query(pos + 1, depth + 1);
      if (inner && at(inner->end, ')')) return Parsed<UserInputAst>{std::move(inner->value), inner->end + 1};
      if (fatal_) return std::nullopt;
    }
    // "*": every document.
    if (at(pos, '*') && boundary_ahead(pos + 1)) {
      return Parsed<UserInputAst>{UserInputAst::leaf(UserInputLeaf::All{}), pos + 1};
    }
    // "NOT" white space leaf
    if (starts_with(pos, "NOT")) {
      const size_t after = skip_ws(pos + 3);
      // White space is required, so "NOTHING" goes on to be read as a word. A NOT counts as a
      // level because leaf() calls itself for what follows.
      if (after > pos + 3) {
        if (depth >= kMaxNestingDepth) return fail<Parsed<UserInputAst>>(GrammarError::kTooDeep);
        if (auto negated = leaf(after, depth + 1)) {
          std::vector<UserInputAst::Entry> entries;
          entries.emplace_back(Occur::kMustNot, std::move(negated->value));
          return Parsed<UserInputAst>{UserInputAst::clause(std::move(entries)), negated->end};
        }
        if (fatal_) return std::nullopt;
      }
    }
    if (auto field = field_leaf(pos)) return field;
    if (fatal_) return std::nullopt;
    // field ":" "(" query ")": the field is the default of the group.
    if (auto name = field_name(pos)) {
      const size_t open = skip_ws(name->end);
      if (at(open, '(')) {
        if (depth >= kMaxNestingDepth) return fail<Parsed<UserInputAst>>(GrammarError::kTooDeep);
        auto inner = query(open + 1, depth + 1);
        if (inner && at(inner->end, ')')) {
          inner->value.set_default_field(name->value);
          return Parsed<UserInputAst>{std::move(inner->value), inner->end + 1};
        }
        if (fatal_) return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<Parsed<UserInputAst>> field_leaf(size_t pos) {
    auto name = field_name(pos);
    const size_t start = name ? name->end : pos;
    // The order matters: word() accepts ">", "*" and "/" as ordinary characters, so ">5", "*" and
    // "/ab/" would be read as terms if term_or_phrase() came earlier.
    std::optional<Parsed<UserInputLeaf>> leaf = range(start);
    if (!leaf) leaf = set(start);
    bool is_exists = false;
    if (!leaf) {
      leaf = exists(start);
      is_exists = leaf.has_value();
    }
    if (!leaf) leaf = regex(start);
    if (!leaf) leaf = term_or_phrase(start);
    if (!leaf) return std::nullopt;
    // A "*" reached as an existence test without a field refuses the whole
    // query, whatever else could have read it.
    if (is_exists && !name) return fail<Parsed<UserInputAst>>(GrammarError::kSyntax);
    leaf->value.set_field(name ? std::optional<std::string>(std::move(name->value)) : std::nullopt);
    return Parsed<UserInputAst>{UserInputAst::leaf(std::move(leaf->value)), leaf->end};
  }

  // ---- leaves ----

  std::optional<Parsed<UserInputLeaf>> range(size_t pos) {
    // Comparison form: ">=x", "<=x", ">x", "<x"; the operator that matches
    // first is kept even when no bound follows it.
    const size_t op_pos = skip_ws(pos);
    // The two-character operators come first; otherwise ">=5" would match ">" with the bound "=5".
    static constexpr std::string_view kOps[] = {">=", "<=", ">", "<"};
    for (const std::string_view op : kOps) {
      if (!starts_with(op_pos, op)) continue;
      auto bound = range_bound(skip_ws(op_pos + op.size()));
      if (!bound) break;
      UserInputLeaf::Range r;
      if (op == ">=") r.lower = UserInputBound::inclusive(std::move(bound->value));
      if (op == "<=") r.upper = UserInputBound::inclusive(std::move(bound->value));
      if (op == ">") r.lower = UserInputBound::exclusive(std::move(bound->value));
      if (op == "<") r.upper = UserInputBound::exclusive(std::move(bound->value));
      return Parsed<UserInputLeaf>{UserInputLeaf(std::move(r)), bound->end};
    }
    // Bracket form: "[" or "{", lower, "TO", upper, "]" or "}".
    if (!at(pos, '[') && !at(pos, '{')) return std::nullopt;
    const bool lower_exclusive = text_[pos] == '{';
    auto lower = range_bound(skip_ws(pos + 1));
    if (!lower) return std::nullopt;
    size_t p = skip_ws(lower->end);
    // A bound read as a negative number stops at its last digit, so the white space before "TO"
    // has to be checked: "[-1TO 5]" is refused.
    if (p == lower->end || !starts_with(p, "TO")) return std::nullopt;
    const size_t after_to = p + 2;
    p = skip_ws(after_to);
    if (p == after_to) return std::nullopt;
    auto upper = range_bound(p);
    if (!upper) return std::nullopt;
    p = skip_ws(upper->end);
    if (!at(p, ']') && !at(p, '}')) return std::nullopt;
    const bool upper_exclusive = text_[p] == '}';
    auto make = [](std::string text, bool exclusive) {
      // A "*" is unbounded whichever bracket stands beside it: "{* TO 5]" has no lower limit and
      // includes 5.
      if (text == "*") return UserInputBound::unbounded();
      return exclusive ? UserInputBound::exclusive(std::move(text)) : UserInputBound::inclusive(std::move(text));
    };
    UserInputLeaf::Range r;
    r.lower = make(std::move(lower->value), lower_exclusive);
    r.upper = make(std::move(upper->value), upper_exclusive);
    return Parsed<UserInputLeaf>{UserInputLeaf(std::move(r)), p + 1};
  }

  std::optional<Parsed<UserInputLeaf>> set(size_t pos) {
    size_t p = skip_ws(pos);
    if (!starts_with(p, "IN")) return std::nullopt;
    const size_t after_in = p + 2;
    p = skip_ws(after_in);
    // White space is needed between "IN" and "[". "IN [a 'b c']" gives the elements a and b c,
    // without a record of the quotes, and "IN []" is accepted as a set with no elements.
    if (p == after_in || !at(p, '[')) return std::nullopt;
    p = skip_ws(p + 1);
    UserInputLeaf::Set s;
    if (auto first = simple_term(p)) {
      s.elements.push_back(std::move(first->value.text));
      p = first->end;
      while (true) {
        const size_t next = skip_ws(p);
        if (next == p) break;
        auto element = simple_term(next);
        if (!element) break;
        s.elements.push_back(std::move(element->value.text));
        p = element->end;
      }
    }
    if (!at(p, ']')) return std::nullopt;
    return Parsed<UserInputLeaf>{UserInputLeaf(std::move(s)), p + 1};
  }

  std::optional<Parsed<UserInputLeaf>> exists(size_t pos) {
    const size_t p = skip_ws(pos);
    if (!at(p, '*')) return std::nullopt;
    uint32_t c = 0;
    // A "*" with a word character after it begins a term, as in "title:*ing", and is left to
    // term_or_phrase().
    if (char_at(p + 1, &c) != 0 && is_word_char(c)) return std::nullopt;
    // The field is set by the caller.
    return Parsed<UserInputLeaf>{UserInputLeaf(UserInputLeaf::Exists{}), p + 1};
  }

  std::optional<Parsed<UserInputLeaf>> regex(size_t pos) {
    if (!at(pos, '/')) return std::nullopt;
    size_t p = pos + 1;
    std::string pattern;
    bool any = false;
    while (p < text_.size()) {
      // Only "\/" is rewritten; other backslashes stay in the pattern, so /a\/b\d/ gives a/b\d.
      if (starts_with(p, "\\/")) {
        pattern.push_back('/');
        p += 2;
      } else if (text_[p] != '/') {
        uint32_t c = 0;
        const size_t len = char_at(p, &c);
        pattern.append(text_.substr(p, len));
        p += len;
      } else {
        break;
      }
      any = true;
    }
    // The closing "/" must end the value, so that a path can stay a term: in "path:/a/b" the
    // second "/" is followed by b, the regex reading is dropped and word() takes /a/b whole.
    if (!any || !at(p, '/') || !boundary_ahead(p + 1)) return std::nullopt;
    UserInputLeaf::Regex r;
    r.pattern = std::move(pattern);
    return Parsed<UserInputLeaf>{UserInputLeaf(std::move(r)), p + 1};
  }

  std::optional<Parsed<UserInputLeaf>> term_or_phrase(size_t pos) {
    auto term = simple_term(pos);
    if (!term) return std::nullopt;
    UserInputLiteral literal;
    literal.phrase = std::move(term->value.text);
    literal.delimiter = term->value.delimiter;
    size_t p = term->end;
    // word() takes "*" and "~" as characters of the word, so these suffixes are found only after
    // quoted text or a negative number: a bare abc* keeps the star in its phrase, while "ab c"*
    // sets prefix.
    if (at(p, '*')) {
      literal.prefix = true;
      ++p;
    } else if (at(p, '~')) {
      size_t q = p + 1;
      uint64_t slop = 0;
      bool fits = true;
      for (; q < text_.size() && is_digit(text_[q]); ++q) {
        slop = slop * 10 + static_cast<uint64_t>(text_[q] - '0');
        if (slop > std::numeric_limits<uint32_t>::max()) {
          fits = false;
          slop = 0;  // keeps reading the digits without overflowing
        }
      }
      // A "~" without digits, or with a slop above 4294967295, stays unread.
      if (q > p + 1 && fits) {
        literal.slop = static_cast<uint32_t>(slop);
        p = q;
      }
    }
    return Parsed<UserInputLeaf>{UserInputLeaf(std::move(literal)), p};
  }

  // Reads a name up to its ":" and skips the white space on both sides of the colon, so end is
  // where the value starts. An escaped special character loses its backslash: a\:b:c names the
  // field a:b. Without a colon there is no field, and the caller reads the same text as a value.
  std::optional<Parsed<std::string>> field_name(size_t pos) {
    std::string name;
    size_t p = pos;
    uint32_t c = 0;
    uint32_t escaped = 0;
    // A backslash followed by a special character stands for it.
    auto escaped_special = [&](size_t q) -> size_t {
      if (!at(q, '\\')) return 0;
      const size_t len = char_at(q + 1, &escaped);
      return len != 0 && is_special(escaped) ? len : 0;
    };
    if (const size_t len = escaped_special(p)) {
      name.append(text_.substr(p + 1, len));
      p += 1 + len;
    } else {
      const size_t first = char_at(p, &c);
      if (first == 0 || is_special(c) || c == '-' || ends_field_name(c)) return std::nullopt;
      name.append(text_.substr(p, first));
      p += first;
    }
    while (true) {
      if (const size_t len = escaped_special(p)) {
        name.append(text_.substr(p + 1, len));
        p += 1 + len;
        continue;
      }
      // The backslash is itself in is_special(), so it is handled before that test, which would
      // end the name here.
      if (at(p, '\\')) {  // a backslash before anything else stays
        name.push_back('\\');
        ++p;
        continue;
      }
      const size_t len = char_at(p, &c);
      if (len == 0 || is_special(c) || ends_field_name(c)) break;
      name.append(text_.substr(p, len));
      p += len;
    }
    p = skip_ws(p);
    if (!at(p, ':')) return std::nullopt;
    return Parsed<std::string>{std::move(name), skip_ws(p + 1)};
  }

  std::optional<Parsed<SimpleTerm>> simple_term(size_t pos) {
    // word() refuses a leading "-", so a bare -5 is read as a value here.
    if (auto number = negative_number(pos)) {
      return Parsed<SimpleTerm>{SimpleTerm{std::move(number->value), Delimiter::kNone}, number->end};
    }
    if (auto quoted = quoted_text(pos, '\'')) {
      return Parsed<SimpleTerm>{SimpleTerm{std::move(quoted->value), Delimiter::kSingleQuotes}, quoted->end};
    }
    if (auto quoted = quoted_text(pos, '"')) {
      return Parsed<SimpleTerm>{SimpleTerm{std::move(quoted->value), Delimiter::kDoubleQuotes}, quoted->end};
    }
    if (auto w = word(pos)) return Parsed<SimpleTerm>{SimpleTerm{std::move(w->value), Delimiter::kNone}, w->end};
    return std::nullopt;
  }

  // A backslash gives way to whatever character follows it, unlike in interpret_escape(): "a\"b\d"
  // reads as a"bd. Without a closing quote nothing is returned.
  std::optional<Parsed<std::string>> quoted_text(size_t pos, char delimiter) {
    if (!at(pos, delimiter)) return std::nullopt;
    std::string text;
    size_t p = pos + 1;
    uint32_t c = 0;
    while (p < text_.size()) {
      if (text_[p] == '\\' && p + 1 < text_.size()) {
        const size_t len = char_at(p + 1, &c);
        text.append(text_.substr(p + 1, len));
        p += 1 + len;
      } else if (text_[p] != delimiter) {
        const size_t len = char_at(p, &c);
        text.append(text_.substr(p, len));
        p += len;
      } else {
        break;
      }
    }
    if (!at(p, delimiter)) return std::nullopt;
    return Parsed<std::string>{std::move(text), p + 1};
  }

  std::optional<Parsed<std::string>> word(size_t pos) {
    size_t p = pos;
    bool has_escape = false;
    uint32_t c = 0;
    // One piece: a backslash and any character, or a word character (not
    // "-" for the first piece).
    auto piece = [&](bool first) -> size_t {
      if (at(p, '\\')) {
        const size_t len = char_at(p + 1, &c);
        if (len == 0) return 0;
        has_escape = true;
        return 1 + len;
      }
      const size_t len = char_at(p, &c);
      if (len == 0 || !is_word_char(c) || (first && c == '-')) return 0;
      return len;
    };
    size_t len = piece(true);
    if (len == 0) return std::nullopt;
    p += len;
    while ((len = piece(false)) != 0) p += len;
    const std::string_view raw = text_.substr(pos, p - pos);
    // The whole word is compared, so ANDROID passes, while a bare AND is no term and has to be
    // quoted to be searched for.
    if (raw == "AND" || raw == "OR" || raw == "NOT" || raw == "IN") return std::nullopt;
    return Parsed<std::string>{has_escape ? interpret_escape(raw) : std::string(raw), p};
  }

  std::optional<Parsed<std::string>> negative_number(size_t pos) {
    if (!at(pos, '-')) return std::nullopt;
    auto number = positive_number(pos + 1);
    if (!number) return std::nullopt;
    return Parsed<std::string>{"-" + number->value, number->end};
  }

  // Digits, optionally "." and digits; no sign, no exponent.
  std::optional<Parsed<std::string>> positive_number(size_t pos) const {
    size_t p = pos;
    while (p < text_.size() && is_digit(text_[p])) ++p;
    if (p == pos) return std::nullopt;
    // A dot counts only with a digit after it: "1." reads as 1 and leaves the dot.
    if (at(p, '.') && p + 1 < text_.size() && is_digit(text_[p + 1])) {
      p += 1;
      while (p < text_.size() && is_digit(text_[p])) ++p;
    }
    return Parsed<std::string>{std::string(text_.substr(pos, p - pos)), p};
  }

  // A negative number, or a word of anything but white space and the
  // bound-breaking characters (a "`" only after the first character).
  std::optional<Parsed<std::string>> range_bound(size_t pos) {
    if (auto number = negative_number(pos)) return number;
    size_t p = pos;
    uint32_t c = 0;
    while (const size_t len = char_at(p, &c)) {
      if (is_unicode_space(c) || is_bound_breaking(c) || (p == pos && c == '`')) break;
      p += len;
    }
    if (p == pos) return std::nullopt;
    return Parsed<std::string>{std::string(text_.substr(pos, p - pos)), p};
  }

  std::string_view text_;
  std::optional<GrammarError> fatal_;
};

// Points at an entry instead of copying it and carries its hash, so the set does not have to walk
// the tree again to hash it.
struct EntryRef {
  const UserInputAst::Entry* entry;
  uint64_t hash;
};
struct EntryRefHash {
  size_t operator()(const EntryRef& r) const { return static_cast<size_t>(r.hash); }
};
// Equal hashes alone do not make a duplicate; sign and tree must match as well.
struct EntryRefEq {
  bool operator()(const EntryRef& a, const EntryRef& b) const {
    return a.entry->first == b.entry->first && a.entry->second == b.entry->second;
  }
};

}  // namespace

Result<ParsedQuery, GrammarError> parse_query(std::string_view text) {
  if (!is_valid_utf8(text)) return GrammarError::kSyntax;
  Parser parser(text);
  auto parsed = parser.query(0, 0);
  // When no form matched and none set fatal_, the error is kSyntax.
  if (!parsed) return parser.fatal().value_or(GrammarError::kSyntax);
  return ParsedQuery{std::move(parsed->value), text.substr(parsed->end)};
}

// Works from the inside out, so entries that become equal once their own duplicates are gone are
// caught: the clause ((a a) (a)) ends as (a). Only clauses are entered; a boost is returned
// unchanged, even with a clause inside it.
UserInputAst dedup_clauses(UserInputAst ast) {
  auto* clause = ast.get_if<UserInputAst::Clause>();
  if (clause == nullptr) return ast;
  auto& entries = clause->entries;
  for (auto& entry : entries) entry.second = dedup_clauses(std::move(entry.second));

  std::vector<bool> keep(entries.size(), false);
  {
    // seen holds pointers into entries and compares through them, so nothing may be moved out
    // until this block has closed.
    std::unordered_set<EntryRef, EntryRefHash, EntryRefEq> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
      // 0 stands for no sign; the enum values are shifted by one to keep clear of it. The sign
      // takes part in the hash and the comparison, so "+a" and "-a" are both kept.
      const uint64_t occur_code = entries[i].first ? static_cast<uint64_t>(*entries[i].first) + 1 : 0;
      const uint64_t hash = entries[i].second.hash() ^ (occur_code * 0x9E3779B97F4A7C15ULL);
      keep[i] = seen.insert(EntryRef{&entries[i], hash}).second;
    }
  }
  std::vector<UserInputAst::Entry> kept;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!keep[i]) continue;
    UserInputAst::Entry& entry = entries[i];
    // An unsigned clause of one entry is that entry. Runs after the
    // filtering, so a duplicate it makes stays.
    if (!entry.first) {
      if (auto* inner = entry.second.get_if<UserInputAst::Clause>(); inner && inner->entries.size() == 1) {
        // The inner entry brings its own occur along: the clause (a (-b)) becomes (a -b).
        UserInputAst::Entry only = std::move(inner->entries[0]);
        kept.push_back(std::move(only));
        continue;
      }
    }
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
  return ast;
}

std::string SyntaxError::payload() const {
  if (reason_ == GrammarError::kTooDeep) {
    return "groups nested more than " + std::to_string(kMaxNestingDepth) + " levels deep: " + query_;
  }
  return query_;
}

std::string SyntaxError::to_string() const { return "Syntax Error: " + payload(); }

Result<UserInputAst, SyntaxError> parse_user_input(std::string_view query) {
  // Checked here too, since decode_utf8() below runs before parse_query() makes its own check.
  // Errors carry the query as given, leading white space included.
  if (!is_valid_utf8(query)) return SyntaxError(std::string(query), GrammarError::kSyntax);
  size_t start = 0;
  uint32_t c = 0;
  while (start < query.size()) {
    const size_t len = decode_utf8(query, start, &c);
    if (!is_separator(c)) break;
    start += len;
  }
  // A blank query is an empty clause, not an error; parse_query() would refuse it.
  if (start == query.size()) return UserInputAst::empty_clause();
  auto parsed = parse_query(query.substr(start));
  if (!parsed.ok()) return SyntaxError(std::string(query), parsed.error());
  // Text left over means that the query could not be read to its end: in "a )" the parser stops
  // before ")".
  if (!parsed->rest.empty()) return SyntaxError(std::string(query), GrammarError::kSyntax);
  return std::move(parsed).value().ast;
}

}  // namespace quillon::query_grammar
