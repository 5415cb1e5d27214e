#include "engine/tokenizer/stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <new>
#include <string>

namespace quillon {

namespace {

const char* snowball_algorithm(Language language) {
  switch (language) {
    case Language::kEnglish:
      return "english";
  }
  return "english";
}

class StemmerStream final : public FilterTokenStream {
 public:
  StemmerStream(std::unique_ptr<TokenStream> inner, sb_stemmer* stemmer)
      : FilterTokenStream(std::move(inner)), stemmer_(stemmer) {}

  bool advance() override {
    if (!inner().advance()) return false;
    std::string& text = token_mut().text;
    // The stemmer takes an int length; a text beyond that is left as it is.
    if (text.size() > static_cast<size_t>(INT_MAX)) return true;
    const sb_symbol* stem =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(text.data()), static_cast<int>(text.size()));
    // Its only failure is running out of memory.
    if (stem == nullptr) throw std::bad_alloc();
    // The stem lives in the stemmer's own buffer; assigning reuses the
    // token's storage.
    text.assign(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer_)));
    return true;
  }

 private:
  sb_stemmer* stemmer_;
};

}  // namespace

void Stemmer::StemmerDeleter::operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }

Stemmer::Stemmer(std::unique_ptr<BoxableTokenizer> inner, Language language)
    : TokenFilter(std::move(inner)), language_(language) {}

Stemmer::Stemmer(const Stemmer& other) : TokenFilter(other), language_(other.language_) {}

Stemmer& Stemmer::operator=(const Stemmer& other) {
  if (this != &other) {
    TokenFilter::operator=(other);
    language_ = other.language_;
    stemmer_.reset();
  }
  return *this;
}

Stemmer::~Stemmer() = default;

std::unique_ptr<TokenStream> Stemmer::box_token_stream(std::string_view text) {
  if (stemmer_ == nullptr) {
    stemmer_.reset(sb_stemmer_new(snowball_algorithm(language_), "UTF_8"));
    // The algorithms of `Language` are all built into the library, so only
    // memory can be missing.
    if (stemmer_ == nullptr) throw std::bad_alloc();
  }
  return std::make_unique<StemmerStream>(inner_token_stream(text), stemmer_.get());
}

std::unique_ptr<BoxableTokenizer> Stemmer::box_clone() const { return std::make_unique<Stemmer>(*this); }

}  // namespace quillon
