// Tokens and the interfaces every analyser shares.
//
// An analyser turns one text into a stream of `Token`s. The pieces:
//
//   TokenStream       one pass over the tokens of one text;
//   BoxableTokenizer  a tokenizer with its filters: starts streams, copies
//                     itself;
//   TextAnalyzer      owns one boxed tokenizer chain; what the tokenizer
//                     manager registers and hands out (as copies);
//   TokenFilter,      the plumbing a filter plugs into: a filter wraps the
//   FilterTokenStream chain below it, and its stream drives the stream of
//                     that chain, working on its current token in place;
//   TextAnalyzerBuilder  stacks filters on a tokenizer.
//
// Streams allocate nothing per token: a tokenizer owns one current token,
// its streams overwrite it in place and hand out references to it. A token
// obtained from a stream is valid until the next `advance`; a caller that
// keeps it copies it.
//
// Lifetimes. A stream borrows the text it was made over and the tokenizer
// (so the analyser) that made it, for its whole life: both must outlive the
// stream, and the analyser must not start another stream meanwhile. Moving a
// TextAnalyzer does not move its tokenizer, so a stream survives that.
//
// Thread safety: none of these objects is shared between threads. A stream
// is used by one caller on one thread; analysers are copied, never shared
// (the copies are independent, current token included).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillon {

struct Token {
  // Byte offset in the analysed text of the token's first byte.
  uint64_t offset_from = 0;
  // Byte offset just after the token's last byte.
  uint64_t offset_to = 0;
  // Its ordinal, or for the segmenting analysers its character position. A
  // new token holds the largest value, so the first step that adds 1
  // (wrapping) numbers the first token 0.
  uint64_t position = std::numeric_limits<uint64_t>::max();
  // The text as it will be indexed; filters may make it differ from the text
  // between the offsets.
  std::string text;
  // Number of positions the token covers; 1 for an ordinary token.
  uint64_t position_length = 1;

  // Back to the value of a new token. The text keeps its storage for reuse.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<uint64_t>::max();
    text.clear();
    position_length = 1;
  }

  bool operator==(const Token&) const = default;
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token: true when there is one, false at the end (and
  // false again on every later call).
  virtual bool advance() = 0;
  // The current token.
  virtual const Token& token() const = 0;
  // The current token, for filters that change it in place.
  virtual Token& token_mut() = 0;

  // `advance`, then the current token; nullptr at the end.
  const Token* next() {
    if (!advance()) return nullptr;
    return &token();
  }

  // Advances to the end, handing every token to `sink(const Token&)` in
  // order. At the end already, the sink is never called.
  template <class Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }
};

class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;

  // A new stream over `text`; it fills this tokenizer's current token, so
  // one stream at a time (see Lifetimes above).
  virtual std::unique_ptr<TokenStream> box_token_stream(std::string_view text) = 0;
  // An independent copy, filters and current token included.
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

class TextAnalyzer {
 public:
  // REQUIRES: `tokenizer` is not null.
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer);
  // Boxes a tokenizer given by value; implicit, as any tokenizer chain is an
  // analyser.
  template <class T>
    requires std::derived_from<std::decay_t<T>, BoxableTokenizer>
  TextAnalyzer(T&& tokenizer)
      : TextAnalyzer(std::unique_ptr<BoxableTokenizer>(new std::decay_t<T>(std::forward<T>(tokenizer)))) {}

  // Copies own an independent tokenizer (box_clone).
  TextAnalyzer(const TextAnalyzer& other);
  TextAnalyzer& operator=(const TextAnalyzer& other);
  // A moved-from analyser may only be assigned to or destroyed.
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  TextAnalyzer clone() const { return *this; }

  // The stream of the tokenizer chain over `text`.
  std::unique_ptr<TokenStream> token_stream(std::string_view text) {
    return tokenizer_->box_token_stream(text);
  }

 private:
  std::unique_ptr<BoxableTokenizer> tokenizer_;
};

// ---- Filter plumbing ----

// A filter: a tokenizer stage on top of the chain below it, which it owns
// and copies along with itself. A filter implements box_token_stream by
// wrapping `inner_token_stream(text)` in a FilterTokenStream of its own, and
// box_clone through its copy constructor.
class TokenFilter : public BoxableTokenizer {
 public:
  // REQUIRES: `inner` is not null.
  explicit TokenFilter(std::unique_ptr<BoxableTokenizer> inner);
  TokenFilter(const TokenFilter& other);
  TokenFilter& operator=(const TokenFilter& other);
  TokenFilter(TokenFilter&&) noexcept = default;
  TokenFilter& operator=(TokenFilter&&) noexcept = default;

  // The chain below this filter, which a filter may inspect to serve a
  // known chain in one pass.
  BoxableTokenizer& inner_tokenizer() { return *inner_; }

 protected:
  // A stream of the chain below over `text`.
  std::unique_ptr<TokenStream> inner_token_stream(std::string_view text) {
    return inner_->box_token_stream(text);
  }

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
};

// The stream of a filter. The current token is the inner stream's: the
// filter's `advance` advances the inner stream (as often as it needs) and
// changes that token in place through token_mut.
class FilterTokenStream : public TokenStream {
 public:
  // REQUIRES: `inner` is not null.
  explicit FilterTokenStream(std::unique_ptr<TokenStream> inner);

  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 protected:
  TokenStream& inner() { return *inner_; }

 private:
  std::unique_ptr<TokenStream> inner_;
};

// Stacks filters on a tokenizer, first filter applied first:
//
//   TextAnalyzerBuilder(std::make_unique<SomeTokenizer>())
//       .filter<SomeFilter>(args...)   // SomeFilter(std::move(chain), args...)
//       .build();
class TextAnalyzerBuilder {
 public:
  // REQUIRES: `tokenizer` is not null.
  explicit TextAnalyzerBuilder(std::unique_ptr<BoxableTokenizer> tokenizer) : chain_(std::move(tokenizer)) {}

  // Puts a `Filter`, constructed from the chain so far and `args`, on top.
  template <class Filter, class... Args>
    requires std::derived_from<Filter, TokenFilter>
  TextAnalyzerBuilder& filter(Args&&... args) {
    chain_ = std::make_unique<Filter>(std::move(chain_), std::forward<Args>(args)...);
    return *this;
  }

  // The analyser of the chain; the builder is used up.
  TextAnalyzer build() { return TextAnalyzer(std::move(chain_)); }

 private:
  std::unique_ptr<BoxableTokenizer> chain_;
};

}  // namespace quillon
