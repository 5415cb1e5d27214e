// The detail toolbar (view tabs, hit navigation, copy), the snippet cards
// and the full-text view.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "src/app/detail_pane.h"
#include "src/app/detail_texts.h"
#include "src/app/rich_text.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"
#include "src/docview/navigation.h"
#include "src/docview/text_view.h"

namespace nimbat::app {

namespace {

// The next item of a row that wraps onto a new line when it does not fit.
void next_in_row(bool& first, float gap, float width) {
  // The first item stays where the cursor already is. Calling SameLine for it would join it to
  // whatever was drawn before the row.
  if (first) {
    first = false;
    return;
  }
  // SameLine comes first so that available_width() measures what is left on the current row after
  // the gap. If the item does not fit there, NewLine moves the cursor to the start of the next
  // row.
  ImGui::SameLine(0, gap);
  if (available_width() < width) ImGui::NewLine();
}

// Acts on the last submitted item, so it has to be called straight after the widget it explains.
// AllowWhenDisabled lets a disabled tab still show why it cannot be used.
void tooltip(std::string_view text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    // Gives drawn_text somewhere to build its result, and has to live until TextUnformatted has
    // run.
    std::string storage;
    const std::string_view drawn = toolkit::drawn_text(text, storage);
    ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
    ImGui::EndTooltip();
  }
}

ButtonStyle tab_style(bool active, bool enabled) {
  ButtonStyle style;
  style.text_size = 12;
  style.text = active ? on_accent_color() : secondary_text_color();
  style.fill = active ? accent_color() : secondary_fill_color();
  style.outline = active ? accent_color() : border_color();
  style.rounding = 6;
  style.min_size = ImVec2(58, 26);
  style.enabled = enabled;
  return style;
}

ButtonStyle small_button(ImVec4 text, ImVec2 min_size, float rounding, bool enabled = true) {
  return secondary_button_style(12, text, min_size, rounding, enabled);
}

// The passage depends on the view in use, and each view's helper picks it from the current hit. An
// empty passage leaves the clipboard untouched and shows a warning toast instead.
void copy_from_toolbar(App& app, const docview::DetailView& view) {
  std::string passage;
  switch (app.settings.detail_view) {
    case DetailViewMode::kSnippets: passage = docview::snippets_copy_passage(view, app.current_hit); break;
    case DetailViewMode::kText: passage = docview::text_copy_passage(view, app.current_hit); break;
    case DetailViewMode::kPreview: passage = docview::preview_copy_passage(view, app.current_hit); break;
  }
  if (passage.empty()) {
    app.push_toast(std::string(text::kNothingToCopy.get()), ToastKind::kWarning);
    return;
  }
  ImGui::SetClipboardText(passage.c_str());
  app.push_toast(std::string(text::kCopied.get()), ToastKind::kSuccess);
}

// The sections of a highlighted paragraph: hits on the hit background, the
// one holding `current_offset` on the current-hit background.
std::vector<RichSection> paragraph_sections(const docview::MatchParagraph& paragraph,
                                            std::optional<uint64_t> current_offset, ImFont* font) {
  std::vector<RichSection> sections;
  const std::string_view text = paragraph.text;
  // Dropping empty pieces means a hit at the very start, or two hits that touch, adds no blank
  // section between them.
  auto plain = [&](std::string_view piece) {
    if (!piece.empty()) sections.push_back(RichSection{piece, font, 13, secondary_text_color(), {}, 0, {}, {}});
  };
  // The ellipsis is a section of its own, so highlight offsets keep counting from the start of
  // paragraph.text.
  if (paragraph.cut_before) plain("…");
  uint64_t cursor = 0;
  for (const auto& [start, end] : paragraph.highlights) {
    // Highlights may overlap or run past the text, so each starts no earlier than the end of the
    // last one drawn. With 2-6 and 4-9 in a 20-byte text, the second is drawn as 6-9 and no byte
    // appears twice. One that lies wholly inside earlier highlights is skipped.
    const uint64_t s = std::min<uint64_t>(std::max(start, cursor), text.size());
    const uint64_t e = std::min<uint64_t>(end, text.size());
    if (s >= e) continue;
    plain(text.substr(cursor, s - cursor));
    // Tested against the unclamped range, end excluded, so trimming an overlap does not lose the
    // mark. With 2-6 and 4-9, offset 5 marks both pieces as current.
    const bool current = current_offset && *current_offset >= start && *current_offset < end;
    RichSection hit{text.substr(s, e - s), font, 13, text_color(), {}, 0, {}, {}};
    hit.background = current ? current_hit_background() : hit_background();
    hit.background_expand = 1;
    sections.push_back(hit);
    cursor = e;
  }
  plain(text.substr(std::min<uint64_t>(cursor, text.size())));
  if (paragraph.cut_after) plain("…");
  return sections;
}

}  // namespace

