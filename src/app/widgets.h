// Drawing helpers shared by the main window's panels and windows: text at a
// size and colour, styled buttons, framed regions drawn behind their
// content, gaps, a spinner and right-aligned labels.
//
// Includes the toolkit. UI thread only, inside a frame.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string_view>

#include "src/main/toolkit.h"

namespace nimbat::app {

// Draws with the font of `size` while it lives.
class FontScope {
 public:
  FontScope(const toolkit::Context& ctx, float size);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  bool pushed_ = false;
};

// A gap of `points` below the last item, on top of the usual item spacing.
void add_space(float points);

// A label of `text` at `size` in `colour`.
void label(const toolkit::Context& ctx, std::string_view text, float size, ImVec4 colour);

// A label at text size 11 in the hint colour.
void hint_label(const toolkit::Context& ctx, std::string_view text);

struct ButtonStyle {
  float text_size = 13;
  ImVec4 text;
  ImVec4 fill;
  std::optional<ImVec4> outline;  // 1 point
  float rounding = 4;
  ImVec2 min_size{0, 0};
  bool enabled = true;
};

// The quiet button most toolbars use: `text` on the secondary fill with a
// border outline.
ButtonStyle secondary_button_style(float text_size, ImVec4 text, ImVec2 min_size, float rounding = 5,
                                   bool enabled = true);

// A button of `text` (its id is `text` unless `id` is given), at least
// `min_size`, wider when its text needs it. True when clicked.
bool styled_button(const toolkit::Context& ctx, std::string_view text, const ButtonStyle& style,
                   std::string_view id = {});

// The width a styled button of `text` takes.
float styled_button_width(const toolkit::Context& ctx, std::string_view text, const ButtonStyle& style);

// The width from the cursor to the right edge of the innermost framed
// region's content, or of the window's content outside of any.
float available_width();

// A region with an inner margin, an optional fill and outline and a corner
// radius, drawn behind what is drawn while it lives. It spans the width
// available when it starts.
class Framed {
 public:
  struct Margin {
    float left = 0, right = 0, top = 0, bottom = 0;
  };
  // `width`: the region's width when not the width available.
  Framed(Margin margin, std::optional<ImVec4> fill, std::optional<ImVec4> outline, float rounding,
         std::optional<float> width = std::nullopt);
  ~Framed();
  Framed(const Framed&) = delete;
  Framed& operator=(const Framed&) = delete;

  // The right edge of the content area (screen coordinates).
  float content_right() const { return content_right_; }
  // The region's rectangle; valid once end() ran.
  ImRect rect() const { return rect_; }
  // Closes the region early (the destructor then does nothing).
  void end();

 private:
  Margin margin_;
  std::optional<ImVec4> fill_;
  std::optional<ImVec4> outline_;
  float rounding_;
  ImVec2 start_;
  float width_;
  float content_right_;
  ImDrawListSplitter splitter_;
  ImRect rect_;
  bool ended_ = false;
};

// A turning arc of `size` points in `colour`.
void spinner(float size, ImVec4 colour);

// Places the next item on the current line with its right edge at `right`.
void align_right(float item_width, float right);

// The width of `text` at `size`.
float text_width(const toolkit::Context& ctx, std::string_view text, float size);

}  // namespace nimbat::app
