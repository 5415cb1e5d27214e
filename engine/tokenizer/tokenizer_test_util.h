// Helpers for the analysers' tests. Include from tests only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tokenizer/token_stream.h"

namespace quillon {

// Readable failures: gtest prints tokens through this.
inline void PrintTo(const Token& token, std::ostream* out) {
  *out << "{" << token.offset_from << ".." << token.offset_to << " pos " << token.position << " len "
       << token.position_length << " \"";
  for (const char c : token.text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      *out << "\\x" << kHex[byte >> 4] << kHex[byte & 15];
    } else {
      *out << c;
    }
  }
  *out << "\"}";
}

namespace tokenizer_testing {

// A token as a stream should give it; ordinary tokens cover one position.
inline Token make_token(uint64_t from, uint64_t to, uint64_t position, std::string_view text,
                        uint64_t position_length = 1) {
  Token token;
  token.offset_from = from;
  token.offset_to = to;
  token.position = position;
  token.text = std::string(text);
  token.position_length = position_length;
  return token;
}

// Every token of a stream over `text`, copied.
inline std::vector<Token> collect_tokens(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> tokens;
  analyzer.token_stream(text)->process([&](const Token& token) { tokens.push_back(token); });
  return tokens;
}

inline std::vector<std::string> collect_texts(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<std::string> texts;
  analyzer.token_stream(text)->process([&](const Token& token) { texts.push_back(token.text); });
  return texts;
}

}  // namespace tokenizer_testing
}  // namespace quillon
