// The search page: the query box with its buttons, the history popup and
// the summary line; the results panel with its header row, the result
// cards or a status text and the load-more button; the detail pane at the
// right; and the result actions of the detail's file header.
#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "src/app/detail_pane.h"
#include "src/app/panels.h"
#include "src/app/search_texts.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"
#include "src/extractor/keywords.h"
#include "src/main/logging.h"

namespace nimbat::app {

namespace {

ImVec4 warning_color() { return themed(0xFBBF24, 0xB45309); }
ImVec4 high_relevance_color() { return themed(0x34D399, 0x047857); }

void tooltip(const TextPair& text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", toolkit::drawn_text(std::string(text.get())).c_str());
}

void centred_label(const toolkit::Context& ctx, std::string_view text, float size, ImVec4 colour) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - text_width(ctx, text, size)) / 2, 0.f));
  label(ctx, text, size, colour);
}

// A horizontal line across the width with no space around it.
void separator_line(float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float y = std::floor(at.y);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, y), ImVec2(at.x + width, y + 1),
                                            ImGui::ColorConvertFloat4ToU32(border_color()));
  ImGui::Dummy(ImVec2(width, 1));
}

// ---- search header ----

// The history popup's entries: text size 12 on the control fill.
ButtonStyle history_entry_style() {
  ButtonStyle style;
  style.text_size = 12;
  style.text = text_color();
  style.fill = secondary_fill_color();
  style.rounding = 4;
  return style;
}

// `text` as drawn, cut with "…" to fit `width` at `size`: a long query must
// not widen what shows it past the window.
std::string elided(const toolkit::Context& ctx, std::string_view text, float size, float width) {
  const std::string drawn = toolkit::drawn_text(std::string(text));
  ImFont* font = ctx.font(size);
  if (!font) font = ImGui::GetFont();
  const float font_size = font->FontSize;
  const char* begin = drawn.data();
  const char* end = begin + drawn.size();
  if (font->CalcTextSizeA(font_size, FLT_MAX, 0, begin, end).x <= width) return drawn;
  const float room = std::max(width - font->CalcTextSizeA(font_size, FLT_MAX, 0, "…").x, 0.f);
  const char* cut = end;
  font->CalcTextSizeA(font_size, room, 0, begin, end, &cut);
  return std::string(begin, cut) + "…";
}

// The width the popup's entries need, at least 220 and at most `limit`.
float history_entries_width(const App& app, const toolkit::Context& ctx, float limit) {
  const float padding = ImGui::GetStyle().FramePadding.x * 2;
  float width = 220;
  for (const std::string& entry : app.search_history) {
    width = std::max(width, text_width(ctx, entry, history_entry_style().text_size) + padding);
    if (width >= limit) return limit;
  }
  return width;
}

void draw_search_history_popup(App& app, const toolkit::Context& ctx) {
  ImGui::Dummy(ImVec2(220, 0));
  {
    label(ctx, text::kHistoryTitle.get(), 11, hint_color());
    ctx.note_item("history_title");
  }
  add_space(4);
  if (app.search_history.empty()) {
    add_space(8);
    draw_empty_history(ctx);
    add_space(8);
    return;
  }
  const std::vector<std::string> entries = app.search_history;
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.f);
  const float text_room = width - ImGui::GetStyle().FramePadding.x * 2;
  for (size_t i = 0; i < entries.size(); ++i) {
    ButtonStyle style = history_entry_style();
    style.min_size = ImVec2(width, 26);
    const bool clicked =
        styled_button(ctx, elided(ctx, entries[i], style.text_size, text_room), style, "history:" + std::to_string(i));
    ctx.note_item("history:" + std::to_string(i));
    if (clicked) {
      app.query_text = entries[i];
      app.show_history = false;
      app.start_search();
    }
  }
}

