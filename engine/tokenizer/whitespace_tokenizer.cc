/*
 * Splits text at ASCII white space, one token per advance() call. The tokenizer resets its single
 * Token and lends it to the stream, which refills it in place while a byte cursor moves through
 * the text. The tokenizer and the text must therefore outlive the stream, and opening another
 * stream on the same tokenizer overwrites the token.
 */
#include "engine/tokenizer/whitespace_tokenizer.h"

#include <cstddef>

namespace quillon {

namespace {

// The separators are all ASCII, and ASCII bytes never occur inside a
// multi-byte UTF-8 sequence, so the text is scanned byte by byte.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

class WhitespaceTokenStream final : public TokenStream {
 public:
  WhitespaceTokenStream(std::string_view text, Token& token) : text_(text), token_(token) {}

  bool advance() override {
    token_.text.clear();
    // Counted before the scan, so a call that finds no token moves the position too.
    ++token_.position;
    const size_t end = text_.size();
    size_t at = cursor_;
    while (at < end && is_separator(text_[at])) ++at;
    if (at == end) {
      cursor_ = end;
      return false;
    }
    const size_t start = at;
    while (at < end && !is_separator(text_[at])) ++at;
    cursor_ = at;
    // Byte offsets, end exclusive: "  A\vB\tC " gives 2 to 5, then 6 to 7.
    token_.offset_from = start;
    token_.offset_to = at;
    token_.text.assign(text_.data() + start, at - start);
    return true;
  }

  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  Token& token_;
  size_t cursor_ = 0;
};

}  // namespace

std::unique_ptr<TokenStream> WhitespaceTokenizer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::make_unique<WhitespaceTokenStream>(text, token_);
}

std::unique_ptr<BoxableTokenizer> WhitespaceTokenizer::box_clone() const {
  return std::make_unique<WhitespaceTokenizer>(*this);
}

}  // namespace quillon
