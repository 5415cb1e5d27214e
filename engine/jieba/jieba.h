// Chinese word segmenter.
//
// `Jieba` cuts a UTF-8 text into words. The text is first split into blocks of
// segmentable characters (CJK ideographs, ASCII letters and digits, and the
// ASCII characters # % & + - . _); every other character is a word of its own,
// except that CR LF stays one word. Inside a block the dictionary decides:
// among all ways to cover the block with dictionary words, the route with the
// largest sum of log word probabilities wins (a character where no dictionary
// word starts counts as a word of frequency 1). What happens to the characters
// that the route leaves on their own depends on the HMM flag:
//   - without it, runs of ASCII letters and digits are joined into one word
//     ("report2024"), every other lone character stays a word;
//   - with it, a run of two or more lone characters that is not itself a
//     dictionary word is regrouped by a hidden Markov model over the states
//     Begin/Middle/End/Single (Viterbi), which finds names and other words the
//     dictionary lacks; ASCII letters and digits inside such a run still form
//     one word each.
// Search mode emits, before each word, its dictionary sub-words of exactly 2
// characters, left to right, then those of exactly 3 characters, so that a
// query for a part of a long word finds it.
//
// The dictionary (349,045 words with frequencies) and the HMM tables are
// compiled into the program; `default_instance()` builds the segmenter from
// them on first use. Afterwards it is immutable and shared by all threads.
//
// Blocks longer than kMaxBlockChars characters are cut as several blocks of
// at most that many characters, so the scratch memory of a cut and the words
// of one block stay bounded whatever the text; no real word is that long,
// only blobs (encoded data, a file of one repeated letter) are.
//
// A long text is best cut a stretch at a time through a `Jieba::Cursor`,
// which never holds more than the words of a few blocks; `cut` gives every
// word of the text at once, the same words in the same order.
//
// Input should be valid UTF-8. A byte that does not start a well-formed
// sequence counts as one character of its own, outside every block, so damaged
// text still yields words that cover it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quillon {

// One word of a cut. `word` views the cut text; positions are counted both in
// characters (Unicode scalar values) and in bytes from the start of the text.
struct JiebaToken {
  std::string_view word;
  std::size_t start = 0;  // characters
  std::size_t end = 0;    // characters, exclusive
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;  // exclusive; byte_end - byte_start == word.size()

  friend bool operator==(const JiebaToken&, const JiebaToken&) = default;
};

enum class CutMode {
  // Words cover the text in order, each character in exactly one word.
  kDefault,
  // Each word of the default mode preceded by its dictionary sub-words.
  kSearch,
};

class Jieba {
  class Cutter;

 public:
  // The longest block cut as one; see above.
  static constexpr std::size_t kMaxBlockChars = 4096;

  // The words of one text, a stretch of whole blocks at a time. Borrows the
  // segmenter and the text, which must outlive it. One thread at a time.
  class Cursor {
   public:
    Cursor(const Jieba& jieba, std::string_view text, CutMode mode, bool hmm);
    ~Cursor();
    Cursor(Cursor&&) noexcept;
    Cursor& operator=(Cursor&&) noexcept;

    // Replaces the contents of `out` with the words of the next whole blocks
    // (and the characters between them), taken until `out` holds at least
    // `min_words` words or the text ends; false, with `out` empty, once the
    // text is used up. At most min_words - 1 + 3 * kMaxBlockChars words.
    bool next_words(std::vector<JiebaToken>& out, std::size_t min_words);

   private:
    std::unique_ptr<Cutter> cutter_;
  };

  // The process-wide segmenter over the built-in dictionary, built by the
  // first caller (concurrent first callers wait for it) and never released.
  static const Jieba& default_instance();

  Jieba(const Jieba&) = delete;
  Jieba& operator=(const Jieba&) = delete;

  // Replaces the contents of `out` with the words of `text`.
  void cut(std::string_view text, CutMode mode, bool hmm, std::vector<JiebaToken>& out) const;
  std::vector<JiebaToken> cut(std::string_view text, CutMode mode, bool hmm) const;

  // Whether `word` is a word of the dictionary.
  bool contains(std::string_view word) const;
  std::size_t word_count() const { return word_count_; }

 private:
  Jieba();

  static constexpr uint32_t kNoNode = 0xFFFFFFFFu;
  static constexpr int kStates = 4;  // B, E, M, S

  // The child of `node` for code point `cp`, or kNoNode.
  uint32_t child(uint32_t node, uint32_t cp) const;
  // The node reached from the root by `cps`, or kNoNode.
  uint32_t find(const uint32_t* cps, std::size_t n) const;
  bool is_word(uint32_t node) const { return node != kNoNode && log_prob_[node] <= 0.0; }
  const double* emission(uint32_t cp) const;

  // The trie, nodes in breadth-first order: the children of node v are the
  // nodes links_[v].first_child to links_[v + 1].first_child - 1, sorted by
  // code point. A node with many children also has its own open-addressing
  // table of them, at links_[v].table in children_ (a power of two in size,
  // at least twice their number): one probe instead of a binary search, and
  // the table of a frequent character stays in cache.
  struct Links {
    uint32_t first_child;
    uint32_t table;
  };
  struct Child {
    uint32_t cp;  // 0 in empty slots
    uint32_t node;
  };
  std::vector<Links> links_;
  std::vector<uint32_t> code_point_;
  std::vector<Child> children_;
  // log(freq / total) of the word ending at the node; positive where none ends.
  std::vector<double> log_prob_;
  // Children of the root indexed by code point (kNoNode where none).
  std::vector<uint32_t> root_child_;
  std::size_t word_count_ = 0;
  // log(1 / total): the weight of a character that starts no dictionary word.
  double unknown_log_prob_ = 0.0;

  double start_[kStates] = {};
  double trans_[kStates][kStates] = {};  // [from][to]
  // Emission log-probabilities of the code points emit_first_ onwards, four
  // per code point; characters outside get kMinLogProb for every state.
  uint32_t emit_first_ = 0;
  std::vector<double> emit_;
};

}  // namespace quillon