void draw_search_box(App& app, const toolkit::Context& ctx) {
  const float available = available_width();
  const float field_width = std::max(available - 290, 120.f);
  {
    FontScope font(ctx, 15);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, secondary_fill_color());
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, secondary_fill_color());
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, secondary_fill_color());
    ImGui::PushStyleColor(ImGuiCol_Border, border_color());
    ImGui::PushStyleColor(ImGuiCol_Text, text_color());
    if (app.focus_query) {
      ImGui::SetKeyboardFocusHere();
      app.focus_query = false;
    }
    const ImGuiID id = ImGui::GetID("##query_box");
    const bool was_active = ImGui::GetActiveID() == id;
    ImGui::SetNextItemWidth(field_width);
    // The box edits the field form of the query (characters above U+FFFF
    // as stand-ins the toolkit can hold); the query stays the text typed.
    const std::string shown = ctx.field_form(app.query_text);
    std::string field = shown;
    const bool entered =
        ImGui::InputTextWithHint("##query_box", toolkit::drawn_text(std::string(text::kQueryHint.get())).c_str(),
                                 &field, ImGuiInputTextFlags_EnterReturnsTrue);
    if (field != shown) {
      app.query_text = ctx.text_of_field(field);
      ctx.add_glyph_text(app.query_text);
    }
    app.query_box_focused = ImGui::IsItemActive();
    ctx.note_item("query_box");
    if (app.query_box_focused) ctx.note_item("query_box_focused");
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(3);
    if (was_active && ImGui::IsKeyPressed(SDL_SCANCODE_ESCAPE, false)) {
      app.query_text.clear();
      app.query_box_focused = false;
    }
    if (entered) app.start_search();
    // What the box holds once the frame has handled its keys, for the
    // window tests.
    ctx.note_rect("query_text:" + app.query_text, ImVec2(), ImVec2());
  }

  const ButtonStyle small = secondary_button_style(14, secondary_text_color(), ImVec2(28, 34));
  if (!app.query_text.empty()) {
    ImGui::SameLine(0, 6);
    if (styled_button(ctx, "×", small, "clear_query")) app.query_text.clear();
    ctx.note_item("clear_query");
    tooltip(text::kClearQueryTip);
  }

  ImGui::SameLine(0, 6);
  ButtonStyle history = small;
  history.fill = app.show_history ? secondary_fill_color() : raised_color();
  if (styled_button(ctx, "🕘", history, "history_button")) app.show_history = !app.show_history;
  ctx.note_item("history_button");
  // The open popup's title names it already.
  if (!app.show_history) {
    tooltip(text::kHistoryTip);
    if (ImGui::IsItemHovered()) ctx.note_item("history_tip");
  }
  const ImRect history_rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());

  ImGui::SameLine(0, 6);
  ButtonStyle name_only;
  name_only.text_size = 12;
  name_only.text = app.settings.filename_only ? on_accent_color() : secondary_text_color();
  name_only.fill = app.settings.filename_only ? accent_color() : secondary_fill_color();
  name_only.outline = border_color();
  name_only.rounding = 5;
  name_only.min_size = ImVec2(0, 34);
  if (styled_button(ctx, text::kNameOnly.get(), name_only, "name_only")) {
    app.settings.filename_only = !app.settings.filename_only;
    if (!extractor::trim_white_space(app.query_text).empty() && !app.checked_indexes.empty()) app.start_search();
  }
  ctx.note_item("name_only");
  tooltip(text::kNameOnlyTip);

  ImGui::SameLine(0, 6);
  ButtonStyle search;
  search.text_size = 13;
  search.text = on_accent_color();
  search.fill = accent_color();
  search.rounding = 6;
  search.min_size = ImVec2(88, 34);
  search.enabled = !app.searching;
  if (styled_button(ctx, (app.searching ? text::kSearching : text::kSearchButton).get(), search, "search_button")) {
    app.start_search();
  }
  ctx.note_item("search_button");

  if (!app.show_history) {
    app.history_popup_area.reset();
    return;
  }
  // Inside the window whatever the entries: as wide as they need up to the
  // window's width (longer ones are cut), moved left when it would reach
  // past the right edge, and scrolling when taller than the room below.
  constexpr float kMargin = 8;
  const ImVec2 kPadding(8, 6);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float scrollbar = ImGui::GetStyle().ScrollbarSize;
  const float most = std::max(display.x - 2 * kMargin - 2 * kPadding.x - scrollbar, 1.f);
  const float popup_width = history_entries_width(app, ctx, most) + 2 * kPadding.x + scrollbar;
  const float top = history_rect.Max.y + 4;
  const float left = std::max(std::min(history_rect.Min.x, display.x - kMargin - popup_width), kMargin);
  ImGui::SetNextWindowPos(ImVec2(left, top));
  ImGui::SetNextWindowSizeConstraints(ImVec2(popup_width, 0),
                                      ImVec2(popup_width, std::max(display.y - kMargin - top, 60.f)));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, raised_color());
  ImGui::PushStyleColor(ImGuiCol_Border, border_color());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kPadding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::Begin("##history_popup", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoCollapse);
  // Above the panels whatever was clicked last.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  draw_search_history_popup(app, ctx);
  const ImRect popup_rect(ImGui::GetWindowPos(),
                          ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(),
                                 ImGui::GetWindowPos().y + ImGui::GetWindowHeight()));
  ctx.note_rect("history_popup", popup_rect.Min, popup_rect.Max);
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  // An entry may have closed it.
  if (app.show_history) {
    app.history_popup_area = App::HistoryPopupArea{popup_rect.Min, popup_rect.Max, history_rect.Min, history_rect.Max};
  } else {
    app.history_popup_area.reset();
  }
}

