#include "src/main/toolkit.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>

#include "src/main/testing_imgui.h"

namespace nimbat::toolkit {
namespace {

SDL_Event key(uint32_t type, SDL_Scancode code) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  return e;
}

SDL_Event other(uint32_t type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

TEST(ToolkitTest, KeyReleaseOfAKeyPressedInTheSameFrameWaitsForTheNextFrame) {
  const auto down = [](SDL_Scancode c) { return key(SDL_KEYDOWN, c); };
  const auto up = [](SDL_Scancode c) { return key(SDL_KEYUP, c); };
  struct Case {
    std::string name;
    std::deque<SDL_Event> events;
    size_t taken;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"press and release", {down(SDL_SCANCODE_RETURN), up(SDL_SCANCODE_RETURN)}, 1},
      {"text then press and release",
       {other(SDL_TEXTINPUT), other(SDL_MOUSEMOTION), down(SDL_SCANCODE_F3), up(SDL_SCANCODE_F3)},
       3},
      {"release of a key pressed earlier", {up(SDL_SCANCODE_DOWN), down(SDL_SCANCODE_UP)}, 2},
      {"two keys", {down(SDL_SCANCODE_LCTRL), down(SDL_SCANCODE_F), up(SDL_SCANCODE_F), up(SDL_SCANCODE_LCTRL)}, 2},
      {"repeats", {down(SDL_SCANCODE_DOWN), down(SDL_SCANCODE_DOWN), other(SDL_QUIT)}, 3},
      {"release first in the queue", {up(SDL_SCANCODE_A)}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_event_count(c.events), c.taken) << c.name;
  }

  // Fed frame by frame, every press is seen in a frame of its own.
  std::deque<SDL_Event> queue = {down(SDL_SCANCODE_DOWN), up(SDL_SCANCODE_DOWN), down(SDL_SCANCODE_DOWN),
                                 up(SDL_SCANCODE_DOWN)};
  std::vector<size_t> frames;
  while (!queue.empty()) {
    const size_t n = frame_event_count(queue);
    frames.push_back(n);
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(frames, (std::vector<size_t>{1, 2, 1}));
}

TEST(ToolkitTest, ContextTitleFontsAndRepaint) {
  Context ctx;
  ctx.set_title("Nimbat-AI File Index & Search System");
  EXPECT_EQ(ctx.title(), "Nimbat-AI File Index & Search System");
  EXPECT_EQ(ctx.font(13), nullptr);  // nothing built yet
  ctx.request_repaint();             // no event loop: only recorded
  ctx.request_repaint_after(std::chrono::milliseconds(100));

  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing written to the working folder
  ASSERT_TRUE(ctx.build_pending_fonts());
  ASSERT_NE(ctx.font(13), nullptr);
  EXPECT_FLOAT_EQ(ctx.font(13)->FontSize, 13);
  EXPECT_FLOAT_EQ(ctx.font(14)->FontSize, 14);
  EXPECT_FLOAT_EQ(ctx.font(18)->FontSize, 16);  // nearest built size
  EXPECT_FLOAT_EQ(ctx.font(30)->FontSize, 22);
  EXPECT_EQ(ctx.font(12, FontFamily::kMonospace), ctx.font(12));  // same list, same font
  // Every size is built alike: the body size needs no build of its own.
  ctx.set_body_text_size(15);
  EXPECT_FALSE(ctx.build_pending_fonts());
  EXPECT_EQ(ImGui::GetIO().FontDefault, ctx.font(15));
  ImGui::DestroyContext();
}

// A field of Dear ImGui driven as the window drives it: typed text and
// pastes arrive, and copies leave, as the user's text, characters above
// U+FFFF included; the application reads the field back through the
// context.
TEST(ToolkitTest, TypedAndPastedCharactersAboveU10000ReachTheFieldsText) {
  Context ctx;
  testing_util::create_headless_imgui(ImVec2(800, 600));
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 1.f / 60;
  // The system's clipboard, as the window shell's functions would keep it.
  static std::string system_clipboard;
  system_clipboard = "🎉 glimmerstone";
  io.GetClipboardTextFn = [](void*) { return system_clipboard.c_str(); };
  io.SetClipboardTextFn = [](void*, const char* text) { system_clipboard = text; };
  ctx.route_clipboard_through_fields();
  for (const ImGuiKey k : {ImGuiKey_V, ImGuiKey_A, ImGuiKey_C}) io.KeyMap[k] = 'A' + k;

  char buffer[256] = {};
  bool active = false;
  const auto frame = [&](bool focus = false) {
    ImGui::NewFrame();
    ImGui::Begin("window");
    if (focus) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##field", buffer, sizeof(buffer));
    active = ImGui::IsItemActive();
    ImGui::End();
    ImGui::Render();
  };
  const auto shortcut = [&](ImGuiKey k) {
    io.KeyCtrl = true;
    io.KeysDown[io.KeyMap[k]] = true;
    frame();
    io.KeysDown[io.KeyMap[k]] = false;
    io.KeyCtrl = false;
    frame();
  };
  frame(true);
  frame();
  frame();
  ASSERT_TRUE(active);

  shortcut(ImGuiKey_V);
  EXPECT_EQ(ctx.text_of_field(buffer), "🎉 glimmerstone");
  ctx.add_typed_text(" 🦊x");
  frame();
  EXPECT_EQ(ctx.text_of_field(buffer), "🎉 glimmerstone 🦊x");
  shortcut(ImGuiKey_A);
  shortcut(ImGuiKey_C);
  EXPECT_EQ(system_clipboard, "🎉 glimmerstone 🦊x");

  // What the application copies itself, outside a field, is not touched,
  // whatever characters it holds.
  ImGui::ClearActiveID();
  const std::string passage = "\uFDD0 a passage 🎉";
  ImGui::SetClipboardText(passage.c_str());
  EXPECT_EQ(system_clipboard, passage);
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace nimbat::toolkit
