#include "engine/jieba/jieba.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/common/panic.h"

namespace quillon {

namespace jieba_data {
// Generated at build time from python3-jieba (gen_jieba_data.py, which also
// describes the layout): a zlib stream of the trie and the HMM tables.
extern const unsigned char kData[];
extern const std::size_t kSize;
}  // namespace jieba_data

namespace {

constexpr std::string_view kDamaged = "the built-in segmenter dictionary is damaged";

// The HMM tables write impossible events as this value rather than -inf, so
// sums of several of them stay comparable.
constexpr double kMinLogProb = -3.14e100;
// Marks trie nodes at which no word ends; real log-probabilities are <= 0.
constexpr double kNoWord = 1.0;

enum State : uint8_t { kB = 0, kE = 1, kM = 2, kS = 3 };

constexpr uint32_t kReplacement = 0xFFFD;

// Nodes with more children than this find them through their own hash table.
constexpr uint32_t kMaxScannedChildren = 8;

// Slots of the child table of a node with `count` children.
inline uint32_t table_size(uint32_t count) { return std::bit_ceil(2 * count); }

// The first slot to probe for `cp` in a table of `size` slots.
inline uint32_t table_slot(uint32_t cp, uint32_t size) {
  return (cp * 0x9E3779B1u) >> (33 - std::bit_width(size));
}

// ASCII characters that belong to blocks: letters, digits and # % & + - . _
constexpr auto kAsciiBlock = [] {
  std::array<bool, 128> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("#%&+-._")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_ascii_alnum(uint32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

bool is_block_ideograph(uint32_t cp) {
  if (cp < 0x3400) return false;
  if (cp <= 0x4DBF) return true;
  if (cp < 0x4E00) return false;
  if (cp <= 0x9FFF) return true;
  if (cp >= 0xF900 && cp <= 0xFAFF) return true;
  if (cp < 0x20000) return false;
  if (cp <= 0x2A6DF) return true;
  // U+2A700 to U+2EBEF: four adjacent ranges with no gap between them.
  if (cp >= 0x2A700 && cp <= 0x2EBEF) return true;
  return cp >= 0x2F800 && cp <= 0x2FA1F;
}

// Decodes the character at s[pos] (pos < n). Malformed sequences (bad lead or
// continuation bytes, overlong forms, surrogates, values past U+10FFFF) are
// one byte long and decode to U+FFFD.
inline uint32_t decode(const unsigned char* s, std::size_t n, std::size_t pos, std::size_t& len) {
  const unsigned char c = s[pos];
  len = 1;
  if (c < 0x80) return c;
  std::size_t need;
  uint32_t cp;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (n - pos <= need) return kReplacement;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char d = s[pos + k];
    if ((d & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = need + 1;
  return cp;
}

std::vector<unsigned char> inflate_data() {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) panic(kDamaged);
  z.next_in = const_cast<unsigned char*>(jieba_data::kData);
  z.avail_in = static_cast<uInt>(jieba_data::kSize);
  std::vector<unsigned char> out(jieba_data::kSize * 4);
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) panic(kDamaged);
  return out;
}

// Bounds-checked reads of the inflated tables.
class Reader {
 public:
  explicit Reader(const std::vector<unsigned char>& data)
      : p_(data.data()), end_(p_ + data.size()) {}

  const unsigned char* take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) panic(kDamaged);
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }
  uint64_t fixed(int bytes) {
    const unsigned char* at = take(bytes);
    uint64_t v = 0;
    for (int i = bytes; i-- > 0;) v = (v << 8) | at[i];
    return v;
  }
  uint32_t u32() { return static_cast<uint32_t>(fixed(4)); }
  double f64() { return std::bit_cast<double>(fixed(8)); }
  uint32_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      const unsigned char b = *take(1);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        if (v > std::numeric_limits<uint32_t>::max()) panic(kDamaged);
        return static_cast<uint32_t>(v);
      }
    }
    panic(kDamaged);
  }
  bool at_end() const { return p_ == end_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

Jieba::Jieba() {
  const std::vector<unsigned char> data = inflate_data();
  Reader in(data);
  if (std::memcmp(in.take(4), "QJB1", 4) != 0) panic(kDamaged);
  const uint32_t nodes = in.u32();
  word_count_ = in.u32();
  const uint64_t total = in.fixed(8);
  if (nodes == 0 || nodes == kNoNode || total == 0) panic(kDamaged);

  // Children counts give each node's first child: the root's children start
  // at node 1 and every node is some node's child, so they must add up.
  links_.resize(static_cast<std::size_t>(nodes) + 1);
  uint64_t next = 1;
  for (uint32_t v = 0; v < nodes; ++v) {
    links_[v].first_child = static_cast<uint32_t>(next);
    next += in.varint();
    if (next > nodes) panic(kDamaged);
  }
  if (next != nodes) panic(kDamaged);
  links_[nodes].first_child = nodes;
  for (uint32_t v = 1; v < nodes; ++v) {
    if (links_[v].first_child <= v && links_[v].first_child != links_[v + 1].first_child)
      panic(kDamaged);
  }

  code_point_.assign(nodes, 0);
  for (uint32_t v = 0; v < nodes; ++v) {
    uint32_t cp = 0;
    for (uint32_t c = links_[v].first_child; c < links_[v + 1].first_child; ++c) {
      const uint32_t delta = in.varint();
      if (delta == 0 || delta > 0x10FFFF - cp) panic(kDamaged);
      cp += delta;
      code_point_[c] = cp;
    }
  }

  const double log_total = std::log(static_cast<double>(total));
  unknown_log_prob_ = -log_total;
  log_prob_.assign(nodes, kNoWord);
  std::size_t words = 0;
  for (uint32_t v = 0; v < nodes; ++v) {
    const uint32_t freq = in.varint();
    if (freq == 0) continue;
    if (v == 0) panic(kDamaged);
    log_prob_[v] = std::log(static_cast<double>(freq)) - log_total;
    ++words;
  }
  if (words != word_count_) panic(kDamaged);

  uint32_t max_root_cp = 0;
  for (uint32_t c = links_[0].first_child; c < links_[1].first_child; ++c)
    max_root_cp = code_point_[c];
  root_child_.assign(static_cast<std::size_t>(max_root_cp) + 1, kNoNode);
  for (uint32_t c = links_[0].first_child; c < links_[1].first_child; ++c)
    root_child_[code_point_[c]] = c;

  std::size_t slots = 0;
  for (uint32_t v = 1; v < nodes; ++v) {
    const uint32_t count = links_[v + 1].first_child - links_[v].first_child;
    if (count > kMaxScannedChildren) {
      links_[v].table = static_cast<uint32_t>(slots);
      slots += table_size(count);
      if (slots > std::numeric_limits<uint32_t>::max()) panic(kDamaged);
    }
  }
  children_.assign(slots, Child{0, 0});
  for (uint32_t v = 1; v < nodes; ++v) {
    const uint32_t lo = links_[v].first_child;
    const uint32_t hi = links_[v + 1].first_child;
    if (hi - lo <= kMaxScannedChildren) continue;
    const uint32_t size = table_size(hi - lo);
    Child* table = &children_[links_[v].table];
    for (uint32_t c = lo; c < hi; ++c) {
      uint32_t slot = table_slot(code_point_[c], size);
      while (table[slot].cp != 0) slot = (slot + 1) & (size - 1);
      table[slot] = Child{code_point_[c], c};
    }
  }

  for (double& p : start_) p = in.f64();
  for (auto& row : trans_) {
    for (double& p : row) p = in.f64();
  }
  struct Emission {
    uint32_t cp;
    double p;
  };
  std::vector<Emission> tables[kStates];
  uint32_t lo = std::numeric_limits<uint32_t>::max();
  uint32_t hi = 0;
  for (auto& table : tables) {
    const uint32_t count = in.u32();
    if (count > 0x110000) panic(kDamaged);
    table.reserve(count);
    uint32_t cp = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t delta = in.varint();
      if (delta > 0x10FFFF - cp) panic(kDamaged);
      cp += delta;
      table.push_back({cp, in.f64()});
      lo = std::min(lo, cp);
      hi = std::max(hi, cp);
    }
  }
  if (!in.at_end() || lo > hi) panic(kDamaged);
  emit_first_ = lo;
  emit_.assign((static_cast<std::size_t>(hi - lo) + 1) * kStates, kMinLogProb);
  for (int s = 0; s < kStates; ++s) {
    for (const Emission& e : tables[s]) emit_[(e.cp - lo) * kStates + s] = e.p;
  }
}