void draw_search_header(App& app, const toolkit::Context& ctx) {
  draw_search_box(app, ctx);
  add_space(4);
  if (app.checked_indexes.empty()) {
    label(ctx, text::kNoIndexChecked.get(), 12, warning_color());
  } else if (app.query_rejected) {
    // The count of the list kept would read as the rejected query's. Every
    // refusal, whatever its reason, says so in the same words.
    const std::string line = app.results_query.empty() ? std::string(text::kRejectedNoList.get())
                                                       : format_text(text::kRejectedKeepsList, app.results_query);
    label(ctx, elided(ctx, line, 12, available_width()), 12, warning_color());
    ctx.note_item("query_rejected");
    ctx.note_item("rejected_summary:" + line);
  } else if (app.total_hits) {
    label(ctx,
          format_text(text::kFoundResults, *app.total_hits, app.results_indexes.size(), app.last_search_ms.value_or(0)),
          12, hint_color());
    ctx.note_item("total_hits:" + std::to_string(*app.total_hits));
    ctx.note_item("searched_indexes:" + std::to_string(app.results_indexes.size()));
  } else {
    label(ctx, format_text(text::kWillSearch, app.checked_indexes.size()), 12, hint_color());
  }
  ctx.note_item("search_summary");
}

// ---- result list ----

void draw_results_status(App& app, const toolkit::Context& ctx) {
  add_space(60);
  if (app.searching) {
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - 36) / 2, 0.f));
    spinner(36, secondary_text_color());
    add_space(8);
    centred_label(ctx, text::kSearching.get(), 14, secondary_text_color());
  } else if (app.total_hits && *app.total_hits == 0) {
    centred_label(ctx, "🔍", 36, text_color());
    centred_label(ctx, text::kNoResults.get(), 14, secondary_text_color());
    ctx.note_item("no_results");
    add_space(4);
    centred_label(ctx, text::kNoResultsHint.get(), 12, hint_color());
  } else {
    centred_label(ctx, "🔎", 36, text_color());
    centred_label(ctx, text::kStartSearching.get(), 14, secondary_text_color());
    add_space(4);
    centred_label(ctx, text::kStartSearchingHint.get(), 12, hint_color());
  }
}

void draw_relevance_badge(const toolkit::Context& ctx, float score, float top, float right) {
  const float ratio = relevance_ratio(score, top);
  const std::string percent = std::to_string(relevance_percent(ratio)) + "%";
  const ImVec4 colour = ratio >= 0.8f ? high_relevance_color() : ratio >= 0.5f ? accent_color() : hint_color();
  const float text_w = text_width(ctx, percent, 11);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float row_top = ImGui::GetCursorScreenPos().y;
  const float row_height = ImGui::GetFrameHeight();
  // The bar, then the percent at the far right.
  const ImVec2 bar_min(right - text_w - spacing - 56, row_top + (row_height - 6) / 2);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(bar_min, ImVec2(bar_min.x + 56, bar_min.y + 6), ImGui::ColorConvertFloat4ToU32(secondary_fill_color()),
                      3);
  if (ratio > 0) {
    draw->AddRectFilled(bar_min, ImVec2(bar_min.x + 56 * ratio, bar_min.y + 6), ImGui::ColorConvertFloat4ToU32(colour),
                        3);
  }
  ImGui::SetCursorScreenPos(ImVec2(bar_min.x, row_top));
  ImGui::InvisibleButton("##relevance_bar", ImVec2(56, row_height));
  tooltip(text::kRelevanceTip);
  ImGui::SetCursorScreenPos(ImVec2(right - text_w, row_top + (row_height - 11) / 2));
  label(ctx, percent, 11, colour);
}

