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
// The whole token list of a text is cut when the stream is made; the stream
// then only copies one entry at a time into its current token, whose text
// storage it reuses. A stream that ends leaves its list's storage to the next
// stream made on the same thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/jieba/jieba.h"
#include "engine/tokenizer/token_stream.h"

namespace quillon {

// The stream over a list of segmenter words of one text.
//
// Unlike the other streams, the current token is set before the first
// `advance`: to the first word of the list (the reset token when the list is
// empty); the first `advance` then sets that same word again.
class VecTokenStream final : public TokenStream {
 public:
  // REQUIRES: every word of `tokens` views a part of `text`, which must
  // outlive the stream.
  VecTokenStream(std::vector<JiebaToken> tokens, std::string_view text);
  ~VecTokenStream() override;

  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  void set_token(const JiebaToken& entry);

  std::vector<JiebaToken> tokens_;
  Token token_;
  // The analysed text, to turn word views into byte offsets.
  const char* text_start_;
  std::size_t text_length_;
  // Index of the next entry `advance` takes.
  std::size_t next_ = 0;
};

class SegmentingTokenizer final : public BoxableTokenizer {
 public:
  // Uses the default segmenter.
  SegmentingTokenizer(bool search_mode, bool hmm) : search_mode_(search_mode), hmm_(hmm) {}
  // Uses `own_segmenter`; the default one when it is null.
  SegmentingTokenizer(std::shared_ptr<const Jieba> own_segmenter, bool search_mode, bool hmm)
      : own_segmenter_(std::move(own_segmenter)), search_mode_(search_mode), hmm_(hmm) {}

  // Cuts the whole text now; builds the default segmenter if no stream has
  // needed it before.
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
