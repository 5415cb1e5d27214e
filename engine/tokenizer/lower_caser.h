// LowerCaser: lower-cases each token's text; offsets and position stay.
//
// An all-ASCII text is changed in place. Any other text is mapped character
// by character with the Unicode lower-case mapping (a character may become up
// to three), without context rules, into the filter's buffer, which is then
// swapped with the token text: the token carries the result and the buffer
// keeps the old storage for the next token.
//
// Over the word tokenizer under the long-token filter (the "default" chain)
// its streams come from SimpleTokenizer::box_lower_cased_stream, which does
// the three stages' work in one pass with the same result.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/tokenizer/token_stream.h"

namespace quillon {

class LowerCaser final : public TokenFilter {
 public:
  explicit LowerCaser(std::unique_ptr<BoxableTokenizer> inner) : TokenFilter(std::move(inner)) {}
  // A copy starts with an empty buffer of its own.
  LowerCaser(const LowerCaser& other) : TokenFilter(other) {}
  LowerCaser& operator=(const LowerCaser& other) {
    TokenFilter::operator=(other);
    return *this;
  }
  LowerCaser(LowerCaser&&) noexcept = default;
  LowerCaser& operator=(LowerCaser&&) noexcept = default;

  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  std::string buffer_;
};

}  // namespace quillon