// The sections of a highlighted text: the ellipses and the segments.
std::vector<RichSection> highlighted_sections(const toolkit::Context& ctx, std::string_view text,
                                              const std::vector<TextSegment>& segments, bool leading,
                                              bool trailing) {
  ImFont* font = ctx.font(13);
  auto section = [&](std::string_view piece, ImVec4 colour) {
    RichSection out;
    out.text = piece;
    out.font = font;
    out.size = 13;
    out.colour = colour;
    return out;
  };
  std::vector<RichSection> sections;
  sections.reserve(segments.size() + 2);
  if (leading) sections.push_back(section("…", hint_color()));
  for (const TextSegment& segment : segments) {
    RichSection piece = section(text.substr(segment.begin, segment.end - segment.begin),
                                segment.highlighted ? text_color() : secondary_text_color());
    if (segment.highlighted) piece.background = hit_background();
    sections.push_back(piece);
  }
  if (trailing) sections.push_back(section("…", hint_color()));
  return sections;
}

// Works out what card `index` shows, once per list and query.
ResultCardCache::Card& prepared_card(App& app, size_t index, const std::string& query) {
  ResultCardCache& cache = app.result_cards;
  ResultCardCache::Card& card = cache.card(index);
  if (!card.made || card.query != query) {
    const SearchHit& hit = app.results[index];
    card.excerpt = card_excerpt(hit.snippet, cache.keywords(query));
    card.segments = highlight_segments(card.excerpt.text.size(), card.excerpt.ranges);
    card.path_line = card_path(hit.path);
    card.query = query;
    card.made = true;
    card.laid_out = false;
    cache.count_excerpt();
  }
  return card;
}

void lay_out_card(App& app, ResultCardCache::Card& card, float width) {
  const auto sections = highlighted_sections(app.ctx, card.excerpt.text, card.segments,
                                             card.excerpt.leading_ellipsis, card.excerpt.trailing_ellipsis);
  card.layout = RichTextLayout(sections, width);
  card.width = width;
  card.glyphs = app.ctx.glyph_generation();
  card.laid_out = true;
  app.result_cards.count_layout();
}

void draw_result_card(App& app, const SearchHit& hit, ResultCardCache::Card& card, float top, float excerpt_width) {
  const toolkit::Context& ctx = app.ctx;
  const float right = ImGui::GetCursorScreenPos().x + excerpt_width;
  // Title row: icon, name, and the badge at the right edge.
  const ImVec2 row_start = ImGui::GetCursorScreenPos();
  const float row_height = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos(ImVec2(row_start.x, row_start.y + (row_height - 17) / 2));
  label(ctx, file_type_icon(hit.file_type), 17, text_color());
  ImGui::SameLine(0, 4);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_start.y + (row_height - 13) / 2));
  const float badge_width = 56 + ImGui::GetStyle().ItemSpacing.x + text_width(ctx, "100%", 11) + 8;
  ImGui::PushClipRect(ImVec2(row_start.x, row_start.y), ImVec2(std::max(right - badge_width, row_start.x), row_start.y + row_height),
                      true);
  label(ctx, hit.filename, 13, text_color());
  ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(row_start);
  draw_relevance_badge(ctx, hit.score, top, right);
  ImGui::SetCursorScreenPos(ImVec2(row_start.x, row_start.y + row_height));
  ImGui::Dummy(ImVec2(excerpt_width, 0));
  label(ctx, card.path_line, 11, hint_color());
  add_space(4);
  if (!card.laid_out || card.width != excerpt_width || card.glyphs != ctx.glyph_generation()) {
    lay_out_card(app, card, excerpt_width);
  }
  card.layout.draw(highlighted_sections(ctx, card.excerpt.text, card.segments, card.excerpt.leading_ellipsis,
                                        card.excerpt.trailing_ellipsis));
}

