#include "src/main/toolkit.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cstring>
#include <functional>

#include "src/main/testing_imgui.h"

namespace nimbat::toolkit {
namespace {

SDL_Event key(uint32_t type, SDL_Scancode code, uint16_t mod = KMOD_NONE, bool repeat = false) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  e.key.keysym.mod = mod;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}

SDL_Event down(SDL_Scancode code, uint16_t mod = KMOD_NONE) { return key(SDL_KEYDOWN, code, mod); }
SDL_Event up(SDL_Scancode code, uint16_t mod = KMOD_NONE) { return key(SDL_KEYUP, code, mod); }

SDL_Event typed(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::strncpy(e.text.text, text, sizeof(e.text.text) - 1);
  return e;
}

SDL_Event button(uint32_t type, int x, int y, uint8_t which = SDL_BUTTON_LEFT) {
  SDL_Event e{};
  e.type = type;
  e.button.button = which;
  e.button.x = x;
  e.button.y = y;
  return e;
}

SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

SDL_Event other(uint32_t type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

// What a frame takes of a queue, from a fresh input.
TEST(ToolkitTest, AFrameTakesEventsWhileTheStateTheyMetHolds) {
  struct Case {
    std::string name;
    std::deque<SDL_Event> events;
    size_t taken;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"press and release", {down(SDL_SCANCODE_RETURN), up(SDL_SCANCODE_RETURN)}, 1},
      {"text then press and release",
       {typed("x"), other(SDL_MOUSEMOTION), down(SDL_SCANCODE_F3), up(SDL_SCANCODE_F3)},
       3},
      {"release of a key pressed earlier", {up(SDL_SCANCODE_DOWN), down(SDL_SCANCODE_UP)}, 2},
      {"press of a key released in the frame", {up(SDL_SCANCODE_M), down(SDL_SCANCODE_M), typed("m")}, 1},
      {"two keys",
       {down(SDL_SCANCODE_LCTRL, KMOD_LCTRL), down(SDL_SCANCODE_F, KMOD_LCTRL), up(SDL_SCANCODE_F, KMOD_LCTRL),
        up(SDL_SCANCODE_LCTRL)},
       2},
      {"the modifier released before its key",
       {down(SDL_SCANCODE_LCTRL, KMOD_LCTRL), down(SDL_SCANCODE_F, KMOD_LCTRL), up(SDL_SCANCODE_LCTRL),
        up(SDL_SCANCODE_F)},
       2},
      {"a modifier pressed after typed text", {down(SDL_SCANCODE_G), typed("g"), down(SDL_SCANCODE_LCTRL, KMOD_LCTRL)}, 2},
      {"typing after a modifier's release", {up(SDL_SCANCODE_LCTRL), down(SDL_SCANCODE_G), typed("g")}, 3},
      {"Caps Lock is not a modifier of the frame",
       {down(SDL_SCANCODE_G), typed("g"), up(SDL_SCANCODE_CAPSLOCK, KMOD_CAPS), down(SDL_SCANCODE_A, KMOD_CAPS)},
       4},
      {"repeats", {down(SDL_SCANCODE_DOWN), key(SDL_KEYDOWN, SDL_SCANCODE_DOWN, 0, true), other(SDL_QUIT)}, 3},
      {"release first in the queue", {up(SDL_SCANCODE_A)}, 1},
      {"click", {motion(5, 5), button(SDL_MOUSEBUTTONDOWN, 5, 5), button(SDL_MOUSEBUTTONUP, 5, 5)}, 2},
      {"pointer moved after a press", {button(SDL_MOUSEBUTTONDOWN, 5, 5), motion(50, 5)}, 1},
      {"pointer moved after a release", {button(SDL_MOUSEBUTTONUP, 5, 5), motion(50, 5)}, 1},
      {"two buttons", {button(SDL_MOUSEBUTTONDOWN, 5, 5), button(SDL_MOUSEBUTTONDOWN, 5, 5, SDL_BUTTON_RIGHT)}, 2},
      {"keys beside a click",
       {button(SDL_MOUSEBUTTONDOWN, 5, 5), down(SDL_SCANCODE_G), typed("g"), button(SDL_MOUSEBUTTONUP, 5, 5)},
       3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameInput().frame_event_count(c.events), c.taken) << c.name;
  }
}

// The window's event path without a window: frames of Dear ImGui fed from a
// queue that holds every event before the first frame runs, as on a machine
// too busy to run a frame between two keys.
class FrameInputTest : public testing::Test {
 protected:
  void SetUp() override {
    testing_util::create_headless_imgui(ImVec2(800, 600));
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.f / 60;
    // The backend's key map: keys are the window shell's scan codes.
    io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
    io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
    io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
    io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // Runs frames as the window's event loop does until the queue is empty,
  // and two more.
  void run(std::deque<SDL_Event> queue, const std::function<void()>& draw) {
    for (int after = 0; after < 2; queue.empty() ? ++after : after) {
      const size_t n = input_.frame_event_count(queue);
      for (size_t i = 0; i < n; ++i) {
        input_.take(ctx_, queue.front());
        queue.pop_front();
      }
      input_.apply_pointer();
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 600));
      ImGui::Begin("page");
      draw();
      ImGui::End();
      ImGui::Render();
      input_.frame_done();
      ASSERT_LT(++frames_, 500);
    }
  }

