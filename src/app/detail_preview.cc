// The Preview view: Markdown blocks with their highlights and copy buttons,
// and the PDF page with its pager, render requests and status.
#include <imgui.h>
#include <imgui_internal.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "src/app/detail_pane.h"
#include "src/app/detail_texts.h"
#include "src/app/rich_text.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"
#include "src/docview/navigation.h"
#include "src/docview/pdf_render.h"

namespace nimbat::app {

namespace {

// Blocks named in the window test's report (the report is written every
// frame; a long document would make it large).
constexpr size_t kReportedBlocks = 64;

ImVec4 code_text_color() { return themed(0xA78BFA, 0x6D28D9); }
ImVec4 code_fill_color() { return secondary_fill_color(); }

// Goes through ICU so that letters outside ASCII change too. The result can be longer than the
// input, as "ß" becomes "SS", and bytes that aren't valid UTF-8 come out as replacement
// characters.
std::string upper_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUpper().toUTF8String(out);
  return out;
}

// The sections of a block's spans, one per segment.
std::vector<RichSection> layout_highlighted_spans(const App& app, const docview::MarkdownBlock& block,
                                                  const std::vector<std::vector<docview::HighlightSegment>>& segments,
                                                  float size, ImVec4 base, std::optional<uint64_t> current_hit,
                                                  bool monospace) {
  std::vector<RichSection> sections;
  // Span s belongs to segment list s; the loop ends with the shorter of the two, so neither index
  // runs past its vector.
  for (size_t s = 0; s < block.spans.size() && s < segments.size(); ++s) {
    const docview::MarkdownSpan& span = block.spans[s];
    const docview::SpanStyle& style = span.style;
    // Strong text is told apart by size and colour, not by a bold font: in a body of 13 it is
    // drawn at 13.6.
    const float span_size = size + (style.strong ? 0.6f : 0.f);
    ImFont* font = app.ctx.font(span_size, style.code || monospace ? toolkit::FontFamily::kMonospace
                                                                   : toolkit::FontFamily::kProportional);
    ImVec4 colour = base;
    // Link and code colour win over the strong one, so a strong link keeps the link colour and
    // only its size shows that it is strong.
    if (style.link || style.code) {
      colour = code_text_color();
    } else if (style.strong) {
      colour = text_color();
    }
    for (const docview::HighlightSegment& segment : segments[s]) {
      // Segments are byte ranges in the span's text. An empty, reversed or overlong one is dropped
      // whole, not clipped: in a text of 5 bytes, 3 to 7 draws nothing. This also keeps the substr
      // below in range.
      if (segment.start >= segment.end || segment.end > span.text.size()) continue;
      // The section only views the span's text, so the block must outlive the returned sections.
      RichSection section{std::string_view(span.text).substr(segment.start, segment.end - segment.start), font,
                          span_size, colour, {}, 0, {}, {}};
      // A hit's background takes the place of the code fill, so a hit inside inline code stays
      // visible. Underline, strike and italics are set apart from this and remain on a hit.
      if (segment.hit) {
        section.background =
            current_hit && *current_hit == *segment.hit ? current_hit_background() : hit_background();
        section.background_expand = 1;
      } else if (style.code) {
        section.background = code_fill_color();
      }
      if (style.link) section.underline = accent_color();
      if (style.strikethrough) section.strike = hint_color();
      section.italic = style.emph;
      sections.push_back(section);
    }
  }
  return sections;
}

// A table cell's text with its hits marked, on one line.
void draw_table_cell(const App& app, std::string_view text, const std::vector<docview::HighlightSegment>& segments,
                     ImVec4 colour, std::optional<uint64_t> current_hit) {
  bool marked = false;
  // One segment with a hit is enough to take the slower path below; a cell without hits is drawn
  // as a plain label and its segments aren't used.
  for (const docview::HighlightSegment& segment : segments) marked = marked || segment.hit.has_value();
  if (!marked) {
    // An empty cell is drawn as a space, so that it still takes up a line's height.
    label(app.ctx, text.empty() ? std::string_view(" ") : text, 12.5f, colour);
    return;
  }
  ImFont* font = app.ctx.font(12.5f, toolkit::FontFamily::kProportional);
  std::vector<RichSection> sections;
  for (const docview::HighlightSegment& segment : segments) {
    // The same range check as for spans: a segment reaching past the cell's text is left out.
    if (segment.start >= segment.end || segment.end > text.size()) continue;
    RichSection section{text.substr(segment.start, segment.end - segment.start), font, 12.5f, colour, {}, 0, {}, {}};
    if (segment.hit) {
      section.background = current_hit && *current_hit == *segment.hit ? current_hit_background() : hit_background();
      section.background_expand = 1;
    }
    sections.push_back(section);
  }
  // The 0 stands where paragraphs pass the available width; the cell is to stay on one line, as
  // its column was measured that way.
  draw_rich_text(sections, 0);
}

// A 1-point line across the available width, on whole pixels.
void full_width_line() {
  // Position and width are read before the Dummy, which takes one point of height in the layout
  // and moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = available_width();
  ImGui::Dummy(ImVec2(width, 1));
  const float y = std::floor(at.y);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, y), ImVec2(at.x + width, y + 1),
                                            ImGui::ColorConvertFloat4ToU32(border_color()));
}

