#include "engine/levenshtein/levenshtein_automaton.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/common/panic.h"
#include "engine/common/utf8.h"

namespace quillon {
namespace {

constexpr uint8_t kNoBest = 0xFF;

// One way through the text: `pos` characters of the text consumed with
// `err` edits spent.
struct Entry {
  uint32_t pos;
  uint8_t err;
};

// A deterministic state over characters: the cheapest ways through the text
// (`e`), the ways waiting for the second character of an exchanged pair
// (`t`: the pair starts at `pos`, its edit already counted) and, for a prefix
// automaton, the least distance of a prefix read so far.
struct Config {
  std::vector<Entry> e;
  std::vector<Entry> t;
  uint8_t best = kNoBest;

  bool empty() const { return e.empty() && t.empty(); }
};

// Keeps the least error per position, sorted by position.
void add_min(std::vector<Entry>& entries, uint32_t pos, uint8_t err) {
  for (Entry& entry : entries) {
    if (entry.pos == pos) {
      entry.err = std::min(entry.err, err);
      return;
    }
  }
  entries.push_back({pos, err});
}

void sort_by_pos(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pos < b.pos; });
}

void append_u32(std::string& key, uint32_t v) {
  for (int k = 0; k < 4; ++k) key.push_back(static_cast<char>(v >> (8 * k)));
}

size_t utf8_length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // ASCII, a continuation byte or a byte that never starts a character
}

// The bytes that may follow `prefix` inside one well-formed character (no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::pair<uint8_t, uint8_t> next_byte_range(const std::string& prefix) {
  if (prefix.size() == 1) {
    switch (static_cast<uint8_t>(prefix[0])) {
      case 0xE0: return {0xA0, 0xBF};
      case 0xED: return {0x80, 0x9F};
      case 0xF0: return {0x90, 0xBF};
      case 0xF4: return {0x80, 0x8F};
      default: break;
    }
  }
  return {0x80, 0xBF};
}

class Construction {
 public:
  Construction(std::vector<uint32_t> text, uint8_t max_distance, bool transpositions, bool prefix)
      : text_(std::move(text)),
        n_(static_cast<uint32_t>(text_.size())),
        d_(max_distance),
        transpositions_(transpositions),
        prefix_(prefix) {
    alphabet_ = text_;
    std::sort(alphabet_.begin(), alphabet_.end());
    alphabet_.erase(std::unique(alphabet_.begin(), alphabet_.end()), alphabet_.end());
    for (const uint32_t c : text_) {
      class_of_pos_.push_back(static_cast<uint32_t>(
          std::lower_bound(alphabet_.begin(), alphabet_.end(), c) - alphabet_.begin()));
    }
    other_class_ = static_cast<uint32_t>(alphabet_.size());
  }

  // Fills the rows, distances and initial state.
  void run(std::vector<uint32_t>& rows, std::vector<LevenshteinDistance>& distances, uint32_t& initial) {
    nodes_.push_back(Node{});  // the dead state, 0
    Config start;
    start.e.push_back({0, 0});
    initial = intern_char(normalize(close(std::move(start.e)), {}, kNoBest));
    for (uint32_t id = 0; id < nodes_.size(); ++id) {
      rows_.resize((size_t{id} + 1) * 256);
      distances_.resize(size_t{id} + 1);
      switch (nodes_[id].kind) {
        case Kind::kDead:
          std::fill_n(rows_.begin() + size_t{id} * 256, 256, 0u);
          distances_[id] = not_within();
          break;
        case Kind::kChar:
          process_char(id);
          break;
        case Kind::kPartial:
          process_partial(id);
          break;
        case Kind::kTail:
          process_tail(id);
          break;
      }
    }
    rows = std::move(rows_);
    distances = std::move(distances_);
  }

 private:
  enum class Kind : uint8_t { kDead, kChar, kPartial, kTail };

  struct Node {
    Kind kind = Kind::kDead;
    // kChar
    Config config;
    uint32_t other_next = 0;
    // Characters of the text whose successor differs from other_next.
    std::vector<std::pair<uint32_t, uint32_t>> specific;  // (code point, successor)
    std::vector<std::string> specific_utf8;
    // kPartial: the character state and the bytes read of a character.
    uint32_t source = 0;
    std::string partial;
    // kTail: `need` more continuation bytes, the first in [lo, hi], lead
    // to `target`; any other byte to `reject`.
    uint32_t target = 0;
    uint8_t need = 0;
    uint8_t lo = 0;
    uint8_t hi = 0;
    uint32_t reject = 0;
  };

