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
//
// box_lower_cased_stream serves the chain "this tokenizer, then the
// long-token filter, then lower-casing" (the "default" analyser) in one
// pass: it yields exactly the tokens, positions and texts of that chain, but
// copies only the runs it keeps, lower-cases them as it copies and makes no
// call per filter. LowerCaser uses it when it sits on that chain.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/tokenizer/token_stream.h"

namespace quillon {

class SimpleTokenizer final : public BoxableTokenizer {
 public:
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

  // The stream of this tokenizer under a long-token filter of `limit` bytes
  // and lower-casing; `buffer` is the lower-casing filter's scratch text and
  // must outlive the stream.
  std::unique_ptr<TokenStream> box_lower_cased_stream(std::string_view text, size_t limit, std::string& buffer);

 private:
  Token token_;
};

}  // namespace quillon