  // A query box as the search page has it: Ctrl+F gives it the focus (in
  // the frame of the press, the box drawn after), Escape empties it while
  // it has the focus, Enter searches for its text.
  void draw_query_box() {
    if (ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(SDL_SCANCODE_F, true)) ImGui::SetKeyboardFocusHere();
    const bool was_active = ImGui::GetActiveID() == ImGui::GetID("##query");
    if (ImGui::InputText("##query", &query_, ImGuiInputTextFlags_EnterReturnsTrue)) searched_.push_back(query_);
    if (was_active && ImGui::IsKeyPressed(SDL_SCANCODE_ESCAPE, false)) query_.clear();
  }

  Context ctx_;
  FrameInput input_;
  int frames_ = 0;
  std::string query_;
  std::vector<std::string> searched_;
};

// The events of a text typed key by key.
std::vector<SDL_Event> typing(std::string_view text) {
  std::vector<SDL_Event> events;
  for (const char c : text) {
    const auto code = static_cast<SDL_Scancode>(SDL_SCANCODE_A + (c - 'a'));
    const char one[2] = {c, 0};
    events.insert(events.end(), {down(code), typed(one), up(code)});
  }
  return events;
}

TEST_F(FrameInputTest, EveryKeyTypedAfterCtrlFReachesTheBoxInOrder) {
  const SDL_Event ctrl = down(SDL_SCANCODE_LCTRL, KMOD_LCTRL);
  const std::vector<SDL_Event> f_then_ctrl_released = {down(SDL_SCANCODE_F, KMOD_LCTRL),
                                                       up(SDL_SCANCODE_F, KMOD_LCTRL), up(SDL_SCANCODE_LCTRL)};
  const std::vector<SDL_Event> ctrl_then_f_released = {down(SDL_SCANCODE_F, KMOD_LCTRL), up(SDL_SCANCODE_LCTRL),
                                                       up(SDL_SCANCODE_F)};
  const std::vector<SDL_Event> escape = {down(SDL_SCANCODE_ESCAPE), up(SDL_SCANCODE_ESCAPE)};
  const std::vector<SDL_Event> enter = {down(SDL_SCANCODE_RETURN), up(SDL_SCANCODE_RETURN)};
  const auto join = [](std::initializer_list<std::vector<SDL_Event>> parts) {
    std::vector<SDL_Event> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    std::string name;
    // What arrives before a frame runs, burst by burst; frames run until
    // each is taken.
    std::vector<std::vector<SDL_Event>> bursts;
    std::vector<std::string> searched;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"all at once, F released first", {join({{ctrl}, f_then_ctrl_released, typing("gamma")})}, {}, "gamma"},
      {"all at once, Ctrl released first", {join({{ctrl}, ctrl_then_f_released, typing("gamma")})}, {}, "gamma"},
      {"Ctrl pressed in a frame of its own", {{ctrl}, join({ctrl_then_f_released, typing("gamma")})}, {}, "gamma"},
      {"Escape, Ctrl+F, a word and Enter",
       {join({escape, {ctrl}, ctrl_then_f_released, typing("delta"), enter})},
       {"delta"},
       "delta"},
      // After a search the box has no focus: Ctrl+F first, so that Escape
      // empties it.
      {"two rounds of Ctrl+F, Escape, Ctrl+F, a word and Enter",
       {join({{ctrl}, ctrl_then_f_released, escape, {ctrl}, ctrl_then_f_released, typing("delta"), enter}),
        {ctrl},
        join({ctrl_then_f_released, escape, {ctrl}, ctrl_then_f_released, typing("word"), enter})},
       {"delta", "word"},
       "word"},
  };
  for (const Case& c : cases) {
    query_.clear();
    searched_.clear();
    ImGui::ClearActiveID();
    for (const auto& burst : c.bursts) run(std::deque<SDL_Event>(burst.begin(), burst.end()), [&] { draw_query_box(); });
    EXPECT_EQ(searched_, c.searched) << c.name;
    EXPECT_EQ(query_, c.left) << c.name;
  }
}

