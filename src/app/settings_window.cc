// The settings window's body: the heading and the appearance card with the
// language and the theme choices, both applied at once.
#include "src/app/panels.h"
#include "src/app/texts.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"

namespace nimbat::app {

namespace {

constexpr float kChoiceSize = 12;


// One choice button: the current value drawn selected.
bool choice_button(const toolkit::Context& ctx, std::string_view text, std::string_view id, bool selected) {
  ButtonStyle style;
  style.text_size = kChoiceSize;
  style.text = selected ? on_accent_color() : secondary_text_color();
  style.fill = selected ? accent_color() : secondary_fill_color();
  style.outline = selected ? accent_color() : border_color();
  style.rounding = 6;
  style.min_size = ImVec2(72, 28);
  const bool clicked = styled_button(ctx, text, style, id);
  ctx.note_item(std::string(id));
  return clicked;
}

// A row of `height`: title and description at the left, the choice buttons
// (given in order, the first at the right edge) at the right.
template <class Value>
std::optional<Value> choice_row(const toolkit::Context& ctx, const TextPair& title, const TextPair& description,
                                float right, const std::vector<std::pair<Value, std::string>>& choices,
                                const std::vector<std::string>& ids, Value current) {
  const float height = 48;
  const float top = ImGui::GetCursorPosY();
  const float left = ImGui::GetCursorPosX();
  ImGui::BeginGroup();
  label(ctx, title.get(), 13, text_color());
  label(ctx, description.get(), 11, hint_color());
  ImGui::EndGroup();
  const float text_height = ImGui::GetItemRectSize().y;
  ImGui::SetCursorPosY(top + (height - text_height) / 2);
  std::optional<Value> chosen;
  float x = right;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  for (size_t i = 0; i < choices.size(); ++i) {
    ButtonStyle measure;
    measure.text_size = kChoiceSize;
    measure.min_size = ImVec2(72, 28);
    x -= styled_button_width(ctx, choices[i].second, measure);
    ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetWindowPos().y + top - ImGui::GetScrollY() + (height - 28) / 2));
    if (choice_button(ctx, choices[i].second, ids[i], choices[i].first == current)) chosen = choices[i].first;
    x -= spacing;
  }
  ImGui::SetCursorPos(ImVec2(left, top + height));
  return chosen;
}

}  // namespace

// The window sizes itself to its content: the content has a fixed width.
constexpr float kContentWidth = 400;

void draw_settings_window(App& app, const toolkit::Context& ctx) {
  ImGui::Dummy(ImVec2(kContentWidth, 0));
  // Heading: the icon on a tinted box, the product name and the subtitle.
  {
    Framed icon({8, 8, 8, 8}, with_alpha(accent_color(), 26), std::nullopt, 10, text_width(ctx, "⚙️", 22) + 16);
    label(ctx, "⚙️", 22, text_color());
  }
  ImGui::SameLine(0, 10);
  ImGui::BeginGroup();
  label(ctx, "NimbatSearch", 16, text_color());
  label(ctx, text::kSettingsSubtitle.get(), 11, hint_color());
  ImGui::EndGroup();
  add_space(14);
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float width = kContentWidth;
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + width, p.y), ImGui::ColorConvertFloat4ToU32(border_color()));
    ImGui::Dummy(ImVec2(width, 1));
  }
  add_space(12);

  Framed card({14, 14, 12, 12}, page_color(), border_color(), 10, kContentWidth);
  const float right = card.content_right();
  label(ctx, std::string("🎨 ") + std::string(text::kAppearance.get()), 13, text_color());
  add_space(10);

  const Lang lang = ui_is_english() ? Lang::kEn : Lang::kZh;
  if (auto chosen = choice_row<Lang>(ctx, text::kInterfaceLanguage, text::kInterfaceLanguageHint, right,
                                     {{Lang::kZh, "中文"}, {Lang::kEn, "English"}}, {"lang_zh", "lang_en"}, lang)) {
    UI_LANGUAGE.store(*chosen == Lang::kEn ? 1 : 0, std::memory_order_relaxed);
    app.settings.lang = *chosen;
    ctx.set_title(std::string(text::kWindowTitle.get()));
  }
  add_space(2);
  const ThemeMode theme = ui_is_dark() ? ThemeMode::kDark : ThemeMode::kLight;
  if (auto chosen = choice_row<ThemeMode>(
          ctx, text::kThemeRow, text::kThemeRowHint, right,
          {{ThemeMode::kLight, std::string(text::kThemeButtonLight.get())},
           {ThemeMode::kDark, std::string(text::kThemeButtonDark.get())}},
          {"theme_light", "theme_dark"}, theme)) {
    UI_THEME.store(*chosen == ThemeMode::kDark ? 1 : 0, std::memory_order_relaxed);
    app.settings.theme = *chosen;
    apply_theme(ctx);
  }
  add_space(2);
}

}  // namespace nimbat::app
