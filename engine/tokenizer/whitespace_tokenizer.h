// WhitespaceTokenizer ("whitespace"): maximal runs of characters other than
// the five ASCII white-space characters tab, line feed, form feed, carriage
// return and space. Vertical tab and every non-ASCII space (no-break space,
// ideographic space, ...) belong to tokens. No case folding; tokens are
// numbered 0, 1, 2, ...
#pragma once

#include <memory>
#include <string_view>

#include "engine/tokenizer/token_stream.h"

namespace quillon {

class WhitespaceTokenizer final : public BoxableTokenizer {
 public:
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

}  // namespace quillon
