/*
 * Turns an encoded facet into its growing prefixes by appending to one token. The token belongs to
 * the tokenizer and the stream only refers to it, so the tokenizer and the text must outlive the
 * stream, and making a new stream resets the token an earlier one still uses.
 */
#include "engine/tokenizer/facet_tokenizer.h"

#include <cstddef>

namespace quillon {

namespace {

class FacetTokenStream final : public TokenStream {
 public:
  FacetTokenStream(std::string_view encoded_facet, Token& token) : encoded_(encoded_facet), token_(token) {}

  bool advance() override {
    switch (state_) {
      case State::kRootNotEmitted:
        state_ = encoded_.empty() ? State::kTerminated : State::kEmitted;
        return true;
      // After the first step cursor_ rests on a separator, so the search starts one byte later.
      // For "a\0b" the first step appends "a" and moves cursor_ to 1; the next finds no separator
      // and appends "\0b".
      case State::kEmitted: {
        // The token text is never emptied: each step extends the prefix
        // by the next separator-led step.
        const size_t next_separator = encoded_.find('\0', cursor_ + 1);
        if (next_separator == std::string_view::npos) {
          token_.text.append(encoded_.substr(cursor_));
          state_ = State::kTerminated;
        } else {
          token_.text.append(encoded_.substr(cursor_, next_separator - cursor_));
          cursor_ = next_separator;
        }
        return true;
      }
      case State::kTerminated:
        return false;
    }
    return false;
  }

  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  enum class State { kRootNotEmitted, kEmitted, kTerminated };

  std::string_view encoded_;
  Token& token_;
  State state_ = State::kRootNotEmitted;
  size_t cursor_ = 0;
};

}  // namespace

std::unique_ptr<TokenStream> FacetTokenizer::box_token_stream(std::string_view encoded_facet) {
  // The emptied text is the root token, which the first advance() reports without changing it.
  token_.reset();
  token_.position = 0;
  return std::make_unique<FacetTokenStream>(encoded_facet, token_);
}

std::unique_ptr<BoxableTokenizer> FacetTokenizer::box_clone() const { return std::make_unique<FacetTokenizer>(*this); }

}  // namespace quillon
