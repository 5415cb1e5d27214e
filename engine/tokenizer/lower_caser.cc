#include "engine/tokenizer/lower_caser.h"

#include <utility>

#include "engine/tokenizer/unicode_chars.h"

namespace quillon {

namespace {

// Room the buffer gets before a non-ASCII token is mapped into it.
constexpr size_t kBufferRoom = 50;

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Lower-cases `text`; `buffer` is scratch storage, swapped with `text` when
// the text is not all ASCII.
void lower_case_in_place(std::string& text, std::string& buffer) {
  if (is_ascii(text)) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return;
  }
  buffer.clear();
  buffer.reserve(kBufferRoom);
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) < 0x80) {
      buffer.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      ++at;
      continue;
    }
    const DecodedChar decoded = decode_utf8_char(text, at);
    if (decoded.code_point < 0) {
      // Not produced by the engine's tokenizers; kept byte for byte.
      buffer.append(text, at, decoded.length);
    } else {
      append_lower_case_char(decoded.code_point, buffer);
    }
    at += decoded.length;
  }
  std::swap(buffer, text);
}

class LowerCaserStream final : public FilterTokenStream {
 public:
  LowerCaserStream(std::unique_ptr<TokenStream> inner, std::string& buffer)
      : FilterTokenStream(std::move(inner)), buffer_(buffer) {}

  bool advance() override {
    if (!inner().advance()) return false;
    lower_case_in_place(token_mut().text, buffer_);
    return true;
  }

 private:
  std::string& buffer_;
};

}  // namespace

std::unique_ptr<TokenStream> LowerCaser::box_token_stream(std::string_view text) {
  buffer_.clear();
  return std::make_unique<LowerCaserStream>(inner_token_stream(text), buffer_);
}

std::unique_ptr<BoxableTokenizer> LowerCaser::box_clone() const { return std::make_unique<LowerCaser>(*this); }

}  // namespace quillon
