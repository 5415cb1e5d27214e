// SimpleTokenizer: maximal runs of alphanumeric characters (the word
// tokenizer under "default" and "en_stem").
//
// A character is alphanumeric when it is an ASCII letter or digit, has the
// Unicode property Alphabetic (CJK ideographs included), or belongs to one of
// the number categories Nd, Nl and No; everything else separates tokens.
// Tokens are numbered 0, 1, 2, ...; offsets are byte offsets into the
// analysed text and the token text is the run as it stands (no case folding).
//
// Bytes that are not well-formed UTF-8 count as separators, so a token is
// always valid UTF-8 and its offsets fall on character boundaries.
#pragma once

#include <memory>
#include <string_view>

#include "engine/tokenizer/token_stream.h"

namespace quillon {

class SimpleTokenizer final : public BoxableTokenizer {
 public:
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

}  // namespace quillon
