// Pre-tokenized text: a text that arrives already cut into tokens, indexed
// from those tokens without running an analyser.
//
// It travels inside documents as JSON. Written: compact, members in a fixed
// order,
//   {"text":"hello","tokens":[{"offset_from":0,"offset_to":5,"position":0,
//    "text":"hello","position_length":1}]}
// Read leniently: the object above with its members in any order (unknown
// members skipped), or the positional form [text, tokens] with each token
// [offset_from, offset_to, position, text, position_length]. Every member is
// required, position_length included.
//
// Tokens are kept and streamed exactly as given: they are never checked
// against the text (offsets may lie outside it, positions may fall).
//
// Thread safety: plain values; a PreTokenizedStream belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json_reader.h"
#include "engine/tokenizer/token_stream.h"

namespace quillon {

struct PreTokenizedString {
  std::string text;
  // In stream order.
  std::vector<Token> tokens;

  bool operator==(const PreTokenizedString&) const = default;

  // The compact JSON form. Writing into memory cannot fail.
  std::string to_json() const;
  // Either JSON form, alone in `text` (white space around it allowed). The
  // error is the JSON reader's, naming "struct PreTokenizedString" or
  // "struct Token" for a value of the wrong kind; nothing is partly read.
  static JsonResult<PreTokenizedString> from_json(std::string_view text);
};

// The stream over a pre-tokenized text's own tokens, which it owns (a copy
// when the value is needed elsewhere).
class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString pre_tokenized) : pre_tokenized_(std::move(pre_tokenized)) {}

  bool advance() override;
  // Before the first advance, the thread stops with "TokenStream not
  // initialized. You should call advance() at least once."; after advance
  // has returned false, with an index-out-of-range assertion.
  const Token& token() const override;
  Token& token_mut() override;

 private:
  const Token& current() const;

  PreTokenizedString pre_tokenized_;
  // -1 until the first advance.
  int64_t current_token_ = -1;
};

}  // namespace quillon