// ---- toolbar ----

void draw_detail_toolbar(App& app, const docview::DetailView& view) {
  const toolkit::Context& ctx = app.ctx;
  const uint64_t n = view.hits.size();
  const bool has_preview = view.kind != docview::PreviewKind::kOther;
  bool first = true;

  struct Tab {
    DetailViewMode mode;
    const TextPair& label;
    const TextPair& tip;
    const char* id;
  };
  const Tab tabs[] = {
      {DetailViewMode::kSnippets, text::kTabSnippets, text::kTabSnippetsTip, "tab_snippets"},
      {DetailViewMode::kText, text::kTabText, text::kTabTextTip, "tab_text"},
      {DetailViewMode::kPreview, text::kTabPreview, text::kTabPreviewTip, "tab_preview"},
  };
  for (const Tab& tab : tabs) {
    // Only the preview tab can be disabled. The stored mode is not changed when the document has
    // no preview, so that tab can be active and disabled at once.
    const bool enabled = tab.mode != DetailViewMode::kPreview || has_preview;
    const ButtonStyle style = tab_style(app.settings.detail_view == tab.mode, enabled);
    next_in_row(first, 4, styled_button_width(ctx, tab.label.get(), style));
    if (styled_button(ctx, tab.label.get(), style, tab.id) && enabled) {
      app.settings.detail_view = tab.mode;
      // Asks the newly chosen view to bring the current hit into sight. Without hits there is
      // nothing to scroll to.
      if (n > 0) app.scroll_to_hit = true;
    }
    ctx.note_item(tab.id);
    tooltip(enabled ? tab.tip.get() : text::kNoRenderPreview.get());
  }

  const ImVec4 arrow = n > 0 ? text_color() : hint_color();
  const ButtonStyle nav = small_button(arrow, ImVec2(30, 26), 5, n > 0);
  next_in_row(first, 10, 30);
  if (styled_button(ctx, "◀", nav, "hit_prev") && n > 0) app.step_hit(view, -1);
  ctx.note_item("hit_prev");
  tooltip(text::kPrevHitTip.get());
  if (n > 0) {
    // current_hit counts from zero and may lie past the end, so it is clamped before one is added:
    // 7 with five hits shows as 5. The n > 0 test also keeps the unsigned n - 1 from wrapping.
    const std::string counter = format_text(text::kHitCounter, std::min(app.current_hit, n - 1) + 1, n);
    next_in_row(first, 4, text_width(ctx, counter, 12));
    label(ctx, counter, 12, accent_color());
  } else {
    next_in_row(first, 4, text_width(ctx, text::kNoHitsInContent.get(), 12));
    label(ctx, text::kNoHitsInContent.get(), 12, hint_color());
  }
  ctx.note_item("hit_counter");
  // The current hit and the number of hits, for the window tests.
  ctx.note_item("hit_position:" + std::to_string(n > 0 ? std::min(app.current_hit, n - 1) + 1 : 0) + "/" +
                std::to_string(n));
  next_in_row(first, 4, 30);
  if (styled_button(ctx, "▶", nav, "hit_next") && n > 0) app.step_hit(view, +1);
  ctx.note_item("hit_next");
  tooltip(text::kNextHitTip.get());
  if (view.hits_truncated) {
    next_in_row(first, 6, text_width(ctx, text::kTooManyHits.get(), 11));
    label(ctx, text::kTooManyHits.get(), 11, themed(0xFBBF24, 0xB45309));
  }
  const TextPair& copy_label =
      app.settings.detail_view == DetailViewMode::kPreview ? text::kCopyBlock : text::kCopyParagraph;
  const ButtonStyle copy = small_button(text_color(), ImVec2(96, 26), 5);
  next_in_row(first, 10, styled_button_width(ctx, copy_label.get(), copy));
  if (styled_button(ctx, copy_label.get(), copy, "copy_passage")) copy_from_toolbar(app, view);
  ctx.note_item("copy_passage");
}

