// RawTokenizer: the whole text as one token ("raw", for exact-match fields).
//
// Its stream is made with the current token already set: offsets 0 and the
// text's byte length, position 0, position length 1, the text itself. The
// first advance returns true, every later one false; an empty text also
// yields its one (empty) token. No length limit applies.
#pragma once

#include <memory>
#include <string_view>

#include "engine/tokenizer/token_stream.h"

namespace quillon {

class RawTokenizer final : public BoxableTokenizer {
 public:
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

}  // namespace quillon