// Level 5 and anything beyond, as well as 0, get 13, the size of a paragraph; such a heading
// differs from body text only by its colour and margins.
float heading_size(uint8_t level) {
  switch (level) {
    case 1: return 20;
    case 2: return 17;
    case 3: return 15;
    case 4: return 14;
    default: return 13;
  }
}

// The copy button over the top right corner of a hovered block; true when
// clicked.
bool draw_block_copy_button(const toolkit::Context& ctx, const ImRect& frame, bool frame_hovered, size_t index) {
  // Without hover the button isn't even submitted, so it can't take clicks meant for the block.
  if (!frame_hovered) return false;
  // The button is laid over a block that is already finished. The cursor is put back at the end,
  // so the next block starts where it would have without the button.
  const ImVec2 saved = ImGui::GetCursorScreenPos();
  // The button is 56 by 20, set 2 in from the top and right edges: with the block's right edge at
  // 600 it runs from 542 to 598.
  const ImVec2 min(frame.Max.x - 2 - 56, frame.Min.y + 2);
  ImGui::SetCursorScreenPos(min);
  // Every block uses the same button name, so the index is what keeps their ids apart.
  ImGui::PushID(static_cast<int>(index));
  const bool clicked = ImGui::InvisibleButton("md_block_copy", ImVec2(56, 20));
  ImGui::PopID();
  // Asks about the last item, so no other item may come between the button and this call.
  const bool hovered = ImGui::IsItemHovered();
  if (index < kReportedBlocks) ctx.note_item("md_copy:" + std::to_string(index));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 max(min.x + 56, min.y + 20);
  // An invisible button draws nothing itself. Box, border and text are added after the block's own
  // content and so lie on top of it.
  draw->AddRectFilled(min, max, ImGui::ColorConvertFloat4ToU32(hovered ? accent_color() : raised_color()), 4);
  draw->AddRect(min, max, ImGui::ColorConvertFloat4ToU32(hovered ? accent_color() : border_color()), 4, 0, 1);
  {
    // The font has to stay in force for both measuring and drawing, or the text would not sit in
    // the middle of the button.
    FontScope font(ctx, 11);
    // Kept alive until the text is drawn, since the view returned below may point into it.
    std::string storage;
    const std::string_view text = toolkit::drawn_text(text::kCopy.get(), storage);
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    draw->AddText(ImVec2(min.x + (56 - size.x) / 2, min.y + (20 - size.y) / 2),
                  ImGui::ColorConvertFloat4ToU32(hovered ? on_accent_color() : secondary_text_color()), text.data(),
                  text.data() + text.size());
  }
  ImGui::SetCursorScreenPos(saved);
  return clicked;
}

