// Lower-cased copies of a text whose positions lead back to the text itself.
//
// Keywords are looked for in a lower-cased copy of a document text, and the
// places found are then shown in the text as it is. Lower-casing usually
// keeps every character's length, but not always: U+0130 (capital I with dot
// above) becomes two characters, the Kelvin sign (three bytes) becomes the
// one-byte "k", and a few capitals take one byte less or more than their
// small letters. A position of the copy is therefore taken back character by
// character, and it never points past the end of the text: where the copy's
// lengths cannot be accounted for, positions are clamped to the text.
//
// Lower-casing is the full Unicode mapping of the whole text in the root
// locale (a capital sigma ending a word becomes the final sigma), as for the
// keywords themselves.
//
// Includes the query keywords. Pure values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/extractor/keywords.h"

namespace nimbat::extractor {

// UTF-8 text, lower-cased.
class LowerCasedText {
 public:
  // `word_context` false: every character on its own, so a capital sigma
  // always becomes the non-final small sigma (as the analysers lower-case
  // tokens).
  explicit LowerCasedText(std::string_view text, bool word_context = true);

  const std::string& text() const { return lowered_; }
  // The byte offset in the original text of the character whose lower-case
  // form covers byte `lowered_pos` of the copy; the end of the copy (or
  // beyond) gives the end of the text. At most the text's length.
  size_t original_offset(size_t lowered_pos) const;
  // The end in the original text of the character whose lower-case form
  // holds byte `lowered_end` - 1 of the copy: where an occurrence ending at
  // `lowered_end` ends in the text. 0 for 0; at most the text's length.
  size_t original_end_offset(size_t lowered_end) const;

 private:
  // A character whose lower-case form has another length than itself.
  struct Shift {
    size_t lowered_start, lowered_end, original_start, original_end;
  };
  std::string lowered_;
  std::vector<Shift> shifts_;
  size_t original_size_;
  // False when the lengths could not be accounted for: positions are then
  // only clamped.
  bool aligned_ = true;
};

// A sequence of characters, lower-cased.
class LowerCasedChars {
 public:
  explicit LowerCasedChars(std::u32string_view chars);

  const std::u32string& chars() const { return lowered_; }
  // The position in the original sequence of the character whose lower-case
  // form covers character `lowered_pos` of the copy; at most the original
  // length.
  size_t original_position(size_t lowered_pos) const;

 private:
  struct Shift {
    size_t lowered_start, lowered_end, original_start, original_end;
  };
  std::u32string lowered_;
  std::vector<Shift> shifts_;
  size_t original_size_;
  bool aligned_ = true;
};

// The byte offset in `text` of the first occurrence of `keyword` in the
// lower-cased text that meets its word edges (0 for the empty keyword), or
// nothing. A keyword without ASCII white space cannot run across it, so the
// text is lower-cased piece by piece, cut after ASCII white space, and the
// search stops at the first occurrence: such a keyword near the start of a
// large text costs only that start. A phrase is looked for in the whole
// text lower-cased.
std::optional<size_t> find_lower_cased(std::string_view text, const Keyword& keyword);

// Characters of UTF-8 text; bytes that are not UTF-8 become U+FFFD, one per
// ill-formed part.
std::u32string decode_chars(std::string_view text);
void append_chars_utf8(std::u32string_view chars, std::string& out);

}  // namespace nimbat::extractor
