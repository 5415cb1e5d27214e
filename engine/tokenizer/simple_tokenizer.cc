#include "engine/tokenizer/simple_tokenizer.h"

#include <array>
#include <cstdint>

#include "engine/tokenizer/unicode_chars.h"

namespace quillon {

namespace {

// 1 for the ASCII letters and digits; 0 for every other byte, so that no
// byte of a multi-byte character counts as a word byte on its own.
constexpr std::array<uint8_t, 256> kAsciiWordByte = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned c = 0; c < 0x80; ++c) table[c] = is_ascii_alphanumeric(static_cast<unsigned char>(c)) ? 1 : 0;
  return table;
}();

// One run of alphanumeric characters: [start, end), and whether every byte
// of it is ASCII.
struct Run {
  size_t start = 0;
  size_t end = 0;
  bool ascii = true;
};

// Finds the runs of a text one after the other. ASCII bytes are classified
// by a table lookup: most text is ASCII, and this loop runs once per byte of
// everything indexed.
class RunScanner {
 public:
  explicit RunScanner(std::string_view text) : text_(text) {}

  size_t cursor() const { return cursor_; }
  // REQUIRES: `at` is the start of a character or run of bad bytes, at or
  // after a separator.
  void set_cursor(size_t at) { cursor_ = at; }

  // The next run from the cursor on; false at the end of the text.
  bool next(Run& run) {
    const size_t end = text_.size();
    const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
    size_t at = cursor_;
    uint32_t length = 0;
    while (at < end) {
      const unsigned char byte = data[at];
      if (byte < 0x80) {
        if (kAsciiWordByte[byte] != 0) {
          length = 1;
          break;
        }
        ++at;
        continue;
      }
      const CharAt current = char_at(at);
      if (current.alphanumeric) {
        length = current.length;
        break;
      }
      at += current.length;
    }
    if (at >= end) {
      cursor_ = end;
      return false;
    }
    run.start = at;
    run.ascii = data[at] < 0x80;
    at += length;
    length = 0;
    while (at < end) {
      const unsigned char byte = data[at];
      if (byte < 0x80) {
        if (kAsciiWordByte[byte] == 0) {
          length = 1;
          break;
        }
        ++at;
        continue;
      }
      const CharAt current = char_at(at);
      if (!current.alphanumeric) {
        length = current.length;
        break;
      }
      run.ascii = false;
      at += current.length;
    }
    run.end = at;
    // The character that ended the run is known to separate: skip it now.
    cursor_ = at < end ? at + length : end;
    return true;
  }

 private:
  struct CharAt {
    uint32_t length = 0;
    bool alphanumeric = false;
  };

  // The character (or run of bad bytes) starting at `at`, which is not
  // ASCII.
  CharAt char_at(size_t at) const {
    const DecodedChar decoded = decode_utf8_char(text_, at);
    return {decoded.length, is_alphanumeric_char(decoded.code_point)};
  }

  std::string_view text_;
  size_t cursor_ = 0;
};

class SimpleTokenStream final : public TokenStream {
 public:
  SimpleTokenStream(std::string_view text, Token& token) : text_(text), scanner_(text), token_(token) {}

  bool advance() override {
    token_.text.clear();
    ++token_.position;
    Run run;
    if (!scanner_.next(run)) return false;
    token_.offset_from = run.start;
    token_.offset_to = run.end;
    token_.text.assign(text_.data() + run.start, run.end - run.start);
    return true;
  }

  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  RunScanner scanner_;
  Token& token_;
};

// For each byte: 1 for an ASCII small letter or digit, 2 for an ASCII
// capital, 0 for every other byte.
constexpr std::array<uint8_t, 256> kAsciiWordClass = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned c = 0; c < 0x80; ++c) {
    if (!is_ascii_alphanumeric(static_cast<unsigned char>(c))) continue;
    table[c] = c >= 'A' && c <= 'Z' ? 2 : 1;
  }
  return table;
}();

// The runs shorter than `limit` bytes, lower-cased. Each run found, kept or
// not, takes one position and leaves its offsets in the token, as each
// token of the word tokenizer does before the long-token filter drops it.
//
// An ASCII run is copied from the text as it is and its capitals, if it
// has any, lower-cased in place; a run with other characters is scanned
// again by the general scanner's rules and lower-cased by the Unicode
// mapping.
class LowerCasedWordStream final : public TokenStream {
 public:
  LowerCasedWordStream(std::string_view text, Token& token, size_t limit, std::string& buffer)
      : text_(text), scanner_(text), token_(token), limit_(limit), buffer_(buffer) {}

  bool advance() override {
    while (true) {
      token_.text.clear();
      ++token_.position;
      if (next_ascii_run()) return true;
      // Not an ASCII run: the general scanner resumes where the fast one
      // began.
      Run run;
      if (!scanner_.next(run)) return false;
      token_.offset_from = run.start;
      token_.offset_to = run.end;
      if (run.end - run.start >= limit_) continue;
      token_.text.assign(text_.data() + run.start, run.end - run.start);
      lower_case_token_text(token_.text, buffer_);
      return true;
    }
  }

  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  // Finds the next run when it is all ASCII, and makes it the token (when
  // shorter than the limit) or skips it (when not). Returns false, the
  // scanner's cursor at the next run's start or at the end, otherwise.
  // `true` means the token is set.
  bool next_ascii_run() {
    const size_t end = text_.size();
    const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
    while (true) {
      size_t at = scanner_.cursor();
      // Separators: ASCII ones here, anything else is left to the scanner.
      while (at < end && data[at] < 0x80 && kAsciiWordClass[data[at]] == 0) ++at;
      scanner_.set_cursor(at);
      if (at >= end || data[at] >= 0x80) return false;
      const size_t start = at;
      uint8_t classes = 0;
      while (at < end) {
        const uint8_t c = kAsciiWordClass[data[at]];
        if (c == 0) break;
        classes |= c;
        ++at;
      }
      // A run that goes on into a character beyond ASCII belongs to the
      // general path.
      if (at < end && data[at] >= 0x80) return false;
      // The byte that ended the run is an ASCII separator: skip it too.
      scanner_.set_cursor(at < end ? at + 1 : end);
      token_.offset_from = start;
      token_.offset_to = at;
      const size_t n = at - start;
      if (n >= limit_) {
        // Dropped: the next run takes the next position.
        token_.text.clear();
        ++token_.position;
        continue;
      }
      std::string& text = token_.text;
      text.assign(text_.data() + start, n);
      if ((classes & 2) != 0) {
        for (char& c : text) c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
      }
      return true;
    }
  }

  std::string_view text_;
  RunScanner scanner_;
  Token& token_;
  size_t limit_;
  std::string& buffer_;
};

}  // namespace

std::unique_ptr<TokenStream> SimpleTokenizer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::make_unique<SimpleTokenStream>(text, token_);
}

std::unique_ptr<TokenStream> SimpleTokenizer::box_lower_cased_stream(std::string_view text, size_t limit,
                                                                     std::string& buffer) {
  token_.reset();
  buffer.clear();
  return std::make_unique<LowerCasedWordStream>(text, token_, limit, buffer);
}

std::unique_ptr<BoxableTokenizer> SimpleTokenizer::box_clone() const {
  return std::make_unique<SimpleTokenizer>(*this);
}

}  // namespace quillon