// Draws one block by its kind and returns the screen rectangle it took up, which the caller needs
// for hover, the copy button and scrolling. Of the two lists, `segments` marks the block's spans
// and `cell_segments` the cells of a table.
ImRect draw_block(App& app, const docview::MarkdownBlock& block,
                  const std::vector<std::vector<docview::HighlightSegment>>& segments,
                  const std::vector<std::vector<docview::HighlightSegment>>& cell_segments,
                  std::optional<uint64_t> current_hit, size_t index) {
  const toolkit::Context& ctx = app.ctx;
  const ImVec4 body = secondary_text_color();
  auto spans = [&](float size, ImVec4 base, bool monospace = false) {
    return layout_highlighted_spans(app, block, segments, size, base, current_hit, monospace);
  };
  ImGui::PushID(static_cast<int>(index));
  ImRect rect;
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, docview::block::Heading>) {
          Framed frame({0, 0, 6, 6}, std::nullopt, std::nullopt, 0);
          draw_rich_text(spans(heading_size(kind.level), text_color()), available_width());
          if (kind.level <= 2) full_width_line();
          // Ended by hand instead of at the end of the scope, because the rectangle is read right
          // after it. The other kinds do the same.
          frame.end();
          rect = frame.rect();
        } else if constexpr (std::is_same_v<Kind, docview::block::Paragraph>) {
          Framed frame({0, 0, 2, 2}, std::nullopt, std::nullopt, 0);
          draw_rich_text(spans(13, body), available_width());
          frame.end();
          rect = frame.rect();
        } else if constexpr (std::is_same_v<Kind, docview::block::Quote>) {
          Framed frame({14, 8, 4, 4}, std::nullopt, std::nullopt, 0);
          draw_rich_text(spans(13, body), available_width());
          frame.end();
          rect = frame.rect();
          // The bar is as high as the quote, which is known only once the frame has ended. It is 3
          // wide and lies within the left inset of 14, clear of the text.
          ImGui::GetWindowDrawList()->AddRectFilled(rect.Min, ImVec2(rect.Min.x + 3, rect.Max.y),
                                                    ImGui::ColorConvertFloat4ToU32(border_color()), 1);
        } else if constexpr (std::is_same_v<Kind, docview::block::ListItem>) {
          // Each level moves the item 18 to the right, up to 200: depth 0 gives 8, depth 2 gives
          // 44, and depth 11 would give 206 and is held at 200. Deep nesting thus can't push the
          // text out of the pane without limit.
          const float inset = std::min(8.f + 18.f * static_cast<float>(kind.depth), 200.f);
          Framed frame({inset, 4, 2, 2}, std::nullopt, std::nullopt, 0);
          label(ctx, kind.marker.empty() ? " " : kind.marker, 12.5f, accent_color());
          ImGui::SameLine();
          // Read after the marker and SameLine, so the available width is what remains to the
          // marker's right.
          draw_rich_text(spans(13, body), available_width());
          frame.end();
          rect = frame.rect();
        } else if constexpr (std::is_same_v<Kind, docview::block::CodeBlock>) {
          Framed frame({10, 10, 8, 8}, code_fill_color(), border_color(), 6);
          if (kind.language) {
            label(ctx, upper_case(*kind.language), 10, hint_color());
            if (index < kReportedBlocks) ctx.note_item("md_code_language:" + std::to_string(index));
            add_space(4);
          }
          // The flag makes all spans monospace, whatever their own style says.
          draw_rich_text(spans(12, body, true), 0);
          frame.end();
          rect = frame.rect();
        } else if constexpr (std::is_same_v<Kind, docview::block::Rule>) {
          Framed frame({0, 0, 6, 6}, std::nullopt, std::nullopt, 0);
          full_width_line();
          frame.end();
          rect = frame.rect();
        } else if constexpr (std::is_same_v<Kind, docview::block::Table>) {
          // Columns as wide as their widest cell, at least 48 points.
          size_t columns = kind.header.size();
          // A row may have more cells than the header. Taking the longest keeps every index in
          // range when the widths are measured below: a header of 2 and a row of 3 give 3 columns.
          for (const auto& row : kind.rows) columns = std::max(columns, row.size());
          std::vector<float> widths(columns, 48.f);
          auto measure = [&](const std::vector<std::string>& row) {
            for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], text_width(ctx, row[c], 12.5f));
          };
          measure(kind.header);
          for (const auto& row : kind.rows) measure(row);
          const float spacing = ImGui::GetStyle().ItemSpacing.x * 2;
          // Starts with the frame's two side insets of 8. With a spacing of 16, columns of 48 and
          // 100 give 16 + 64 + 116 = 196; the last column's spacing is counted too.
          float total = 16;
          for (float w : widths) total += w + spacing;
          Framed frame({8, 8, 6, 6}, std::nullopt, border_color(), 6, total);
          // Cells are numbered as their segment lists: the header's, then
          // each row's.
          size_t cell = 0;
          // A lasting empty list, so that the reference taken in draw_row always has an object to
          // refer to and nothing is copied.
          static const std::vector<docview::HighlightSegment> kNoCellSegments;
          auto draw_row = [&](const std::vector<std::string>& row, ImVec4 colour) {
            const float x0 = ImGui::GetCursorPosX();
            float x = x0;
            for (size_t c = 0; c < columns; ++c) {
              if (c > 0) ImGui::SameLine();
              // Sets the column's start outright, replacing the position SameLine chose after the
              // previous text; this is what lines the columns up from row to row.
              ImGui::SetCursorPosX(x);
              if (c < row.size()) {
                const auto& marks = cell < cell_segments.size() ? cell_segments[cell] : kNoCellSegments;
                draw_table_cell(app, row[c], marks, colour, current_hit);
                // Counts only cells that exist; the blanks filling a short row take no number.
                // With a header of 2 and rows of 1 and 2 cells, the rows' cells are 2, then 3 and
                // 4.
                ++cell;
              } else {
                label(ctx, " ", 12.5f, colour);
              }
              x += widths[c] + spacing;
            }
          };
          // The header has to be drawn first, as the cell count runs on from it into the rows.
          draw_row(kind.header, text_color());
          for (const auto& row : kind.rows) draw_row(row, body);
          frame.end();
          rect = frame.rect();
          if (index < kReportedBlocks) ctx.note_item("md_table:" + std::to_string(index));
        }
      },
      block.kind);
  ImGui::PopID();
  return rect;
}

}  // namespace

