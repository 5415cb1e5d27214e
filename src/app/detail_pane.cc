// The detail pane: its four states, the loaded detail's file header,
// toolbar row, name-only note and body by view mode, and the copy requests
// of the bodies.
#include "src/app/detail_pane.h"

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "src/app/detail_texts.h"
#include "src/app/panels.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"
#include "src/docview/navigation.h"
#include "src/docview/text_view.h"

namespace nimbat::app {

namespace {

// Turns bytes already multiplied by alpha into straight colour: each channel is divided by the
// alpha, then everything is scaled to 0..1. For (89, 66, 14, 120) red becomes 89 * 255 / 120 =
// 189.1, so about 0.74, with an alpha of about 0.47.
ImVec4 premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // A zero alpha has to leave here, since the next line divides by it.
  if (a == 0) return ImVec4(0, 0, 0, 0);
  // The inner cap covers a channel larger than its alpha: 200 at alpha 100 would give 510 and is
  // held at 255, so no channel exceeds 1.
  return ImVec4(std::min(r * 255.f / a, 255.f) / 255.f, std::min(g * 255.f / a, 255.f) / 255.f,
                std::min(b * 255.f / a, 255.f) / 255.f, a / 255.f);
}

// Starts the next item of a centred column: `width` wide.
void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // Half of the free width goes to the left: with 300 available, an item of 100 moves right by
  // 100. One wider than the space would give a negative shift, so it starts at the left edge
  // instead.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - width) / 2, 0.f));
}

void centred_label(const toolkit::Context& ctx, std::string_view text, float size, ImVec4 colour) {
  // Measured at the size it is drawn with; a different size here would put the text off centre.
  centre_next(text_width(ctx, text, size));
  label(ctx, text, size, colour);
}

void centred_spinner(float size, ImVec4 colour) {
  centre_next(size);
  spinner(size, colour);
}

void draw_idle(const toolkit::Context& ctx) {
  add_space(80);
  centred_label(ctx, "📄", 42, text_color());
  add_space(8);
  centred_label(ctx, text::kClickAResult.get(), 15, secondary_text_color());
  add_space(4);
  centred_label(ctx, text::kClickAResultHint.get(), 12, hint_color());
}

void draw_loading(const toolkit::Context& ctx) {
  add_space(80);
  centred_spinner(36, secondary_text_color());
  add_space(8);
  centred_label(ctx, text::kReadingFile.get(), 14, secondary_text_color());
  add_space(4);
  centred_label(ctx, text::kReadingFileHint.get(), 12, hint_color());
}

void draw_failed(App& app, const detail_state::Failed& failed) {
  const toolkit::Context& ctx = app.ctx;
  add_space(80);
  centred_label(ctx, "❌", 36, text_color());
  centred_label(ctx, format_text(text::kReadFailed, failed.message), 13, danger_color());
  // A file whose text cannot be had (a damaged document, one of a format
  // read only by its own program) may still open in its application.
  if (failed.path_bytes.empty()) return;
  add_space(12);
  // The row holds several widgets, so its whole width has to be known before the first one is
  // placed.
  centre_next(result_actions_width(ctx));
  draw_result_actions(app, failed.path_bytes);
}

struct Badge {
  std::string label;
  ImVec4 colour;
};

// Matches the type name exactly, including case; a name not in the list gets the general file
// label. The translated labels are copied into strings, so a Badge owns its text.
Badge badge_of(std::string_view file_type) {
  if (file_type == "pdf") return {"PDF", themed(0xF87171, 0xB91C1C)};
  if (file_type == "log") return {std::string(text::kBadgeLog.get()), themed(0xFBBF24, 0xB45309)};
  if (file_type == "csv") return {"CSV", themed(0x34D399, 0x047857)};
  if (file_type == "word") return {"Word", themed(0x60A5FA, 0x2563EB)};
  if (file_type == "excel") return {"Excel", themed(0x60A5FA, 0x2563EB)};
  if (file_type == "text") return {std::string(text::kBadgeText.get()), themed(0x34D399, 0x047857)};
  if (file_type == "code") return {std::string(text::kBadgeCode.get()), themed(0xA78BFA, 0x6D28D9)};
  if (file_type == "json") return {"JSON", themed(0xA78BFA, 0x6D28D9)};
  if (file_type == "markup") return {std::string(text::kBadgeMarkup.get()), secondary_text_color()};
  if (file_type == "config") return {std::string(text::kBadgeConfig.get()), secondary_text_color()};
  return {std::string(text::kBadgeFile.get()), hint_color()};
}

void draw_badge(const toolkit::Context& ctx, const Badge& badge) {
  // The 14 is the sum of the two side insets of 7 given to the frame: a text 20 wide gets a badge
  // 34 wide.
  const float width = text_width(ctx, badge.label, 11) + 14;
  Framed frame({7, 7, 2, 2}, with_alpha(badge.colour, 35), std::nullopt, 10, width);
  label(ctx, badge.label, 11, badge.colour);
}