// A click is judged where it was made, and a second click in a row is one
// of its own, whatever the pointer did before the frame ran.
TEST_F(FrameInputTest, AClickCountsWhereItWasMade) {
  int target_clicks = 0;
  std::vector<ImVec2> clicks_elsewhere;
  int double_clicks = 0;
  const auto draw = [&] {
    ImGui::SetCursorPos(ImVec2(100, 100));
    if (ImGui::Button("target", ImVec2(100, 40))) ++target_clicks;
    const ImGuiIO& io = ImGui::GetIO();
    if (io.MouseClicked[0] && !ImGui::IsItemHovered()) clicks_elsewhere.push_back(io.MousePos);
    if (io.MouseDoubleClicked[0]) ++double_clicks;
  };
  // Clicked outside the button, then the pointer moved onto it before the
  // frame ran.
  run({motion(400, 400), button(SDL_MOUSEBUTTONDOWN, 400, 400), button(SDL_MOUSEBUTTONUP, 400, 400),
       motion(150, 120)},
      draw);
  EXPECT_EQ(target_clicks, 0);
  ASSERT_EQ(clicks_elsewhere.size(), 1u);
  EXPECT_EQ(clicks_elsewhere[0].x, 400);
  EXPECT_EQ(clicks_elsewhere[0].y, 400);

  // Clicked on the button, then the pointer moved away before the frame
  // ran.
  run({motion(150, 120), button(SDL_MOUSEBUTTONDOWN, 150, 120), button(SDL_MOUSEBUTTONUP, 150, 120),
       motion(400, 400)},
      draw);
  EXPECT_EQ(target_clicks, 1);

  // A double click on the button, all four events before one frame.
  run({motion(150, 120), button(SDL_MOUSEBUTTONDOWN, 150, 120), button(SDL_MOUSEBUTTONUP, 150, 120),
       button(SDL_MOUSEBUTTONDOWN, 150, 120), button(SDL_MOUSEBUTTONUP, 150, 120)},
      draw);
  EXPECT_EQ(target_clicks, 3);
  EXPECT_EQ(double_clicks, 1);

  // The pointer left the window: Dear ImGui knows of no position, unless a
  // button held drags on outside it.
  SDL_Event leave = other(SDL_WINDOWEVENT);
  leave.window.event = SDL_WINDOWEVENT_LEAVE;
  run({leave}, [] { EXPECT_FALSE(ImGui::IsMousePosValid()); });
  run({motion(150, 120), button(SDL_MOUSEBUTTONDOWN, 150, 120), leave, motion(-20, 120)},
      [] { EXPECT_TRUE(ImGui::IsMousePosValid()); });
  EXPECT_EQ(ImGui::GetIO().MousePos.x, -20);
  run({button(SDL_MOUSEBUTTONUP, -20, 120)}, [] {});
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