  LevenshteinDistance not_within() const { return {LevenshteinDistance::Kind::kAtLeast, static_cast<uint8_t>(d_ + 1)}; }

  // Adds the deletions of text characters: from (i, e) also (i+k, e+k).
  std::vector<Entry> close(std::vector<Entry> entries) const {
    std::vector<Entry> closed;
    for (const Entry& entry : entries) {
      for (uint32_t k = 0; entry.err + k <= d_ && entry.pos + k <= n_; ++k) {
        add_min(closed, entry.pos + k, static_cast<uint8_t>(entry.err + k));
      }
    }
    return closed;
  }

  // The least distance of the characters read so far (the rest of the text
  // deleted), or kNoBest when above the maximum.
  uint8_t whole_distance(const std::vector<Entry>& e) const {
    uint32_t least = kNoBest;
    for (const Entry& entry : e) least = std::min<uint32_t>(least, entry.err + (n_ - entry.pos));
    return least <= d_ ? static_cast<uint8_t>(least) : kNoBest;
  }

  // `e` must be closed. Drops every way another one covers: (j, f) when
  // some (i, e) has e + |i - j| <= f. In a prefix automaton, records the
  // distance reached and drops the ways that cannot beat it.
  Config normalize(std::vector<Entry> e, std::vector<Entry> t, uint8_t best) const {
    Config out;
    if (prefix_) {
      const uint8_t now = whole_distance(e);
      if (now != kNoBest && (best == kNoBest || now < best)) best = now;
    }
    for (const Entry& candidate : e) {
      bool covered = false;
      for (const Entry& other : e) {
        if (other.pos == candidate.pos) continue;
        const uint32_t gap = other.pos > candidate.pos ? other.pos - candidate.pos : candidate.pos - other.pos;
        if (other.err + gap <= candidate.err) {
          covered = true;
          break;
        }
      }
      if (!covered && (best == kNoBest || candidate.err < best)) out.e.push_back(candidate);
    }
    for (const Entry& pending : t) {
      if (best == kNoBest || pending.err < best) out.t.push_back(pending);
    }
    sort_by_pos(out.e);
    sort_by_pos(out.t);
    out.best = best;
    return out;
  }

  bool matches(uint32_t pos, uint32_t cls) const { return pos < n_ && class_of_pos_[pos] == cls; }

  // The state after one character of class `cls`.
  Config step(const Config& config, uint32_t cls) const {
    std::vector<Entry> e;
    std::vector<Entry> t;
    for (const Entry& entry : close(config.e)) {
      const uint32_t i = entry.pos;
      if (matches(i, cls)) add_min(e, i + 1, entry.err);
      if (entry.err < d_) {
        const uint8_t err = static_cast<uint8_t>(entry.err + 1);
        add_min(e, i, err);                                           // an inserted character
        if (i < n_) add_min(e, i + 1, err);                           // a substituted one
        if (transpositions_ && matches(i + 1, cls)) add_min(t, i, err);  // the first of an exchanged pair
      }
    }
    for (const Entry& pending : config.t) {
      if (matches(pending.pos, cls)) add_min(e, pending.pos + 2, pending.err);
    }
    return normalize(close(std::move(e)), std::move(t), config.best);
  }

  // The classes of the text characters a step from `config` can look at.
  std::vector<uint32_t> relevant_classes(const Config& config) const {
    std::vector<uint32_t> classes;
    auto add = [&](uint32_t pos) {
      if (pos < n_) classes.push_back(class_of_pos_[pos]);
    };
    for (const Entry& entry : config.e) {
      for (uint32_t p = entry.pos; p <= entry.pos + (d_ - entry.err) + 1u; ++p) add(p);
    }
    for (const Entry& pending : config.t) add(pending.pos);
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    return classes;
  }

