// Text of several styled sections laid out as one item: each section with
// its own font and size, colour, optional background (hits), underline and
// strikethrough line, wrapped at a width or kept on one line. The toolkit
// draws only single-style text, so the detail pane's highlighted paragraphs,
// Markdown spans and full-text rows are laid out here.
//
// Wrapping prefers the white space between words; a word wider than the
// whole width is cut between characters, and each CJK character may start a
// line. Sections share the bottom of their line. The fonts have no italic
// face (the CJK fonts have none at all), so italic sections are drawn
// slanted: their glyph quads are sheared about the line's bottom. Texts are
// laid out and drawn as the toolkit draws them (toolkit::drawn_text): the
// layout keeps its own copy of a section whose text that mapping changes.
//
// UI thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbat::app {

struct RichSection {
  std::string_view text;
  ImFont* font = nullptr;  // null: the current font
  float size = 13;
  ImVec4 colour{1, 1, 1, 1};
  std::optional<ImVec4> background;
  // Pixels the background reaches beyond the text on every side.
  float background_expand = 0;
  std::optional<ImVec4> underline;
  std::optional<ImVec4> strike;
  bool italic = false;
};

// How far an italic glyph leans: horizontal shift per unit of height above
// the line's bottom.
inline constexpr float kItalicSlant = 0.2f;

struct RichLayoutResult {
  ImVec2 size;
};

// The placement of the words of `sections` at one wrap width. It depends
// only on the sections' texts, fonts and sizes, so a list may keep it while
// those and the width stay the same and draw it again with other colours.
class RichTextLayout {
 public:
  RichTextLayout() = default;
  RichTextLayout(const std::vector<RichSection>& sections, float wrap_width, float min_line_height = 0);

  ImVec2 size() const { return size_; }
  // Draws at the cursor as one item of size(). `sections` must have the
  // texts, fonts and sizes the layout was made of; colours may differ.
  void draw(const std::vector<RichSection>& sections) const;

 private:
  struct Piece {
    size_t section;
    size_t begin;  // byte offsets into the section's text
    size_t end;
    float x;
    float width;
    size_t line;
  };
  // The sections' texts as drawn, where that differs from their own (then
  // the pieces' offsets are into these); empty when none differs.
  std::vector<std::string> drawn_;
  std::vector<Piece> pieces_;
  std::vector<float> tops_;
  std::vector<float> heights_;
  ImVec2 size_{0, 0};
};

// Lays out and draws `sections` at the cursor, as one item of the returned
// size. `wrap_width` <= 0 keeps everything on one line (line feeds still
// break). `min_line_height` raises short lines.
RichLayoutResult draw_rich_text(const std::vector<RichSection>& sections, float wrap_width,
                                float min_line_height = 0);

// The height a single line of `font` at `size` takes.
float rich_line_height(ImFont* font, float size);

}  // namespace nimbat::app