const Jieba& Jieba::default_instance() {
  static const Jieba instance;
  return instance;
}

uint32_t Jieba::child(uint32_t node, uint32_t cp) const {
  if (node == 0) return cp < root_child_.size() ? root_child_[cp] : kNoNode;
  const uint32_t lo = links_[node].first_child;
  const uint32_t hi = links_[node + 1].first_child;
  if (hi - lo <= kMaxScannedChildren) {
    const uint32_t* cps = code_point_.data();
    for (uint32_t c = lo; c < hi; ++c) {
      if (cps[c] >= cp) return cps[c] == cp ? c : kNoNode;
    }
    return kNoNode;
  }
  if (cp == 0) return kNoNode;  // the mark of empty slots
  const uint32_t size = table_size(hi - lo);
  const Child* table = &children_[links_[node].table];
  for (uint32_t slot = table_slot(cp, size);; slot = (slot + 1) & (size - 1)) {
    if (table[slot].cp == cp) return table[slot].node;
    if (table[slot].cp == 0) return kNoNode;
  }
}

uint32_t Jieba::find(const uint32_t* cps, std::size_t n) const {
  uint32_t node = 0;
  for (std::size_t i = 0; i < n && node != kNoNode; ++i) node = child(node, cps[i]);
  return node;
}

