/*
 * Breaks styled sections into tokens, places them on lines in one pass and paints the stored
 * placements. The constructor first fetches each section's drawn text, then runs Layout over those
 * texts and turns its pointers into byte offsets. Drawing resolves the offsets against the same
 * texts and adds the cursor position, so one layout can be painted at different places. Texts,
 * fonts and sizes must therefore stay as they were at layout time.
 */
#include "src/app/rich_text.h"

#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <utility>

#include "src/main/toolkit.h"

namespace nimbat::app {

namespace {

// The text of section `i` as drawn: its copy in `drawn` when it has one.
std::string_view drawn_section(const std::vector<RichSection>& sections, const std::vector<std::string>& drawn,
                               size_t i) {
  // An empty entry, or an empty vector, means the text needed no mapping, so the section's own
  // text is used.
  return i < drawn.size() && !drawn[i].empty() ? std::string_view(drawn[i]) : sections[i].text;
}

struct PlacedPiece {
  size_t section;
  // Points into the drawn text, so the section texts and their mapped copies must stay put while
  // Layout is in use.
  const char* begin;
  const char* end;
  float x;
  float width;
  size_t line;
};

// Characters that stand as words of their own: each may start a line.
bool is_wide(unsigned c) { return c >= 0x2E80; }

class Layout {
 public:
  Layout(const std::vector<RichSection>& sections, const std::vector<std::string>& drawn, float wrap_width,
         float min_line_height)
      : sections_(sections), drawn_(drawn), wrap_(wrap_width), min_line_height_(min_line_height) {
    // The first line exists before any text, so heights_[line_] is valid at once and a layout
    // without sections is still one line high.
    heights_.push_back(min_line_height_);
  }

  void run() {
    for (size_t i = 0; i < sections_.size(); ++i) add_section(i);
  }

  const std::vector<PlacedPiece>& pieces() const { return pieces_; }
  const std::vector<float>& heights() const { return heights_; }
  float width() const { return max_x_; }

 private:
  // An empty line keeps the height of the text around it.
  void new_line() {
    // line_ and heights_ grow together: line_ is the index of the last height.
    ++line_;
    x_ = 0;
    heights_.push_back(std::max(min_line_height_, size_));
  }

  void place(size_t section, const char* begin, const char* end, float width) {
    const RichSection& s = sections_[section];
    heights_[line_] = std::max(heights_[line_], s.size);
    if (!pieces_.empty()) {
      PlacedPiece& last = pieces_.back();
      // A token that continues the last piece on the same line extends it, so a background or
      // underline runs unbroken across words. The bytes must adjoin, because a piece draws
      // everything between its begin and end.
      if (last.section == section && last.line == line_ && last.end == begin) {
        last.end = end;
        last.width += width;
        x_ += width;
        max_x_ = std::max(max_x_, x_);
        return;
      }
    }
    pieces_.push_back(PlacedPiece{section, begin, end, x_, width, line_});
    x_ += width;
    max_x_ = std::max(max_x_, x_);
  }

