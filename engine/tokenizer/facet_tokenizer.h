// FacetTokenizer: the tokens of one facet value are the successive prefixes
// of its path, root first. The stream runs over the facet's encoded text (its
// steps joined by the byte 0): for the steps a, b, c the token texts are the
// empty text, "a", "a\0b" and "a\0b\0c"; the root facet (empty encoded text)
// yields the empty text only. Every token has position 0, position length 1
// and offsets 0 and 0.
//
// Not registered in any tokenizer manager: the segment writer runs it
// directly over the values of facet fields.
#pragma once

#include <memory>
#include <string_view>

#include "engine/tokenizer/token_stream.h"

namespace quillon {

class FacetTokenizer final : public BoxableTokenizer {
 public:
  // `encoded_facet`: the steps joined by the byte 0, no leading separator.
  std::unique_ptr<TokenStream> box_token_stream(std::string_view encoded_facet) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

}  // namespace quillon