const double* Jieba::emission(uint32_t cp) const {
  static constexpr double kUnseen[kStates] = {kMinLogProb, kMinLogProb, kMinLogProb, kMinLogProb};
  if (cp < emit_first_) return kUnseen;
  const std::size_t at = static_cast<std::size_t>(cp - emit_first_) * kStates;
  return at < emit_.size() ? &emit_[at] : kUnseen;
}

bool Jieba::contains(std::string_view word) const {
  const auto* s = reinterpret_cast<const unsigned char*>(word.data());
  uint32_t node = 0;
  for (std::size_t pos = 0; pos < word.size() && node != kNoNode;) {
    std::size_t len;
    const uint32_t cp = decode(s, word.size(), pos, len);
    if (cp == kReplacement && len == 1) return false;  // malformed
    node = child(node, cp);
    pos += len;
  }
  return node != 0 && is_word(node);
}

// The state of one cut: the text, how far it has been cut, and scratch
// space for the block being cut, reused from block to block.
class Jieba::Cutter {
 public:
  Cutter(const Jieba& jieba, std::string_view text, CutMode mode, bool hmm)
      : jieba_(jieba),
        text_(text),
        s_(reinterpret_cast<const unsigned char*>(text.data())),
        search_(mode == CutMode::kSearch),
        hmm_(hmm) {}

  // Appends the words of the next blocks and single characters to `out`
  // until it holds `min_words` words or the text ends.
  void fill(std::vector<JiebaToken>& out, std::size_t min_words) {
    out_ = &out;
    const std::size_t n = text_.size();
    while (pos_ < n && out.size() < min_words) {
      const unsigned char c = s_[pos_];
      if (c < 0x80) {
        if (kAsciiBlock[c]) {
          pos_ = cut_block(pos_);
        } else if (c == '\r' && pos_ + 1 < n && s_[pos_ + 1] == '\n') {
          emit(pos_, pos_ + 2, chars_, chars_ + 2);
          pos_ += 2;
          chars_ += 2;
        } else {
          emit(pos_, pos_ + 1, chars_, chars_ + 1);
          ++pos_;
          ++chars_;
        }
        continue;
      }
      std::size_t len;
      const uint32_t cp = decode(s_, n, pos_, len);
      if (is_block_ideograph(cp)) {
        pos_ = cut_block(pos_);
      } else {
        emit(pos_, pos_ + len, chars_, chars_ + 1);
        pos_ += len;
        ++chars_;
      }
    }
  }

 private:
  void emit(std::size_t byte_start, std::size_t byte_end, std::size_t start, std::size_t end) {
    out_->push_back(JiebaToken{text_.substr(byte_start, byte_end - byte_start), start, end,
                               byte_start, byte_end});
  }

