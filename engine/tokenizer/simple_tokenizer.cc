#include "engine/tokenizer/simple_tokenizer.h"

#include <cstddef>

#include "engine/tokenizer/unicode_chars.h"

namespace quillon {

namespace {

class SimpleTokenStream final : public TokenStream {
 public:
  SimpleTokenStream(std::string_view text, Token& token) : text_(text), token_(token) {}

  bool advance() override {
    token_.text.clear();
    ++token_.position;
    const size_t end = text_.size();
    const char* data = text_.data();
    size_t at = cursor_;
    CharAt current{};
    // ASCII bytes are classified inline: most text is ASCII, and this loop
    // runs once per byte of everything indexed.
    while (at < end) {
      const auto byte = static_cast<unsigned char>(data[at]);
      if (byte < 0x80) {
        if (is_ascii_alphanumeric(byte)) {
          current = {1, true};
          break;
        }
        ++at;
        continue;
      }
      current = char_at(at);
      if (current.alphanumeric) break;
      at += current.length;
    }
    if (at >= end) {
      cursor_ = end;
      return false;
    }
    const size_t start = at;
    at += current.length;
    current = {};
    while (at < end) {
      const auto byte = static_cast<unsigned char>(data[at]);
      if (byte < 0x80) {
        if (!is_ascii_alphanumeric(byte)) {
          current = {1, false};
          break;
        }
        ++at;
        continue;
      }
      current = char_at(at);
      if (!current.alphanumeric) break;
      at += current.length;
    }
    token_.offset_from = start;
    token_.offset_to = at;
    token_.text.assign(data + start, at - start);
    // The character that ended the run is known to separate: skip it now.
    cursor_ = at < end ? at + current.length : end;
    return true;
  }

  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  struct CharAt {
    size_t length = 0;
    bool alphanumeric = false;
  };

  // The character (or run of bad bytes) starting at `at`.
  CharAt char_at(size_t at) const {
    const auto byte = static_cast<unsigned char>(text_[at]);
    if (byte < 0x80) return {1, is_ascii_alphanumeric(byte)};
    const DecodedChar decoded = decode_utf8_char(text_, at);
    return {decoded.length, is_alphanumeric_char(decoded.code_point)};
  }

  std::string_view text_;
  Token& token_;
  size_t cursor_ = 0;
};

}  // namespace

std::unique_ptr<TokenStream> SimpleTokenizer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::make_unique<SimpleTokenStream>(text, token_);
}

std::unique_ptr<BoxableTokenizer> SimpleTokenizer::box_clone() const {
  return std::make_unique<SimpleTokenizer>(*this);
}

}  // namespace quillon
