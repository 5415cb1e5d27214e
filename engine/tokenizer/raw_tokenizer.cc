/*
 * Hands out a text as one token: the tokenizer fills its own token_, and the stream refers to it
 * and adds a flag that lets one advance succeed.
 */
#include "engine/tokenizer/raw_tokenizer.h"

namespace quillon {

namespace {

class RawTokenStream final : public TokenStream {
 public:
  explicit RawTokenStream(Token& token) : token_(token) {}

  bool advance() override {
    const bool result = has_token_;
    has_token_ = false;
    return result;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  // Belongs to the tokenizer, which must outlive the stream; making another stream overwrites it.
  Token& token_;
  bool has_token_ = true;
};

}  // namespace

std::unique_ptr<TokenStream> RawTokenizer::box_token_stream(std::string_view text) {
  token_.offset_from = 0;
  token_.offset_to = text.size();
  token_.position = 0;
  token_.position_length = 1;
  token_.text.assign(text);
  return std::make_unique<RawTokenStream>(token_);
}

std::unique_ptr<BoxableTokenizer> RawTokenizer::box_clone() const { return std::make_unique<RawTokenizer>(*this); }

}  // namespace quillon