void draw_markdown_preview(App& app, const docview::DetailView& view, const docview::MarkdownPreview& markdown,
                           std::optional<std::string>& copy) {
  // Yields the block holding the current hit together with the hit's number there, or nothing.
  // Blocks other than that one get no current hit and show their hits in the ordinary colour.
  const auto current = docview::current_block_hit(markdown.block_hits, app.current_hit, view.hits.size());
  add_space(12);
  for (size_t i = 0; i < markdown.blocks.size(); ++i) {
    const docview::MarkdownBlock& block = markdown.blocks[i];
    const std::optional<uint64_t> current_hit =
        current && current->first == i ? std::optional<uint64_t>(current->second) : std::nullopt;
    static const std::vector<std::vector<docview::HighlightSegment>> kNoSegments;
    // Both lists are looked up by block index, with a check, so a list shorter than the blocks
    // isn't read past its end.
    const auto& segments = i < markdown.block_segments.size() ? markdown.block_segments[i] : kNoSegments;
    const auto& cell_segments = i < markdown.cell_segments.size() ? markdown.cell_segments[i] : kNoSegments;
    const ImRect rect = draw_block(app, block, segments, cell_segments, current_hit, i);
    if (i < kReportedBlocks) {
      // Lays an empty item over the whole block, so that the name reported next stands for the
      // block and not for the last piece drawn in it. The cursor ends up below the block again.
      ImGui::SetCursorScreenPos(rect.Min);
      ImGui::Dummy(rect.GetSize());
      app.ctx.note_item("md_block:" + std::to_string(i));
    }
    // While its button is held the block is still hovered.
    const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                         ImGui::IsMouseHoveringRect(rect.Min, rect.Max, false);
    // A block without text, such as a rule, has nothing to copy and gets no button; a table gets
    // one whatever its `text` holds.
    if (!block.text.empty() || std::holds_alternative<docview::block::Table>(block.kind)) {
      if (draw_block_copy_button(app.ctx, rect, hovered, i)) copy = block_copy_text(block);
    }
    if (current_hit && app.scroll_to_hit) {
      // The rectangle is in screen coordinates and ImGui wants a position within the window: a
      // centre at 700 in a window starting at 200 gives 500. The 0.5 brings that point to the
      // middle of the visible area.
      ImGui::SetScrollFromPosY(rect.GetCenter().y - ImGui::GetWindowPos().y, 0.5f);
    }
    add_space(6);
  }
  add_space(12);
}

