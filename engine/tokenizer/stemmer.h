// Stemmer: replaces each token's text by its stem under the Snowball
// algorithm of its language; offsets and position stay.
//
// The Snowball stemmer object keeps state between words, so it is never
// shared: every Stemmer (so every analyser copy) makes its own on its first
// stream, and a copy starts without one. Its streams borrow it, which the
// one-stream-at-a-time rule of analysers makes safe.
#pragma once

#include <memory>
#include <string_view>

#include "engine/tokenizer/token_stream.h"

struct sb_stemmer;

namespace quillon {

enum class Language {
  kEnglish,
};

class Stemmer final : public TokenFilter {
 public:
  explicit Stemmer(std::unique_ptr<BoxableTokenizer> inner, Language language = Language::kEnglish);
  Stemmer(const Stemmer& other);
  Stemmer& operator=(const Stemmer& other);
  Stemmer(Stemmer&&) noexcept = default;
  Stemmer& operator=(Stemmer&&) noexcept = default;
  ~Stemmer() override;

  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  struct StemmerDeleter {
    void operator()(sb_stemmer* stemmer) const;
  };

  Language language_;
  std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer_;
};

}  // namespace quillon