void draw_result_list(App& app) {
  const toolkit::Context& ctx = app.ctx;
  const float width = ImGui::GetContentRegionAvail().x;
  add_space(6);
  // The list's own query (not the box's): its cards highlight what was
  // searched.
  const std::string& query = app.results_query;
  const float top = top_score(app.results);
  ResultCardCache& cache = app.result_cards;
  // A new list starts at its top.
  if (cache.fit(app.results_generation, app.results.size())) ImGui::SetScrollY(0);
  const float excerpt_width = std::max(width - 24, 1.f);
  const float view_top = ImGui::GetScrollY();
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  std::optional<size_t> clicked;
  for (size_t i = 0; i < app.results.size(); ++i) {
    const SearchHit& hit = app.results[i];
    ResultCardCache::Card& card = prepared_card(app, i, query);
    // The height of a card never drawn comes from its layout; a card whose
    // width changed keeps its old height until it shows again.
    if (!card.laid_out || card.glyphs != ctx.glyph_generation()) lay_out_card(app, card, excerpt_width);
    const float height = cache.overhead() + card.layout.size().y;
    const float y = ImGui::GetCursorPosY();
    const bool selected = app.selected && *app.selected == i;
    const bool bring_into_view = selected && app.scroll_to_selected;
    if (!bring_into_view && (y + height < view_top || y > view_bottom)) {
      ImGui::Dummy(ImVec2(width, height));
      add_space(4);
      continue;
    }
    logging::debug(logging::kTargetApp, "Rendering result card: {} - {} of query '{}'", hit.filename, hit.path, query);
    ImRect rect;
    {
      std::optional<ImVec4> outline = selected ? std::optional<ImVec4>(themed_premultiplied({96, 165, 250, 80},
                                                                                            {37, 99, 235, 80}))
                                               : std::nullopt;
      Framed frame({12, 12, 10, 10}, selected ? secondary_fill_color() : raised_color(), outline, 8, width);
      ImGui::PushID(static_cast<int>(i));
      draw_result_card(app, hit, card, top, excerpt_width);
      ImGui::PopID();
      frame.end();
      rect = frame.rect();
    }
    ctx.note_item("result:" + std::to_string(i));
    if (selected) ctx.note_item("selected:" + std::to_string(i));
    cache.set_overhead(rect.GetHeight() - card.layout.size().y);
    const bool hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(rect.Min, rect.Max);
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
      logging::info(logging::kTargetApp, "Clicked on result card: {} - {}", hit.filename, hit.path);
      logging::info(logging::kTargetApp, "点击了结果 {} - {}: idx: {}", hit.filename, hit.path, i);
      clicked = i;
    }
    if (bring_into_view) {
      const float card_top = y;
      const float card_bottom = y + rect.GetHeight();
      if (card_top < view_top) {
        ImGui::SetScrollY(card_top);
      } else if (card_bottom > view_bottom) {
        ImGui::SetScrollY(card_bottom - ImGui::GetWindowHeight());
      }
      app.scroll_to_selected = false;
    }
    if (!selected && hovered) {
      ImGui::GetWindowDrawList()->AddRect(rect.Min, rect.Max, ImGui::ColorConvertFloat4ToU32(border_color()), 8, 0, 1);
    }
    add_space(4);
  }
  if (clicked) app.select_result(*clicked);
  if (!app.searching && !app.results.empty() && app.results_next_offset < app.load_more_total) {
    add_space(8);
    draw_load_more(app);
  }
  add_space(8);
}

void draw_results_area(App& app) {
  const toolkit::Context& ctx = app.ctx;
  const bool has_filters = has_any_filter(app.build_search_filters());
  {
    Framed frame({12, 12, 8, 8}, raised_color(), border_color(), 0);
    draw_results_header_row(has_filters, app);
  }
  if (!app.results.empty()) {
    logging::debug(logging::kTargetApp, "当前搜索结果数量: {}", app.results.size());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 0));
    // The scroll bar always takes its place: the cards' width, and so their
    // kept layouts, stay the same when the list grows past the panel.
    ImGui::BeginChild("##result_scroll", ImVec2(0, 0), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_AlwaysVerticalScrollbar);
    draw_result_list(app);
    ImGui::EndChild();
    ImGui::PopStyleVar();
  } else {
    draw_results_status(app, ctx);
  }
}

}  // namespace

void draw_empty_history(const toolkit::Context& ctx) { centred_label(ctx, text::kNoHistory.get(), 12, hint_color()); }

void draw_load_more(App& app) {
  const toolkit::Context& ctx = app.ctx;
  ButtonStyle style;
  style.text_size = 12;
  style.text = accent_color();
  style.fill = raised_color();
  style.outline = border_color();
  style.rounding = 5;
  style.min_size = ImVec2(180, 30);
  const std::string text = format_text(text::kLoadMore, app.results.size(), app.load_more_total);
  const float button_width = styled_button_width(ctx, text, style);
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - button_width) / 2, 0.f));
  const bool clicked = styled_button(ctx, text, style, "load_more");
  ctx.note_item("load_more");
  if (clicked) app.load_more();
}

namespace {

ButtonStyle open_folder_style() { return secondary_button_style(12, text_color(), ImVec2(0, 0)); }

ButtonStyle open_file_style() {
  ButtonStyle file;
  file.text_size = 12;
  file.text = on_accent_color();
  file.fill = accent_color();
  file.outline = border_color();
  file.rounding = 5;
  return file;
}

}  // namespace