// ---- PDF ----

namespace {

ButtonStyle pager_button() { return secondary_button_style(12, text_color(), ImVec2(72, 26)); }

// Draws the row for `page`, but writes a click to app.current_page, so the texts here still
// describe the old page in the frame of the click. The caller has to read the page again
// afterwards.
void draw_document_pager(App& app, const docview::DetailView& view, const docview::PdfPreview& pdf, uint64_t page,
                         uint64_t count, uint64_t hits_here) {
  const toolkit::Context& ctx = app.ctx;
  const ButtonStyle button = pager_button();
  // The button is drawn on the first page too, but a click is ignored there; page is unsigned, and
  // 0 - 1 would wrap to a huge number.
  if (styled_button(ctx, text::kPrevPage.get(), button, "pdf_prev") && page > 0) app.current_page = page - 1;
  ctx.note_item("pdf_prev");
  ImGui::SameLine(0, 4);
  // Pages count from 0 in the code and from 1 on screen: page 0 of 5 is shown as 1.
  label(ctx, format_text(text::kPageOf, page + 1, count), 12, text_color());
  ctx.note_item("pdf_page_label");
  ctx.note_item("pdf_page_number:" + std::to_string(page + 1));
  ImGui::SameLine(0, 4);
  // On the last page a click does nothing: with 5 pages and page 4, 5 < 5 is false.
  if (styled_button(ctx, text::kNextPage.get(), button, "pdf_next") && page + 1 < count) app.current_page = page + 1;
  ctx.note_item("pdf_next");
  ImGui::SameLine(0, 10);
  if (hits_here > 0) {
    label(ctx, format_text(text::kHitsOnPage, hits_here), 11, accent_color());
  } else {
    label(ctx, text::kNoHitsOnPage.get(), 11, hint_color());
  }
  ctx.note_item("pdf_page_hits");
  if (!view.hits.empty()) {
    // The current hit may lie beyond the list and is then taken as the last: 7 with 5 hits becomes
    // 4. The list must not be empty here, or size() - 1 would wrap.
    const uint64_t i = std::min(app.current_hit, view.hits.size() - 1);
    const uint64_t hit_page = docview::page_of_offset(pdf.page_ranges, view.hits[i].byte_start);
    // The jump is offered only while the user has paged away from the current hit.
    if (hit_page != page) {
      ImGui::SameLine(0, 10);
      if (styled_button(ctx, text::kGoToHitPage.get(), button, "pdf_goto_hit")) app.current_page = hit_page;
      ctx.note_item("pdf_goto_hit");
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", toolkit::drawn_text(format_text(text::kHitIsOnPage, hit_page + 1)).c_str());
    }
  }
}

// Stands in for the page while there is no image of it: an error if its rendering failed,
// otherwise a spinner.
void draw_pdf_page_status(const toolkit::Context& ctx, bool failed) {
  add_space(50);
  auto centred = [&](std::string_view text, float size, ImVec4 colour) {
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - text_width(ctx, text, size)) / 2, 0.f));
    label(ctx, text, size, colour);
  };
  if (failed) {
    centred("⚠️", 28, text_color());
    add_space(4);
    centred(text::kPageRenderFailed.get(), 12, danger_color());
    ctx.note_item("pdf_page_failed");
  } else {
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - 28) / 2, 0.f));
    spinner(28, secondary_text_color());
    add_space(6);
    centred(text::kRenderingPage.get(), 12, secondary_text_color());
    ctx.note_item("pdf_page_rendering");
  }
}

}  // namespace

