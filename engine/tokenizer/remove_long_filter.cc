/*
 * Wraps the inner stream in one that pulls tokens until one is short enough, and passes that one
 * on with the offsets and position it came with.
 */
#include "engine/tokenizer/remove_long_filter.h"

namespace quillon {

namespace {

class RemoveLongStream final : public FilterTokenStream {
 public:
  RemoveLongStream(std::unique_ptr<TokenStream> inner, size_t limit)
      : FilterTokenStream(std::move(inner)), limit_(limit) {}

  bool advance() override {
    while (inner().advance()) {
      // Sizes are unsigned, so a limit of 0 drops every token.
      if (token().text.size() < limit_) return true;
    }
    return false;
  }

 private:
  size_t limit_;
};

}  // namespace

std::unique_ptr<TokenStream> RemoveLongFilter::box_token_stream(std::string_view text) {
  return std::make_unique<RemoveLongStream>(inner_token_stream(text), limit_);
}

std::unique_ptr<BoxableTokenizer> RemoveLongFilter::box_clone() const {
  return std::make_unique<RemoveLongFilter>(*this);
}

}  // namespace quillon