void draw_result_actions(App& app, const std::string& path_bytes) {
  const toolkit::Context& ctx = app.ctx;
  if (styled_button(ctx, text::kOpenFolder.get(), open_folder_style(), "open_folder") && app.show_document_in_folder) {
    app.show_document_in_folder(path_bytes);
  }
  ctx.note_item("open_folder");
  ImGui::SameLine(0, 8);
  if (styled_button(ctx, text::kOpenFile.get(), open_file_style(), "open_file") && app.open_document) {
    app.open_document(path_bytes);
  }
  ctx.note_item("open_file");
}

float result_actions_width(const toolkit::Context& ctx) {
  return styled_button_width(ctx, text::kOpenFolder.get(), open_folder_style()) + 8 +
         styled_button_width(ctx, text::kOpenFile.get(), open_file_style());
}

void draw_search_page(App& app) {
  const toolkit::Context& ctx = app.ctx;
  {
    Framed frame({16, 16, 12, 12}, raised_color(), std::nullopt, 0, ImGui::GetContentRegionAvail().x);
    draw_search_header(app, ctx);
  }
  const float total_width = ImGui::GetContentRegionAvail().x;
  separator_line(total_width);

  // The results panel at the left, its right edge dragged to resize it.
  const float lower = std::min(0.55f * total_width, 260.f);
  const float upper = std::max(0.55f * total_width, 400.f);
  app.results_panel_width = std::clamp(app.results_panel_width, lower, std::min(upper, total_width - 8));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float height = std::max(ImGui::GetContentRegionAvail().y, 1.f);
  // The page behind is painted in the panel colour already: the panels and
  // the scroll areas in them add no fill of their own (each fill is a pass
  // over every pixel for a software renderer).
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##results_panel", ImVec2(app.results_panel_width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  draw_results_area(app);
  ImGui::EndChild();

  // The separator on the panel's edge, and its grip.
  const float edge = origin.x + app.results_panel_width;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(edge, origin.y), ImVec2(edge, origin.y + height),
                                      ImGui::ColorConvertFloat4ToU32(border_color()));
  ImGui::SetCursorScreenPos(ImVec2(edge - 3, origin.y));
  ImGui::InvisibleButton("##results_panel_grip", ImVec2(6, height));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (ImGui::IsItemActive()) {
    app.results_panel_width = std::clamp(app.results_panel_width + ImGui::GetIO().MouseDelta.x, lower, upper);
  }

  // The detail pane in the rest.
  ImGui::SetCursorScreenPos(ImVec2(edge + 1, origin.y));
  ImGui::BeginChild("##detail_region", ImVec2(std::max(total_width - app.results_panel_width - 1, 1.f), height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  draw_detail_pane(app);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

void handle_history_popup_input(App& app) {
  if (!app.show_history) return;
  // Keys are the window shell's scan codes.
  if (ImGui::IsKeyPressed(SDL_SCANCODE_ESCAPE, false)) {
    app.show_history = false;
    return;
  }
  ImGuiIO& io = ImGui::GetIO();
  bool clicked = false;
  for (bool down : io.MouseClicked) clicked = clicked || down;
  // Judged against the popup as the user saw it when clicking: the one the
  // last frame drew.
  if (!clicked || !ImGui::IsMousePosValid() || !app.history_popup_area) return;
  const App::HistoryPopupArea& area = *app.history_popup_area;
  ImRect button(area.button_min, area.button_max);
  button.Expand(4);
  if (ImRect(area.popup_min, area.popup_max).Contains(io.MousePos) || button.Contains(io.MousePos)) return;
  app.show_history = false;
  app.history_popup_area.reset();
  // The click only closes the popup: no button, card or field under the
  // pointer takes it, and no window takes the focus for it. Dear ImGui
  // tells a click by these flags and by a press held for no time yet; the
  // button is held a moment already from now on, so no later frame takes
  // the press for a new click either.
  for (size_t b = 0; b < IM_ARRAYSIZE(io.MouseClicked); ++b) {
    if (!io.MouseClicked[b]) continue;
    io.MouseClicked[b] = false;
    io.MouseDoubleClicked[b] = false;
    io.MouseClickedCount[b] = 0;
    io.MouseDownDuration[b] = FLT_MIN;
  }
}

}  // namespace nimbat::app