void draw_pdf_area(App& app, const docview::DetailView& view, const docview::PdfPreview& pdf) {
  // At least 1, so that count - 1 below can't wrap for a document reporting no pages.
  const uint64_t count = std::max<uint64_t>(pdf.page_count, 1);
  // A request to show the hit overrides the page the user was on. It is handled before the pager
  // is drawn, so the pager already shows the hit's page; without page ranges the page stays as it
  // is.
  if (app.scroll_to_hit && !pdf.page_ranges.empty() && !view.hits.empty()) {
    const uint64_t i = std::min(app.current_hit, view.hits.size() - 1);
    app.current_page = docview::page_of_offset(pdf.page_ranges, view.hits[i].byte_start);
  }
  uint64_t page = std::min(app.current_page, count - 1);
  // The ranges may be fewer than the pages, so the index is checked first; a page without a range
  // counts as having no hits.
  const uint64_t hits_here =
      page < pdf.page_ranges.size() && !view.hits.empty() ? docview::hits_on_page(view.hits, pdf.page_ranges[page]) : 0;
  {
    // The braces end the pager's frame before the remaining width is measured below.
    Framed pager({16, 16, 8, 8}, raised_color(), std::nullopt, 0);
    draw_document_pager(app, view, pdf, page, count, hits_here);
  }
  // The pager may have changed the page; reading it again lets the new page be looked up and
  // requested in this same frame.
  page = std::min(app.current_page, count - 1);

  const float ppp = ImGui::GetIO().DisplayFramebufferScale.x;
  // Layout width turned into framebuffer pixels, so the page is sharp on scaled displays: 640
  // points at a scale of 1.5 ask for 960.
  const int32_t wanted = docview::saturating_i32(static_cast<double>(ppp) * ImGui::GetContentRegionAvail().x);
  // Only a failure of this very file and page counts. It stops the request from being repeated in
  // every frame, while another page can still be tried.
  const bool failed = app.pdf_failed_page && app.pdf_failed_page->first == view.path_bytes &&
                      app.pdf_failed_page->second == page;
  const bool shown = app.pdf_texture && app.pdf_texture->shows(view.path_bytes, page);
  // No render is started while app.pdf_rx is set. If the page changes meanwhile, a later frame
  // finds it not shown and asks for it then.
  if (!app.pdf_rx && !failed) {
    // `shown` is tested first, as the texture may only be read when there is one. A page that is
    // shown but rendered for an unsuitable width is requested again.
    if (!shown || !docview::rendered_width_fits(app.pdf_texture->requested_width(), wanted)) {
      app.start_page_render(view.path_bytes, page, wanted);
    }
  }
  // An image of the page wins over a failure: if rendering it anew for another width fails, the
  // old image stays instead of the error.
  if (shown) {
    ImGui::BeginChild("pdf_preview_scroll", ImVec2(0, 0), false);
    add_space(6);
    const float width = ImGui::GetContentRegionAvail().x;
    // Drawn at the current width whatever width it was rendered for, so after a resize the old
    // image is stretched until a new one arrives. The height follows from the ratio: 600 wide at
    // 1.4 is 840 high.
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(app.pdf_texture->texture())),
                 ImVec2(width, width * app.pdf_texture->ratio()));
    app.ctx.note_item("pdf_page");
    add_space(6);
    ImGui::EndChild();
  } else {
    draw_pdf_page_status(app.ctx, failed);
  }
}

}  // namespace nimbat::app
