#include "engine/tokenizer/lower_caser.h"

#include <utility>

#include "engine/tokenizer/unicode_chars.h"

namespace quillon {

namespace {

// Room the buffer gets before a non-ASCII token is mapped into it.
constexpr size_t kBufferRoom = 50;

// Lower-cases `text`; `buffer` is scratch storage, swapped with `text` when
// the text is not all ASCII.
void lower_case_in_place(std::string& text, std::string& buffer) {
  // One pass lower-cases ASCII in place; it stops at the first byte that is
  // not ASCII, and only then does the token go through the Unicode mapping.
  size_t ascii_end = 0;
  for (; ascii_end < text.size(); ++ascii_end) {
    const char c = text[ascii_end];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    if (c >= 'A' && c <= 'Z') text[ascii_end] = static_cast<char>(c + ('a' - 'A'));
  }
  if (ascii_end == text.size()) return;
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
