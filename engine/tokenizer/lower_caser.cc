#include "engine/tokenizer/lower_caser.h"

#include "engine/tokenizer/remove_long_filter.h"
#include "engine/tokenizer/simple_tokenizer.h"
#include "engine/tokenizer/unicode_chars.h"

namespace quillon {

namespace {

class LowerCaserStream final : public FilterTokenStream {
 public:
  LowerCaserStream(std::unique_ptr<TokenStream> inner, std::string& buffer)
      : FilterTokenStream(std::move(inner)), buffer_(buffer) {}

  bool advance() override {
    if (!inner().advance()) return false;
    lower_case_token_text(token_mut().text, buffer_);
    return true;
  }

 private:
  std::string& buffer_;
};

}  // namespace

std::unique_ptr<TokenStream> LowerCaser::box_token_stream(std::string_view text) {
  // On the word tokenizer under the long-token filter (the "default" chain)
  // the three stages run as one pass, which yields the same tokens.
  if (auto* remove_long = dynamic_cast<RemoveLongFilter*>(&inner_tokenizer())) {
    if (auto* words = dynamic_cast<SimpleTokenizer*>(&remove_long->inner_tokenizer())) {
      return words->box_lower_cased_stream(text, remove_long->limit(), buffer_);
    }
  }
  buffer_.clear();
  return std::make_unique<LowerCaserStream>(inner_token_stream(text), buffer_);
}

std::unique_ptr<BoxableTokenizer> LowerCaser::box_clone() const { return std::make_unique<LowerCaser>(*this); }

}  // namespace quillon
