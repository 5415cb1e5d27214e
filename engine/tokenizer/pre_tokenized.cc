/*
 * Converts pre-tokenized text to and from JSON and replays its tokens as a stream. Writing and
 * reading both go down from the outer object to write_token() or read_token() for each element,
 * and the first reading error ends the whole read. The stream is an index into the token list it
 * owns; advance() moves the index and current() checks it on each access.
 */
#include "engine/tokenizer/pre_tokenized.h"

#include <array>
#include <utility>

#include "engine/common/panic.h"
#include "engine/json/json_writer.h"

namespace quillon {

namespace {

void write_token(JsonWriter& writer, const Token& token) {
  writer.begin_object();
  writer.key("offset_from");
  writer.write_u64(token.offset_from);
  writer.key("offset_to");
  writer.write_u64(token.offset_to);
  writer.key("position");
  writer.write_u64(token.position);
  writer.key("text");
  writer.write_string(token.text);
  writer.key("position_length");
  writer.write_u64(token.position_length);
  writer.end_object();
}

// read_struct() passes the callback an index into kFields, so the table and the switch cases must
// keep the same order. That order is also the one of the positional form: in [0,5,0,"hello",1] the
// last 1 is index 4, handled by the default case.
JsonResult<Token> read_token(JsonReader& reader) {
  static constexpr std::array<JsonField, 5> kFields = {{
      {"offset_from", true},
      {"offset_to", true},
      {"position", true},
      {"text", true},
      {"position_length", true},
  }};
  Token token;
  QUILLON_TRY(read_struct(reader, "struct Token", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        QUILLON_TRY_ASSIGN(token.offset_from, reader.read_u64());
        return {};
      }
      case 1: {
        QUILLON_TRY_ASSIGN(token.offset_to, reader.read_u64());
        return {};
      }
      case 2: {
        QUILLON_TRY_ASSIGN(token.position, reader.read_u64());
        return {};
      }
      case 3: {
        QUILLON_TRY_ASSIGN(token.text, reader.read_string());
        return {};
      }
      default: {
        QUILLON_TRY_ASSIGN(token.position_length, reader.read_u64());
        return {};
      }
    }
  }));
  return token;
}

JsonResult<PreTokenizedString> read_pre_tokenized(JsonReader& reader) {
  static constexpr std::array<JsonField, 2> kFields = {{{"text", true}, {"tokens", true}}};
  PreTokenizedString out;
  QUILLON_TRY(read_struct(reader, "struct PreTokenizedString", kFields, [&](size_t i) -> JsonResult<void> {
    if (i == 0) {
      QUILLON_TRY_ASSIGN(out.text, reader.read_string());
      return {};
    }
    // A repeated "tokens" member fails before this runs again, so the list
    // only ever holds the tokens of one array.
    return read_sequence(reader, [&]() -> JsonResult<void> {
      QUILLON_TRY_ASSIGN(Token token, read_token(reader));
      out.tokens.push_back(std::move(token));
      return {};
    });
  }));
  return out;
}

}  // namespace

std::string PreTokenizedString::to_json() const {
  JsonWriter writer(JsonWriter::Style::kCompact);
  writer.begin_object();
  writer.key("text");
  writer.write_string(text);
  writer.key("tokens");
  writer.begin_array();
  for (const Token& token : tokens) write_token(writer, token);
  writer.end_array();
  writer.end_object();
  return writer.take_text();
}

JsonResult<PreTokenizedString> PreTokenizedString::from_json(std::string_view text) {
  JsonReader reader(text);
  QUILLON_TRY_ASSIGN(PreTokenizedString out, read_pre_tokenized(reader));
  // Without this check, text following a complete value, as in {...} x, would be accepted.
  QUILLON_TRY(reader.end_of_input());
  return out;
}

// The index moves first, from -1 to 0 on the first call, so it is not negative when cast. It also
// moves when the result is false, which puts current() past the end.
bool PreTokenizedStream::advance() {
  ++current_token_;
  return static_cast<uint64_t>(current_token_) < pre_tokenized_.tokens.size();
}

// The sign is tested before the cast, which would otherwise turn -1 into a huge index and give the
// wrong message.
const Token& PreTokenizedStream::current() const {
  if (current_token_ < 0) panic("TokenStream not initialized. You should call advance() at least once.");
  const size_t len = pre_tokenized_.tokens.size();
  if (static_cast<uint64_t>(current_token_) >= len) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
          std::to_string(current_token_));
  }
  return pre_tokenized_.tokens[static_cast<size_t>(current_token_)];
}

const Token& PreTokenizedStream::token() const { return current(); }

// The cast is sound because this method is not const and the list is a plain member. Edits change
// the stored token itself.
Token& PreTokenizedStream::token_mut() { return const_cast<Token&>(current()); }

}  // namespace quillon