  // Cuts the block starting at byte `pos`; returns the byte after it.
  std::size_t cut_block(std::size_t pos) {
    const std::size_t n = text_.size();
    cps_.clear();
    bytes_.clear();
    while (pos < n && cps_.size() < kMaxBlockChars) {
      const unsigned char c = s_[pos];
      if (c < 0x80) {
        if (!kAsciiBlock[c]) break;
        cps_.push_back(c);
        bytes_.push_back(pos);
        ++pos;
        continue;
      }
      std::size_t len;
      const uint32_t cp = decode(s_, n, pos, len);
      if (!is_block_ideograph(cp)) break;
      cps_.push_back(cp);
      bytes_.push_back(pos);
      pos += len;
    }
    bytes_.push_back(pos);
    route();
    if (hmm_) {
      walk_with_hmm();
    } else {
      walk_without_hmm();
    }
    chars_ += cps_.size();
    return pos;
  }

  // The most probable cover of the block by dictionary words, right to left:
  // best_[i] is the best log-probability of cps_[i..n), and end_[i] the end
  // of its first word. Ties go to the longer word.
  void route() {
    const std::size_t n = cps_.size();
    best_.resize(n + 1);
    end_.resize(n);
    best_[n] = 0.0;
    const double* log_prob = jieba_.log_prob_.data();
    for (std::size_t i = n; i-- > 0;) {
      double best = 0.0;
      std::size_t best_end = 0;
      uint32_t node = jieba_.child(0, cps_[i]);
      for (std::size_t j = i + 1; node != kNoNode; ++j) {
        const double p = log_prob[node];
        if (p <= 0.0) {
          const double score = p + best_[j];
          if (best_end == 0 || score >= best) {
            best = score;
            best_end = j;
          }
        }
        if (j == n) break;
        node = jieba_.child(node, cps_[j]);
      }
      if (best_end == 0) {
        best = jieba_.unknown_log_prob_ + best_[i + 1];
        best_end = i + 1;
      }
      best_[i] = best;
      end_[i] = static_cast<uint32_t>(best_end);
    }
  }

  bool lone(std::size_t i) const { return end_[i] == i + 1; }

  void walk_without_hmm() {
    const std::size_t n = cps_.size();
    for (std::size_t i = 0; i < n;) {
      std::size_t j = end_[i];
      if (j == i + 1 && is_ascii_alnum(cps_[i])) {
        while (j < n && lone(j) && is_ascii_alnum(cps_[j])) ++j;
      }
      word(i, j);
      i = j;
    }
  }

  void walk_with_hmm() {
    const std::size_t n = cps_.size();
    std::size_t run = n;  // first of the pending lone characters, n when none
    for (std::size_t i = 0; i < n;) {
      const std::size_t j = end_[i];
      if (j == i + 1) {
        if (run == n) run = i;
      } else {
        if (run != n) regroup(run, i);
        run = n;
        word(i, j);
      }
      i = j;
    }
    if (run != n) regroup(run, n);
  }

  // Lone characters cps_[a..b) of the route.
  void regroup(std::size_t a, std::size_t b) {
    if (b - a == 1 || jieba_.is_word(jieba_.find(&cps_[a], b - a))) {
      for (std::size_t i = a; i < b; ++i) word(i, i + 1);
      return;
    }
    for (std::size_t i = a; i < b;) {
      std::size_t j = i + 1;
      if (is_ascii_alnum(cps_[i])) {
        while (j < b && is_ascii_alnum(cps_[j])) ++j;
        word(i, j);
      } else if (cps_[i] < 0x80) {
        word(i, j);
      } else {
        while (j < b && cps_[j] >= 0x80) ++j;
        viterbi(i, j);
      }
      i = j;
    }
  }

