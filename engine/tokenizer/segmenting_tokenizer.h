// SegmentingTokenizer: Chinese word segmentation as an analyser ("jieba" and
// "jieba_nohmm").
//
// Chinese has no spaces between words, so the text is cut by the word
// segmenter (engine/jieba/jieba.h) and every word it gives becomes a token:
// white space, punctuation and CR LF included, letters in their own case, no
// length limit. In search mode the dictionary sub-words of a word come before
// it, sharing its positions, so a query for a part of a long word finds it.
//
// Positions are character positions, not token ordinals: a token's
// `position` is the character at which its word starts and its
// `position_length` the word's length in characters, so the query side and
// the snippet code, running the same analyser, agree on them. Offsets are
// byte offsets into the analysed text.
//
// The segmenter. A tokenizer without a segmenter of its own (every
// registration) uses the process-wide default one, which its first stream
// builds; making a tokenizer or copying one never builds it, and copies of
// such a tokenizer are two flags. A segmenter of its own is immutable, so
// copies share it.
//
// The text is cut as it is read: the stream holds the words of a few
// segmenter blocks at a time (Jieba::Cursor), never the word list of the
// whole text, so indexing a text of any size takes bounded memory here, and
// so does every filter chain over this tokenizer. The word buffer of a
// finished stream is left to the next stream made on the same thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/jieba/jieba.h"
#include "engine/tokenizer/token_stream.h"

namespace quillon {

// The stream over the segmenter words of one text, cut a stretch at a time.
//
// Unlike the other streams, the current token is set before the first
// `advance`: to the first word of the text (the reset token when there is
// none); the first `advance` then sets that same word again.
class SegmentingTokenStream final : public TokenStream {
 public:
  // Words cut at once: enough that a refill costs little per word, few
  // enough that the buffer stays small.
  static constexpr std::size_t kWordsPerRefill = 1024;
  // The most words the stream ever holds (see Jieba::Cursor::next_words).
  static constexpr std::size_t kMaxBufferedWords = kWordsPerRefill - 1 + 3 * Jieba::kMaxBlockChars;

  // REQUIRES: `jieba` and `text` outlive the stream.
  SegmentingTokenStream(const Jieba& jieba, std::string_view text, CutMode mode, bool hmm);
  ~SegmentingTokenStream() override;

  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

  // The most words the buffer has held at once so far.
  std::size_t peak_buffered_words_for_testing() const { return peak_words_; }

 private:
  // Cuts the next stretch into words_; false at the end of the text.
  bool refill();
  void set_token(const JiebaToken& entry);

  Jieba::Cursor cursor_;
  std::vector<JiebaToken> words_;
  Token token_;
  // Index in words_ of the next word `advance` takes.
  std::size_t next_ = 0;
  std::size_t peak_words_ = 0;
};

class SegmentingTokenizer final : public BoxableTokenizer {
 public:
  // Uses the default segmenter.
  SegmentingTokenizer(bool search_mode, bool hmm) : search_mode_(search_mode), hmm_(hmm) {}
  // Uses `own_segmenter`; the default one when it is null.
  SegmentingTokenizer(std::shared_ptr<const Jieba> own_segmenter, bool search_mode, bool hmm)
      : own_segmenter_(std::move(own_segmenter)), search_mode_(search_mode), hmm_(hmm) {}

  // Cuts the first stretch of the text now; builds the default segmenter if
  // no stream has needed it before.
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  std::shared_ptr<const Jieba> own_segmenter_;
  // Search mode: sub-words before each word.
  bool search_mode_;
  // The hidden-Markov-model step groups characters the dictionary leaves
  // alone (names, new words).
  bool hmm_;
};

}  // namespace quillon
