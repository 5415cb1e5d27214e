/*
 * Supplies the null checks and the deep copies of analyser chains. Copying an analyser or a filter
 * calls box_clone on the tokenizer it owns, and a filter that clones through its copy constructor
 * passes this on down the chain.
 */
#include "engine/tokenizer/token_stream.h"

#include "engine/common/panic.h"

namespace quillon {

TextAnalyzer::TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {
  QUILLON_ASSERT(tokenizer_ != nullptr);
}

TextAnalyzer::TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}

TextAnalyzer& TextAnalyzer::operator=(const TextAnalyzer& other) {
  // The clone is complete before the old chain is released, so a throwing box_clone leaves this
  // analyser as it was.
  if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
  return *this;
}

TokenFilter::TokenFilter(std::unique_ptr<BoxableTokenizer> inner) : inner_(std::move(inner)) {
  QUILLON_ASSERT(inner_ != nullptr);
}

TokenFilter::TokenFilter(const TokenFilter& other) : BoxableTokenizer(other), inner_(other.inner_->box_clone()) {}

TokenFilter& TokenFilter::operator=(const TokenFilter& other) {
  if (this != &other) inner_ = other.inner_->box_clone();
  return *this;
}

FilterTokenStream::FilterTokenStream(std::unique_ptr<TokenStream> inner) : inner_(std::move(inner)) {
  QUILLON_ASSERT(inner_ != nullptr);
}

}  // namespace quillon