// ---- snippet cards ----

void draw_paragraph_cards(App& app, const docview::DetailView& view, std::optional<std::string>& copy) {
  const toolkit::Context& ctx = app.ctx;
  const std::optional<size_t> holding = docview::paragraph_of_hit(view.paragraphs, view.hits, app.current_hit);
  // Null when current_hit is out of range, in which case no card is marked.
  const docview::HitSpan* hit = app.current_hit < view.hits.size() ? &view.hits[app.current_hit] : nullptr;
  ImFont* font = ctx.font(13);
  add_space(8);
  for (size_t i = 0; i < view.paragraphs.size(); ++i) {
    const docview::MatchParagraph& paragraph = view.paragraphs[i];
    const bool holds = holding && *holding == i;
    std::optional<uint64_t> offset;
    if (holds && hit) {
      // Turns the hit's document offset into one within the card. For a paragraph starting at byte
      // 1000, a hit at 1040 gives 40, and one at 990 gives 0. An offset at or past the end of the
      // text is dropped, so a card can hold the hit without being marked.
      const uint64_t in_card = hit->byte_start > paragraph.byte_start ? hit->byte_start - paragraph.byte_start : 0;
      if (in_card < paragraph.text.size()) offset = in_card;
    }
    const bool marked = offset.has_value();
    bool copy_clicked = false;
    // Each card's button uses the same id, "card_copy", so the index is pushed to keep them apart.
    // The matching PopID closes the loop body.
    ImGui::PushID(static_cast<int>(i));
    ImRect card;
    {
      // A marked card gets no border of its own, because the accent outline is drawn around it
      // once its final rectangle is known.
      Framed frame({14, 14, 12, 12}, raised_color(), marked ? std::nullopt : std::optional<ImVec4>(border_color()),
                   8);
      const float right = frame.content_right();
      label(ctx, format_text(text::kParagraphN, i + 1), 11, hint_color());
      if (marked) {
        ImGui::SameLine(0, 6);
        label(ctx, text::kCurrentHit.get(), 11, accent_color());
      }
      ButtonStyle button = small_button(secondary_text_color(), ImVec2(58, 20), 4);
      button.text_size = 11;
      align_right(styled_button_width(ctx, text::kCopy.get(), button), right);
      copy_clicked = styled_button(ctx, text::kCopy.get(), button, "card_copy");
      ctx.note_item("card_copy:" + std::to_string(i));
      tooltip(text::kCopyThisParagraph.get());
      add_space(6);
      // The wrap width is kept at one point or more, even when the pane is narrower than the
      // card's padding.
      draw_rich_text(paragraph_sections(paragraph, offset, font), std::max(right - ImGui::GetCursorScreenPos().x, 1.f));
      frame.end();
      card = frame.rect();
    }
    if (marked) {
      ImGui::GetWindowDrawList()->AddRect(card.Min, card.Max, ImGui::ColorConvertFloat4ToU32(accent_color()), 8, 0,
                                          1.6f);
    }
    if (holds && app.scroll_to_hit) {
      // SetScrollFromPosY expects a position relative to the window, hence the subtraction, and
      // 0.5 centres the card. The test uses holds, not marked, so a hit outside the card's text
      // still scrolls to its card. The flag is read here but not reset.
      ImGui::SetScrollFromPosY(card.GetCenter().y - ImGui::GetWindowPos().y, 0.5f);
    }
    if (marked) ctx.note_item("current_card:" + std::to_string(i));
    add_space(6);
    // The text is handed to the caller through copy; the clipboard is not touched here. Without a
    // click, copy keeps its earlier value.
    if (copy_clicked) copy = paragraph.text;
    ImGui::PopID();
  }
  add_space(8);
}

// ---- full text ----