void draw_file_badge_row(App& app, const docview::DetailView& view) {
  const toolkit::Context& ctx = app.ctx;
  label(ctx, file_type_icon(view.file_type), 20, text_color());
  ImGui::SameLine(0, 6);
  label(ctx, view.filename, 14, text_color());
  ctx.note_item("detail_filename");
  // The same label is reported under two names, a fixed one and one that also tells which file is
  // shown.
  ctx.note_item("detail_file:" + view.filename);
  ImGui::SameLine(0, 6);
  draw_badge(ctx, badge_of(view.file_type));
  ImGui::SameLine(0, 6);
  label(ctx, format_text(text::kLinesAndChars, docview::line_count(view.line_starts, view.text_len), view.char_count),
        11, hint_color());
  add_space(4);
  label(ctx, view.path, 11, hint_color());
  add_space(6);
  draw_result_actions(app, view.path_bytes);
}

// A horizontal line across the pane with no space around it.
void separator_line() {
  // The line goes straight into the draw list, which doesn't move the layout cursor, so the cursor
  // is moved by hand below. Rounding y down keeps the line on a whole coordinate: at 100.6 it
  // covers 100 to 101.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float y = std::floor(at.y);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, y), ImVec2(at.x + width, y + 1),
                                            ImGui::ColorConvertFloat4ToU32(border_color()));
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 1));
  // An empty item after the move lets ImGui count the new cursor position in the window's content
  // size.
  ImGui::Dummy(ImVec2(0, 0));
}

// A scroll area filling the rest of the pane, its content inset from the
// pane's edges.
bool begin_scroll_area(const char* id, float bottom_reserve = 0) {
  // BeginChild takes the padding over when the child begins, so the style is popped right after it
  // and the contents keep the normal one. A child without a border ignores the padding unless the
  // AlwaysUseWindowPadding flag is given.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 0));
  // A negative height means "up to this far from the bottom": a reserve of 20 leaves 20 points
  // below the child, and 0 takes all that is left. EndChild is due whatever is returned, so the
  // callers call it without a check.
  const bool open = ImGui::BeginChild(id, ImVec2(0, -bottom_reserve), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  return open;
}

void draw_unsupported(const toolkit::Context& ctx) {
  add_space(60);
  centred_label(ctx, "🗒", 36, text_color());
  add_space(6);
  centred_label(ctx, text::kNoRenderPreview.get(), 13, secondary_text_color());
  add_space(4);
  centred_label(ctx, text::kUseTextView.get(), 11, hint_color());
}

void draw_preparing(const toolkit::Context& ctx) {
  add_space(60);
  centred_spinner(30, secondary_text_color());
  add_space(8);
  centred_label(ctx, text::kPreparingPreview.get(), 13, secondary_text_color());
}

void draw_preview_failed(const toolkit::Context& ctx, const std::string& message) {
  add_space(60);
  centred_label(ctx, "⚠️", 30, text_color());
  add_space(4);
  centred_label(ctx, message, 12, danger_color());
}

// Does nothing without a request; an empty string still counts as one. The request is cleared once
// done, so it can't be carried out twice.
void carry_out_copy(App& app, std::optional<std::string>& copy) {
  if (!copy) return;
  ImGui::SetClipboardText(copy->c_str());
  app.push_toast(std::string(text::kCopied.get()), ToastKind::kSuccess);
  copy.reset();
}

void draw_markdown_area(App& app, const docview::DetailView& view, const docview::PreviewData& data) {
  // A ready preview of a kind other than PDF arrives here; without Markdown data the body stays
  // blank.
  if (!data.markdown) return;
  const docview::MarkdownPreview& markdown = *data.markdown;
  std::optional<std::string> copy;
  if (markdown.shown_as_text) {
    // Too large to be parsed: the text itself, with a note.
    add_space(6);
    label(app.ctx, format_text(text::kMarkdownAsText, docview::kMaxMarkdownPreviewBytes / (1024 * 1024)), 11,
          themed(0xFBBF24, 0xB45309));
    draw_full_text(app, view);
    return;
  }
  // The truncation note sits below the scroll area, not in it, so that it stays visible while the
  // blocks scroll. Its 20 points have to be set aside before the area opens.
  const float note_height = markdown.too_long ? 20.f : 0.f;
  begin_scroll_area("md_preview_scroll", note_height);
  draw_markdown_preview(app, view, markdown, copy);
  ImGui::EndChild();
  if (markdown.too_long) label(app.ctx, text::kPreviewTruncated.get(), 11, themed(0xFBBF24, 0xB45309));
  carry_out_copy(app, copy);
}

// The order matters: the toolbar is drawn before the view mode is read, so a mode it stores
// already applies to this frame's body. The scroll request is dealt with last, after the body has
// had its chance to use it.
void draw_loaded(App& app, const docview::DetailView& view) {
  const toolkit::Context& ctx = app.ctx;
  {
    // The braces close the header's frame before the toolbar's opens; without them the second
    // would lie inside the first.
    Framed header({16, 16, 12, 12}, raised_color(), border_color(), 0);
    draw_file_badge_row(app, view);
  }
  {
    Framed toolbar({16, 16, 8, 8}, page_color(), std::nullopt, 0);
    draw_detail_toolbar(app, view);
  }
  separator_line();
  if (app.search_filename_only) {
    add_space(6);
    label(ctx, text::kNameOnlyNote.get(), 11, hint_color());
  }

  bool keep_scroll_request = false;
  switch (app.settings.detail_view) {
    case DetailViewMode::kSnippets: {
      // Leaving by break rather than return still reaches the clearing of the scroll request
      // below.
      if (view.paragraphs.empty()) {
        add_space(40);
        centred_label(ctx, text::kNoParagraphs.get(), 13, hint_color());
        break;
      }
      std::optional<std::string> copy;
      begin_scroll_area("detail_snippets_scroll");
      draw_paragraph_cards(app, view, copy);
      ImGui::EndChild();
      carry_out_copy(app, copy);
      break;
    }
    case DetailViewMode::kText:
      draw_full_text(app, view);
      break;
    case DetailViewMode::kPreview: {
      // The kind is tested before the preview's state, so an unsupported file never shows the
      // waiting spinner.
      if (view.kind == docview::PreviewKind::kOther) {
        draw_unsupported(ctx);
      } else if (std::holds_alternative<docview::preview_state::NotRequested>(view.preview) ||
                 std::holds_alternative<docview::preview_state::Loading>(view.preview)) {
        draw_preparing(ctx);
        // The page or block of the current hit is known once the preview
        // is ready: a request to show it waits until then, so that a new
        // detail opens where its first hit is.
        keep_scroll_request = true;
      } else if (const auto* message = std::get_if<docview::preview_state::Message>(&view.preview)) {
        draw_preview_failed(ctx, message->text);
      } else if (const auto* ready = std::get_if<docview::preview_state::Ready>(&view.preview)) {
        if (view.kind == docview::PreviewKind::kPdf) {
          draw_pdf_area(app, view, ready->data.pdf);
        } else {
          draw_markdown_area(app, view, ready->data);
        }
      }
      break;
    }
  }
  // A scroll request lasts for one drawn body. Left set, it would pull the view back to the hit in
  // each frame and the user could not scroll away.
  if (!keep_scroll_request) app.scroll_to_hit = false;
}

}  // namespace

