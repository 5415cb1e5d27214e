// RemoveLongFilter: drops the tokens whose text is `limit` bytes or longer.
//
// The length is that of the text the chain below produced (before any
// lower-casing, which can change the byte length). A dropped token still used
// up its position, so the next kept token's position shows the gap.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "engine/tokenizer/token_stream.h"

namespace quillon {

class RemoveLongFilter final : public TokenFilter {
 public:
  // Keeps only tokens strictly shorter than `limit` bytes.
  RemoveLongFilter(std::unique_ptr<BoxableTokenizer> inner, size_t limit)
      : TokenFilter(std::move(inner)), limit_(limit) {}

  size_t limit() const { return limit_; }

  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  size_t limit_;
};

}  // namespace quillon