  // The id of the node with `key`, made by `make` when new.
  template <class Make>
  uint32_t intern(std::string&& key, Make make) {
    if (const auto it = ids_.find(key); it != ids_.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(make());
    ids_.emplace(std::move(key), id);
    return id;
  }

  uint32_t intern_char(Config config) {
    if (config.empty() && config.best == kNoBest) return LevenshteinDfa::kDeadState;
    std::string key;
    key.reserve(10 + 5 * (config.e.size() + config.t.size()));
    key.push_back('C');
    append_u32(key, static_cast<uint32_t>(config.e.size()));
    for (const Entry& entry : config.e) {
      append_u32(key, entry.pos);
      key.push_back(static_cast<char>(entry.err));
    }
    append_u32(key, static_cast<uint32_t>(config.t.size()));
    for (const Entry& entry : config.t) {
      append_u32(key, entry.pos);
      key.push_back(static_cast<char>(entry.err));
    }
    key.push_back(static_cast<char>(config.best));
    return intern(std::move(key), [&] {
      Node node;
      node.kind = Kind::kChar;
      node.config = std::move(config);
      return node;
    });
  }

  uint32_t intern_partial(uint32_t source, const std::string& partial) {
    std::string key = "P";
    append_u32(key, source);
    key += partial;
    return intern(std::move(key), [&] {
      Node node;
      node.kind = Kind::kPartial;
      node.source = source;
      node.partial = partial;
      return node;
    });
  }

  uint32_t intern_tail(uint32_t target, uint8_t need, uint8_t lo, uint8_t hi, uint32_t reject) {
    if (target == LevenshteinDfa::kDeadState && reject == LevenshteinDfa::kDeadState) {
      return LevenshteinDfa::kDeadState;
    }
    std::string key = "T";
    append_u32(key, target);
    key.push_back(static_cast<char>(need));
    key.push_back(static_cast<char>(lo));
    key.push_back(static_cast<char>(hi));
    append_u32(key, reject);
    return intern(std::move(key), [&] {
      Node node;
      node.kind = Kind::kTail;
      node.target = target;
      node.need = need;
      node.lo = lo;
      node.hi = hi;
      node.reject = reject;
      return node;
    });
  }

  // Where bytes that are not UTF-8 lead: a prefix automaton that has already
  // matched accepts whatever follows; otherwise nothing.
  uint32_t reject_of(uint8_t best) {
    if (!prefix_ || best == kNoBest) return LevenshteinDfa::kDeadState;
    return intern_char(Config{{}, {}, best});
  }

  LevenshteinDistance distance_of_reject(uint32_t reject) const {
    if (reject == LevenshteinDfa::kDeadState) return not_within();
    return {LevenshteinDistance::Kind::kExact, nodes_[reject].config.best};
  }

  uint32_t next_for_char(uint32_t state, uint32_t c) const {
    for (const auto& [code, next] : nodes_[state].specific) {
      if (code == c) return next;
    }
    return nodes_[state].other_next;
  }

  // The node after the bytes `partial` of one character from `state`.
  uint32_t after_bytes(uint32_t state, const std::string& partial) {
    const size_t length = utf8_length(static_cast<uint8_t>(partial[0]));
    if (partial.size() == length) {
      uint32_t c = 0;
      decode_utf8(partial, 0, &c);
      return next_for_char(state, c);
    }
    for (const std::string& encoded : nodes_[state].specific_utf8) {
      if (encoded.starts_with(partial)) return intern_partial(state, partial);
    }
    // No character of the text begins so: the rest of the character only
    // has to be well formed.
    const auto [lo, hi] = next_byte_range(partial);
    return intern_tail(nodes_[state].other_next, static_cast<uint8_t>(length - partial.size()), lo, hi,
                       reject_of(nodes_[state].config.best));
  }

  uint32_t* row(uint32_t id) { return rows_.data() + size_t{id} * 256; }

  void process_char(uint32_t id) {
    const Config config = nodes_[id].config;
    if (config.empty()) {
      // A prefix automaton that has matched: everything goes.
      std::fill_n(row(id), 256, id);
      distances_[id] = {LevenshteinDistance::Kind::kExact, config.best};
      return;
    }
    const uint32_t other_next = intern_char(step(config, other_class_));
    std::vector<std::pair<uint32_t, uint32_t>> specific;
    std::vector<std::string> specific_utf8;
    for (const uint32_t cls : relevant_classes(config)) {
      const uint32_t next = intern_char(step(config, cls));
      if (next == other_next) continue;
      specific.emplace_back(alphabet_[cls], next);
      std::string encoded;
      append_utf8(encoded, alphabet_[cls]);
      specific_utf8.push_back(std::move(encoded));
    }
    nodes_[id].other_next = other_next;
    nodes_[id].specific = std::move(specific);
    nodes_[id].specific_utf8 = std::move(specific_utf8);

    const uint32_t reject = reject_of(config.best);
    // Lead bytes that begin no character of the text share their tail with
    // every other lead byte of the same length and range.
    bool lead_of_text[256] = {};
    for (const std::string& encoded : nodes_[id].specific_utf8) lead_of_text[static_cast<uint8_t>(encoded[0])] = true;
    struct SharedTail {
      size_t length;
      std::pair<uint8_t, uint8_t> range;
      uint32_t node;
    };
    std::vector<SharedTail> shared_tails;
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t next;
      const auto lead = static_cast<uint8_t>(b);
      if (b < 0x80) {
        next = next_for_char(id, b);
      } else if (const size_t length = utf8_length(lead); length == 0) {
        next = reject;
      } else if (lead_of_text[lead]) {
        next = after_bytes(id, std::string(1, static_cast<char>(lead)));
      } else {
        const std::string one(1, static_cast<char>(lead));
        const auto range = next_byte_range(one);
        const auto same = std::find_if(shared_tails.begin(), shared_tails.end(), [&](const SharedTail& t) {
          return t.length == length && t.range == range;
        });
        if (same != shared_tails.end()) {
          next = same->node;
        } else {
          next = after_bytes(id, one);
          shared_tails.push_back({length, range, next});
        }
      }
      row(id)[b] = next;
    }
    if (prefix_) {
      distances_[id] = config.best == kNoBest ? not_within()
                                              : LevenshteinDistance{LevenshteinDistance::Kind::kExact, config.best};
    } else {
      const uint8_t now = whole_distance(config.e);
      distances_[id] = now == kNoBest ? not_within() : LevenshteinDistance{LevenshteinDistance::Kind::kExact, now};
    }
  }