void draw_full_text(App& app, const docview::DetailView& view) {
  const toolkit::Context& ctx = app.ctx;
  ImFont* font = ctx.font(12.5f, toolkit::FontFamily::kMonospace);
  // The monospace font may be unavailable, and the measuring and drawing below need a valid
  // pointer.
  if (!font) font = ImGui::GetFont();
  constexpr float kSize = 12.5f;
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string zeros(40, '0');
  // An average over 40 zeros, so any rounding in the measured width is divided by 40. The floor of
  // 1 keeps later widths positive.
  const double char_width = std::max(font->CalcTextSizeA(kSize, FLT_MAX, 0, zeros.c_str()).x / 40.0, 1.0);
  // kSize + 5 is 17.5, so the floor of 19 applies. With an item spacing of 4, that gives a row
  // height of 15 and a pitch of 19 from one row's top to the next.
  const double pitch_r = std::max(kSize + 5.0, 19.0);
  const double row_height = std::max(pitch_r - style.ItemSpacing.y, 8.0);
  const double pitch = row_height + style.ItemSpacing.y;
  const uint64_t lines = view.line_starts.size();
  // Wide enough for the greatest number shown (the row after a final line
  // feed has none).
  const double gutter = docview::gutter_width(docview::line_count(view.line_starts, view.text_len), char_width);
  const std::optional<uint64_t> current = docview::clamped_hit(app.current_hit, view.hits.size());

  // The vertical offset is ours, in double precision, with a scroll bar of
  // our own; the toolkit scrolls only sideways.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float bar = style.ScrollbarSize;
  // The height of one scroll bar is kept free at the bottom for the child's horizontal bar.
  const double view_height = std::max(avail.y - style.ScrollbarSize, 1.f);
  // No spacing follows the last row: three lines at pitch 19 and spacing 4 make 53 points. The
  // outer max covers a text without lines.
  const double total = std::max(static_cast<double>(lines) * pitch - style.ItemSpacing.y, 0.0);
  const double max_scroll = std::max(total - view_height, 0.0);
  if (app.scroll_to_hit && current) {
    app.text_scroll_y = docview::hit_scroll_offset(view.hits[*current].line, pitch_r, view_height);
  }
  // Runs after the jump to the hit, which may ask for more than the end allows, and also catches
  // an offset left over from a longer text or a smaller window.
  app.text_scroll_y = std::clamp(app.text_scroll_y, 0.0, max_scroll);

  // Taken before BeginChild, because the vertical bar is drawn in the parent window after the
  // child has ended.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const double content = docview::content_width(std::max(avail.x - bar, 1.f), view.longest_line, char_width, gutter);
  ImGui::BeginChild("detail_text_scroll", ImVec2(std::max(avail.x - bar, 1.f), avail.y), false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsWindowHovered()) {
    // One wheel step moves three rows, or 57 points at pitch 19. A positive wheel value means up,
    // so it is subtracted.
    if (io.MouseWheel != 0) app.text_scroll_y -= io.MouseWheel * pitch * 3;
    if (io.MouseWheelH != 0) ImGui::SetScrollX(ImGui::GetScrollX() - io.MouseWheelH * static_cast<float>(char_width) * 6);
    app.text_scroll_y = std::clamp(app.text_scroll_y, 0.0, max_scroll);
  }
  // Read after the wheel has been applied, so this frame already draws at the new offset.
  const double top = app.text_scroll_y;
  // Only rows that meet the view are visited, so drawing cost follows the view's height and not
  // the length of the text.
  const docview::RowRange rows = docview::visible_rows(top, top + view_height, pitch, lines);
  // The cursor position already includes the child's sideways scroll, so everything placed from it
  // moves along.
  const ImVec2 window = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Blending multiplies colour by alpha, so 18 / 48 at alpha 48 / 255 adds 18 / 255 of red to what
  // lies beneath.
  const ImU32 tint = ImGui::ColorConvertFloat4ToU32(
      ui_is_dark() ? ImVec4(18 / 48.f, 31 / 48.f, 47 / 48.f, 48 / 255.f) : ImVec4(7 / 48.f, 19 / 48.f, 44 / 48.f, 48 / 255.f));
  for (uint64_t l = rows.first; l < rows.end; ++l) {
    // Positions relative to the view's top: small numbers, exact in single
    // precision however long the text.
    const float y = static_cast<float>(static_cast<double>(l) * pitch - top);
    const ImVec2 row(window.x, window.y + y);
    const auto [start, end] = docview::shown_line(view.text, view.line_starts, view.text_len, l);
    const auto [raw_start, raw_end] = docview::line_span(view.text, view.line_starts, view.text_len, l);
    // A row with an empty raw span gets no tint, number or text. Testing the raw span and not the
    // shown one means a line with bytes but nothing to show keeps its number.
    if (raw_start >= raw_end) continue;
    const bool current_line = current && view.hits[*current].line == l;
    if (current_line) {
      draw->AddRectFilled(row, ImVec2(row.x + static_cast<float>(content), row.y + static_cast<float>(row_height)), tint);
    }
    const std::string number = std::to_string(l + 1);
    const float number_width = font->CalcTextSizeA(kSize, FLT_MAX, 0, number.c_str()).x;
    const ImVec4 number_colour = current_line ? themed(0x93C5FD, 0x2563EB) : hint_color();
    // Right-aligned to end 8 points before the gutter's edge, while the text starts 6 points after
    // it. With a gutter of 50 and a number 14 wide, the number spans 28 to 42 and the text begins
    // at 56.
    draw->AddText(font, kSize,
                  ImVec2(row.x + static_cast<float>(gutter) - 8 - number_width,
                         row.y + std::max(static_cast<float>(row_height) - kSize, 0.f) / 2),
                  ImGui::ColorConvertFloat4ToU32(number_colour), number.c_str());
    std::vector<RichSection> sections;
    const std::string_view line(view.text.data() + start, end - start);
    // The sections returned count from the line's shown start, not from the start of the document,
    // so they can index line directly.
    for (const auto& section : docview::line_sections(view.hits, l, start, end - start, current)) {
      RichSection piece{line.substr(section.start, section.end - section.start), font, kSize, {}, {}, 0, {}, {}};
      if (section.kind == docview::SectionKind::kPlain) {
        piece.colour = secondary_text_color();
      } else {
        piece.colour = text_color();
        piece.background =
            section.kind == docview::SectionKind::kCurrentHit ? current_hit_background() : hit_background();
      }
      sections.push_back(piece);
    }
    ImGui::SetCursorScreenPos(ImVec2(row.x + static_cast<float>(gutter) + 6,
                                     row.y + std::max(static_cast<float>(row_height) - kSize, 0.f) / 2));
    draw_rich_text(sections, 0);
    if (current_line) ctx.note_item("current_line:" + std::to_string(l));
  }
  // The content's extent: as wide as the longest line, as high as the view
  // (rows partly below it must not make the toolkit scroll vertically).
  ImGui::SetCursorScreenPos(window);
  ImGui::Dummy(ImVec2(static_cast<float>(content), 1.f));
  // Assigned outright, to replace the extent the rows have pushed down. It must come after the
  // last item and before EndChild.
  ImGui::GetCurrentWindow()->DC.CursorMaxPos.y = window.y + std::max(static_cast<float>(view_height) - 1, 1.f);
  ImGui::EndChild();
  ctx.note_item("text_view");

  // The vertical scroll bar, on whole points in 64 bits.
  ImS64 scroll = std::llround(app.text_scroll_y);
  // The offset is written back only when the bar has moved. Otherwise rounding would eat the
  // fraction on every frame: 28.5 becomes 29 for the bar but stays 28.5 in text_scroll_y.
  const ImS64 before = scroll;
  const ImRect bar_rect(ImVec2(origin.x + avail.x - bar, origin.y),
                        ImVec2(origin.x + avail.x, origin.y + static_cast<float>(view_height)));
  // The content size is never less than the view, so a short text gives a bar with nothing to
  // scroll.
  ImGui::ScrollbarEx(bar_rect, ImGui::GetID("detail_text_vscroll"), ImGuiAxis_Y, &scroll,
                     static_cast<ImS64>(view_height), static_cast<ImS64>(std::max(total, view_height)),
                     ImDrawFlags_RoundCornersAll);
  // The rows are already drawn, so a drag of the bar shows on the next frame. Clamping is needed
  // because the whole-point value can round past max_scroll.
  if (scroll != before) app.text_scroll_y = std::clamp(static_cast<double>(scroll), 0.0, max_scroll);
}

}  // namespace nimbat::app
