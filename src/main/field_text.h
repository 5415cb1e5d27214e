// What a text field edits when a text holds characters above U+FFFF.
//
// The toolkit's characters are 16 bits wide (Debian's build of Dear ImGui
// 1.86 cannot be rebuilt with wider ones: only its static library ships), so
// a text field turns every character above U+FFFF that is typed, pasted or
// already in its text into U+FFFD, and the application would read back a
// text the user never typed: "🎉 glimmerstone" would be searched as
// "\uFFFD glimmerstone". A field therefore edits the field form of its text,
// in which each such character is replaced by a stand-in, and the stand-ins
// are turned back into the characters they stand for when the text is read.
//
// Stand-ins are the noncharacters U+FDD0...U+FDEF, which Unicode sets aside
// for a program's internal use: no text meant for reading holds them, and a
// field takes them from the keyboard like any other character (it drops
// private-use code points typed on the keyboard). A text that does hold one
// gets a stand-in for it too, so that every text comes back exactly.
//
// There are 32 stand-ins. A character keeps its stand-in while it is used;
// when all are taken, the one used longest ago is handed to the next new
// character. Every call of field_form counts as a use of the stand-ins it
// gives, and never takes back a stand-in it gave earlier in the same call:
// a field whose text is converted every frame keeps its stand-ins, and a
// text with more than 32 distinct such characters keeps the first 32 (each
// further one reads back as U+FFFD). Bytes that are not UTF-8 pass through
// both ways unchanged.
//
// Not thread-safe: the toolkit keeps one table for the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbat::toolkit {

class FieldText {
 public:
  static constexpr char32_t kFirstStandIn = 0xFDD0;
  static constexpr size_t kStandIns = 32;

  // The field form of `text`.
  std::string field_form(std::string_view text);
  // The text that the field form `field` stands for: each stand-in as the
  // character it was given to (U+FFFD for one never given).
  std::string text_of(std::string_view field) const;

 private:
  struct Slot {
    char32_t character = 0;
    uint64_t used = 0;  // 0: free
  };
  // The stand-in for `c` in call `call`, or nothing left for it.
  std::optional<char32_t> stand_in(char32_t c, uint64_t call);

  std::array<Slot, kStandIns> slots_{};
  uint64_t calls_ = 0;
};

}  // namespace nimbat::toolkit