  void process_partial(uint32_t id) {
    const uint32_t source = nodes_[id].source;
    const std::string partial = nodes_[id].partial;
    const uint32_t reject = reject_of(nodes_[source].config.best);
    const auto [lo, hi] = next_byte_range(partial);
    for (uint32_t b = 0; b < 256; ++b) {
      row(id)[b] = b >= lo && b <= hi ? after_bytes(source, partial + static_cast<char>(b)) : reject;
    }
    distances_[id] = distance_of_reject(reject);
  }

  void process_tail(uint32_t id) {
    const Node node = nodes_[id];
    const uint32_t next = node.need == 1 ? node.target
                                         : intern_tail(node.target, static_cast<uint8_t>(node.need - 1), 0x80, 0xBF,
                                                       node.reject);
    for (uint32_t b = 0; b < 256; ++b) row(id)[b] = b >= node.lo && b <= node.hi ? next : node.reject;
    distances_[id] = distance_of_reject(node.reject);
  }

  const std::vector<uint32_t> text_;
  const uint32_t n_;
  const uint8_t d_;
  const bool transpositions_;
  const bool prefix_;
  std::vector<uint32_t> alphabet_;      // the text's distinct characters, sorted
  std::vector<uint32_t> class_of_pos_;  // index in alphabet_ of each text character
  uint32_t other_class_ = 0;            // every character not in the text

  std::vector<Node> nodes_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<uint32_t> rows_;
  std::vector<LevenshteinDistance> distances_;
};

}  // namespace

LevenshteinDfa::State LevenshteinDfa::eval(std::string_view bytes) const {
  State state = initial_;
  for (const char b : bytes) state = transition(state, static_cast<uint8_t>(b));
  return state;
}

LevenshteinAutomatonBuilder::LevenshteinAutomatonBuilder(uint8_t max_distance, bool transposition_cost_one)
    : max_distance_(max_distance), transposition_cost_one_(transposition_cost_one) {
  if (max_distance > kMaxDistance) panic("Levenshtein automata support distances 0 to 2");
}

LevenshteinDfa LevenshteinAutomatonBuilder::build(std::string_view text, bool prefix) const {
  std::vector<uint32_t> chars;
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t len = decode_utf8(text, i, &c);
    if (len == 0) panic("the text of a Levenshtein automaton must be UTF-8");
    chars.push_back(c);
    i += len;
  }
  LevenshteinDfa dfa;
  Construction(std::move(chars), max_distance_, transposition_cost_one_, prefix)
      .run(dfa.transitions_, dfa.distances_, dfa.initial_);
  return dfa;
}

}  // namespace quillon