  void add_section(size_t index) {
    const RichSection& s = sections_[index];
    ImFont* font = s.font ? s.font : ImGui::GetFont();
    // Glyph advances are stored for the font's native size. At native size 26 and section size 13
    // the scale is 0.5, and an advance of 14 counts as 7.
    const float scale = s.size / font->FontSize;
    size_ = s.size;
    // Done before any token is read, so even a section with empty text raises the current line.
    heights_[line_] = std::max(heights_[line_], s.size);
    const std::string_view text = drawn_section(sections_, drawn_, index);
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
      unsigned c = 0;
      const char* token_begin = at;
      int n = ImTextCharFromUtf8(&c, at, end);
      // The loop must move on even when the decoder reports no bytes, or it would not end.
      if (n <= 0) n = 1;
      if (c == '\n') {
        at += n;
        new_line();
        continue;
      }
      // One token: a space, a wide character, or a run of other characters.
      float width = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
      at += n;
      const bool space = c == ' ' || c == '\t';
      // The run stops in front of the character that ends it, which the next turn then handles.
      // "ab 中文" gives four tokens: "ab", the space, "中" and "文".
      if (!space && !is_wide(c)) {
        while (at < end) {
          unsigned next = 0;
          int m = ImTextCharFromUtf8(&next, at, end);
          if (m <= 0) m = 1;
          if (next == ' ' || next == '\t' || next == '\n' || is_wide(next)) break;
          width += font->GetCharAdvance(static_cast<ImWchar>(next)) * scale;
          at += m;
        }
      }
      // With a wrap width of 100 and x_ at 80, a token 30 wide would reach 110 and moves down; one
      // 20 wide ends exactly at 100 and stays. Requiring x_ > 0 prevents a blank line before a
      // word that is too wide for any line.
      if (wrap_ > 0 && x_ > 0 && x_ + width > wrap_) {
        if (space) continue;  // no space at the start of a wrapped line
        new_line();
      }
      // Such a word is at x_ 0 by now, since the test above has moved it to a fresh line if
      // needed.
      if (wrap_ > 0 && width > wrap_ && !space) {
        place_by_characters(index, font, scale, token_begin, at);
      } else {
        place(index, token_begin, at, width);
      }
    }
  }

  // A word wider than the wrap width, cut between characters.
  void place_by_characters(size_t index, ImFont* font, float scale, const char* begin, const char* end) {
    const char* at = begin;
    while (at < end) {
      unsigned c = 0;
      int n = ImTextCharFromUtf8(&c, at, end);
      if (n <= 0) n = 1;
      const float w = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
      // At a wrap width of 50 and characters 20 wide, two fit and the third would reach 60, so it
      // starts a new line. A character wider than the wrap width still gets placed, alone on its
      // line.
      if (x_ > 0 && x_ + w > wrap_) new_line();
      place(index, at, at + n, w);
      at += n;
    }
  }

  const std::vector<RichSection>& sections_;
  const std::vector<std::string>& drawn_;
  float wrap_;
  float min_line_height_;
  std::vector<PlacedPiece> pieces_;
  std::vector<float> heights_;
  size_t line_ = 0;
  float x_ = 0;
  // The widest line so far, including spaces that were placed at its end.
  float max_x_ = 0;
  // Size of the section being laid out, which gives a newly opened line its starting height.
  float size_ = 0;
};

}  // namespace

// Matches Layout, where line height comes from the text size and not from the font's own metrics.
float rich_line_height(ImFont* font, float size) {
  (void)font;
  return size;
}

RichTextLayout::RichTextLayout(const std::vector<RichSection>& sections, float wrap_width, float min_line_height) {
  std::string storage;
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string_view drawn = toolkit::drawn_text(sections[i].text, storage, sections[i].font);
    // Getting the section's own pointer back means the text is unchanged, so no copy is kept.
    if (drawn.data() == sections[i].text.data()) continue;
    // Sized once to the section count, so that indexes into both vectors agree.
    if (drawn_.empty()) drawn_.resize(sections.size());
    // Hands the buffer over without a copy and leaves an empty string for the next section.
    drawn_[i] = std::exchange(storage, std::string());
  }
  Layout layout(sections, drawn_, wrap_width, min_line_height);
  layout.run();
  heights_ = layout.heights();
  tops_.assign(heights_.size(), 0);
  float total = 0;
  for (size_t i = 0; i < heights_.size(); ++i) {
    // Heights 13, 20 and 13 give tops 0, 13 and 33, and a total of 46.
    tops_[i] = total;
    total += heights_[i];
  }
  pieces_.reserve(layout.pieces().size());
  for (const PlacedPiece& p : layout.pieces()) {
    // Offsets stay valid when the layout is copied or moved, while pointers into drawn_ might not:
    // a short string keeps its characters inside the string object.
    const char* base = drawn_section(sections, drawn_, p.section).data();
    pieces_.push_back(RichTextLayout::Piece{p.section, static_cast<size_t>(p.begin - base),
                                            static_cast<size_t>(p.end - base), p.x, p.width, p.line});
  }
  size_ = ImVec2(layout.width(), total);
}