  // Groups the ideographs cps_[a..b) into words by the most probable state
  // sequence; among equal scores the later state in B, E, M, S order wins.
  void viterbi(std::size_t a, std::size_t b) {
    const std::size_t m = b - a;
    if (m == 1) {
      word(a, b);
      return;
    }
    // The states each state may follow, the later one listed second.
    static constexpr uint8_t kPrev[kStates][2] = {{kE, kS}, {kB, kM}, {kB, kM}, {kE, kS}};
    score_.resize(m * kStates);
    from_.resize(m * kStates);
    const double* e0 = jieba_.emission(cps_[a]);
    for (int s = 0; s < kStates; ++s) score_[s] = jieba_.start_[s] + e0[s];
    for (std::size_t t = 1; t < m; ++t) {
      const double* e = jieba_.emission(cps_[a + t]);
      const double* prev = &score_[(t - 1) * kStates];
      for (int s = 0; s < kStates; ++s) {
        const uint8_t p0 = kPrev[s][0];
        const uint8_t p1 = kPrev[s][1];
        const double v0 = prev[p0] + jieba_.trans_[p0][s] + e[s];
        const double v1 = prev[p1] + jieba_.trans_[p1][s] + e[s];
        const bool second = v1 >= v0;
        score_[t * kStates + s] = second ? v1 : v0;
        from_[t * kStates + s] = second ? p1 : p0;
      }
    }
    const double* last = &score_[(m - 1) * kStates];
    uint8_t state = last[kS] >= last[kE] ? kS : kE;
    path_.resize(m);
    for (std::size_t t = m; t-- > 0;) {
      path_[t] = state;
      if (t > 0) state = from_[t * kStates + state];
    }
    std::size_t begin = 0;
    std::size_t next = 0;
    for (std::size_t t = 0; t < m; ++t) {
      if (path_[t] == kB) {
        begin = t;
      } else if (path_[t] == kE) {
        word(a + begin, a + t + 1);
        next = t + 1;
      } else if (path_[t] == kS) {
        word(a + t, a + t + 1);
        next = t + 1;
      }
    }
    if (next < m) word(a + next, b);
  }

  // Emits the word cps_[a..b) of the block, after its sub-words in search mode.
  void word(std::size_t a, std::size_t b) {
    if (search_ && b - a > 2) {
      for (std::size_t i = a; i + 2 <= b; ++i) {
        if (jieba_.is_word(jieba_.find(&cps_[i], 2))) block_token(i, i + 2);
      }
      if (b - a > 3) {
        for (std::size_t i = a; i + 3 <= b; ++i) {
          if (jieba_.is_word(jieba_.find(&cps_[i], 3))) block_token(i, i + 3);
        }
      }
    }
    block_token(a, b);
  }

  void block_token(std::size_t a, std::size_t b) {
    emit(bytes_[a], bytes_[b], chars_ + a, chars_ + b);
  }

  const Jieba& jieba_;
  std::string_view text_;
  const unsigned char* s_;
  bool search_;
  bool hmm_;
  // Where the words go; set by each fill.
  std::vector<JiebaToken>* out_ = nullptr;
  // The byte where cutting goes on, and the characters before it.
  std::size_t pos_ = 0;
  std::size_t chars_ = 0;

  // The current block: its code points and the byte offset of each, plus the
  // offset just after it.
  std::vector<uint32_t> cps_;
  std::vector<std::size_t> bytes_;
  std::vector<double> best_;
  std::vector<uint32_t> end_;
  std::vector<double> score_;
  std::vector<uint8_t> from_;
  std::vector<uint8_t> path_;
};

void Jieba::cut(std::string_view text, CutMode mode, bool hmm, std::vector<JiebaToken>& out) const {
  out.clear();
  Cutter(*this, text, mode, hmm).fill(out, std::numeric_limits<std::size_t>::max());
}

Jieba::Cursor::Cursor(const Jieba& jieba, std::string_view text, CutMode mode, bool hmm)
    : cutter_(std::make_unique<Cutter>(jieba, text, mode, hmm)) {}
Jieba::Cursor::~Cursor() = default;
Jieba::Cursor::Cursor(Cursor&&) noexcept = default;
Jieba::Cursor& Jieba::Cursor::operator=(Cursor&&) noexcept = default;

bool Jieba::Cursor::next_words(std::vector<JiebaToken>& out, std::size_t min_words) {
  out.clear();
  cutter_->fill(out, std::max<std::size_t>(min_words, 1));
  return !out.empty();
}

std::vector<JiebaToken> Jieba::cut(std::string_view text, CutMode mode, bool hmm) const {
  std::vector<JiebaToken> out;
  cut(text, mode, hmm, out);
  return out;
}

}  // namespace quillon