ImVec4 hit_background() { return ui_is_dark() ? premultiplied(89, 66, 14, 120) : premultiplied(169, 160, 92, 170); }
ImVec4 current_hit_background() {
  return ui_is_dark() ? premultiplied(114, 51, 15, 130) : premultiplied(108, 63, 26, 110);
}

std::string detail_badge_label(std::string_view file_type) { return badge_of(file_type).label; }

void draw_detail_pane(App& app) {
  // The detail is moved out for the time of drawing, so code that stores a new one in app.detail
  // can't destroy the view being read. Until it is moved back, app.detail reads as Idle.
  DetailState taken = std::exchange(app.detail, detail_state::Idle{});
  ImGui::BeginGroup();
  std::visit(
      [&](auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, detail_state::Idle>) {
          draw_idle(app.ctx);
        } else if constexpr (std::is_same_v<State, detail_state::Loading>) {
          draw_loading(app.ctx);
        } else if constexpr (std::is_same_v<State, detail_state::Failed>) {
          draw_failed(app, state);
        } else {
          // Any state not named above lands here and must have a `view`, or this doesn't compile.
          draw_loaded(app, state.view);
        }
      },
      taken);
  ImGui::EndGroup();
  // Something stored a new detail during the frame: the taken one is done.
  if (std::holds_alternative<detail_state::Idle>(app.detail)) app.detail = std::move(taken);
}

void handle_detail_shortcuts(App& app) {
  // While the pane is being drawn the detail reads as Idle, so this works only when called outside
  // draw_detail_pane.
  if (!std::holds_alternative<detail_state::Loaded>(app.detail)) return;
  // The toolkit's keys are the window shell's scan codes.
  if (ImGui::IsKeyPressed(SDL_SCANCODE_F3, false)) {
    // Key repeat is off in the test above: holding F3 moves by one hit, not by many.
    app.step_hit(ImGui::GetIO().KeyShift ? -1 : +1);
  }
}

}  // namespace nimbat::app