void RichTextLayout::draw(const std::vector<RichSection>& sections) const {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec4 clip = draw->_ClipRectStack.back();
  auto top_of = [&](const Piece& p) {
    const RichSection& s = sections[p.section];
    return origin.y + tops_[p.line] + heights_[p.line] - s.size;
  };
  auto visible = [&](const Piece& p, float y, float h) {
    // The clip rectangle holds left, top, right and bottom in x, y, z and w.
    return y + h >= clip.y && y <= clip.w && origin.x + p.x + p.width >= clip.x && origin.x + p.x <= clip.z;
  };
  // Backgrounds get a pass of their own before the glyphs, so an expanded one cannot cover the
  // text of a neighbouring piece.
  for (const Piece& p : pieces_) {
    const RichSection& s = sections[p.section];
    if (!s.background) continue;
    const float y = top_of(p);
    if (!visible(p, y, s.size)) continue;
    const float e = s.background_expand;
    draw->AddRectFilled(ImVec2(origin.x + p.x - e, y - e), ImVec2(origin.x + p.x + p.width + e, y + s.size + e),
                        ImGui::ColorConvertFloat4ToU32(*s.background));
  }
  for (const Piece& p : pieces_) {
    const RichSection& s = sections[p.section];
    const float y = top_of(p);
    if (!visible(p, y, s.size)) continue;
    ImFont* font = s.font ? s.font : ImGui::GetFont();
    const ImU32 colour = ImGui::ColorConvertFloat4ToU32(s.colour);
    const char* text = drawn_section(sections, drawn_, p.section).data();
    // Marks where this piece's vertices begin, so that the slant leaves earlier ones alone.
    const int first_vertex = draw->VtxBuffer.Size;
    draw->AddText(font, s.size, ImVec2(origin.x + p.x, y), colour, text + p.begin, text + p.end);
    if (s.italic) {
      // Slanted about the bottom, so the glyphs keep their place on the
      // line; the upper part leans into the next piece's space, as italic
      // letters do.
      const float bottom = y + s.size;
      for (int v = first_vertex; v < draw->VtxBuffer.Size; ++v) {
        ImDrawVert& vertex = draw->VtxBuffer[v];
        // A vertex 10 above the bottom moves right by 2; one on the bottom stays.
        vertex.pos.x += (bottom - vertex.pos.y) * kItalicSlant;
      }
    }
    // The lines are added after the slant loop, so they keep the piece's upright extent.
    if (s.underline) {
      draw->AddLine(ImVec2(origin.x + p.x, y + s.size - 0.5f), ImVec2(origin.x + p.x + p.width, y + s.size - 0.5f),
                    ImGui::ColorConvertFloat4ToU32(*s.underline), 1);
    }
    if (s.strike) {
      const float mid = y + s.size * 0.55f;
      draw->AddLine(ImVec2(origin.x + p.x, mid), ImVec2(origin.x + p.x + p.width, mid),
                    ImGui::ColorConvertFloat4ToU32(*s.strike), 1);
    }
  }
  // Drawing into the list does not move the cursor; this reserves the space as one item, at least
  // 1 by 1 even for empty text.
  ImGui::Dummy(ImVec2(std::max(size_.x, 1.f), std::max(size_.y, 1.f)));
}

RichLayoutResult draw_rich_text(const std::vector<RichSection>& sections, float wrap_width, float min_line_height) {
  RichTextLayout layout(sections, wrap_width, min_line_height);
  layout.draw(sections);
  return {layout.size()};
}

}  // namespace nimbat::app
