#include "src/main/toolkit.h"

#include <SDL_opengl.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#include <imgui_internal.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "engine/common/heap_trim.h"
#include "src/main/close_signals.h"
#include "src/main/emoji_glyphs.h"
#include "src/main/field_text.h"
#include "src/main/frame_schedule.h"
#include "src/main/glyph_atlas.h"

namespace nimbat::toolkit {

using Clock = std::chrono::steady_clock;

// An item's rectangle for the window test's report.
struct ImRect4 {
  float x0, y0, x1, y1;
};

struct Context::State {
  Clock::time_point start = Clock::now();
  // SDL's event type for wake-ups; 0 while no event loop runs.
  std::atomic<uint32_t> wake_event{0};
  // A requested repaint time (steady clock, ns since epoch); max = none.
  std::atomic<int64_t> repaint_at{std::numeric_limits<int64_t>::max()};

  // Main thread only.
  double input_time = 0;
  // The picture on screen is stale although the draw data may not show it.
  bool invalidated = false;
  bool report_items = false;
  std::map<std::string, ImRect4, std::less<>> items;
  std::string title;
  bool title_pending = false;
  FontDefinitions fonts = FontDefinitions::defaults();
  bool fonts_pending = true;
  float body_size = 13;
  // Characters every text size has from its build on (add_glyph_text).
  std::set<ImWchar> every_size;
  GlyphAtlas glyphs;
  FieldText field_text;
  // The clipboard functions that route_clipboard_through_fields wrapped,
  // and the field form of the last paste (Dear ImGui keeps the pointer
  // until the next call).
  const char* (*clipboard_get)(void*) = nullptr;
  void (*clipboard_set)(void*, const char*) = nullptr;
  void* clipboard_user_data = nullptr;
  std::string pasted;
};

namespace {

int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

FontDefinitions FontDefinitions::defaults() {
  FontDefinitions defs;
  defs.font_data["default"] = FontData{};
  defs.proportional = {"default"};
  defs.monospace = {"default"};
  return defs;
}

Context::Context() : state_(std::make_shared<State>()) {}

void Context::request_repaint() const { request_repaint_after(std::chrono::milliseconds(0)); }

void Context::request_repaint_after(std::chrono::milliseconds delay) const {
  const int64_t at = to_ns(Clock::now() + delay);
  int64_t current = state_->repaint_at.load(std::memory_order_relaxed);
  while (at < current && !state_->repaint_at.compare_exchange_weak(current, at, std::memory_order_relaxed)) {
  }
  if (delay.count() == 0) {
    if (const uint32_t type = state_->wake_event.load(std::memory_order_acquire); type != 0) {
      SDL_Event event{};
      event.type = type;
      SDL_PushEvent(&event);
    }
  }
}

void Context::set_title(std::string title) const {
  state_->title = std::move(title);
  state_->title_pending = true;
}

const std::string& Context::title() const { return state_->title; }

void Context::invalidate() const { state_->invalidated = true; }

void Context::set_fonts(FontDefinitions definitions) const {
  state_->fonts = std::move(definitions);
  state_->fonts_pending = true;
}

const FontDefinitions& Context::fonts() const { return state_->fonts; }

void Context::set_body_text_size(float size) const {
  state_->body_size = size;
  if (state_->glyphs.built() && ImGui::GetCurrentContext()) ImGui::GetIO().FontDefault = font(size);
}

ImFont* Context::font(float size, FontFamily family) const { return state_->glyphs.font(size, family); }

bool Context::build_pending_fonts() const {
  if (!state_->fonts_pending) return false;
  state_->fonts_pending = false;
  state_->glyphs.build(state_->fonts, state_->every_size);
  ImGui::GetIO().FontDefault = font(state_->body_size);
  return true;
}

void Context::add_glyph_text(std::string_view text) const {
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    unsigned int c = 0;
    at += std::max(ImTextCharFromUtf8(&c, at, end), 1);
    if (c >= 0x80 && c <= 0xFFFF) state_->every_size.insert(static_cast<ImWchar>(c));
  }
  state_->glyphs.want_everywhere(text);
}

std::string Context::field_form(std::string_view text) const { return state_->field_text.field_form(text); }

std::string Context::text_of_field(std::string_view field) const { return state_->field_text.text_of(field); }

void Context::add_typed_text(std::string_view text) const {
  const std::string field = state_->field_text.field_form(text);
  ImGui::GetIO().AddInputCharactersUTF8(field.c_str());
}

namespace {

const char* paste_in_field_form(void* user_data) {
  auto* state = static_cast<Context::State*>(user_data);
  const char* text = state->clipboard_get ? state->clipboard_get(state->clipboard_user_data) : nullptr;
  if (!text) return nullptr;
  state->pasted = state->field_text.field_form(text);
  return state->pasted.c_str();
}

void copy_from_field_form(void* user_data, const char* text) {
  auto* state = static_cast<Context::State*>(user_data);
  if (!state->clipboard_set) return;
  // Only a field copies its own form; the application's texts (a passage
  // of a document) are copied as they are.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) {
    state->clipboard_set(state->clipboard_user_data, state->field_text.text_of(text).c_str());
  } else {
    state->clipboard_set(state->clipboard_user_data, text);
  }
}

}  // namespace

void Context::route_clipboard_through_fields() const {
  ImGuiIO& io = ImGui::GetIO();
  if (io.GetClipboardTextFn == paste_in_field_form) return;
  state_->clipboard_get = io.GetClipboardTextFn;
  state_->clipboard_set = io.SetClipboardTextFn;
  state_->clipboard_user_data = io.ClipboardUserData;
  io.GetClipboardTextFn = paste_in_field_form;
  io.SetClipboardTextFn = copy_from_field_form;
  io.ClipboardUserData = state_.get();
}

uint64_t Context::glyph_generation() const { return state_->glyphs.generation(); }

double Context::time() const { return std::chrono::duration<double>(Clock::now() - state_->start).count(); }

double Context::input_time() const { return state_->input_time; }

void Context::set_input_time(double seconds) const { state_->input_time = seconds; }

void Context::note_item(std::string_view name) const {
  if (!state_->report_items) return;
  note_rect(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void Context::note_rect(std::string_view name, ImVec2 min, ImVec2 max) const {
  if (!state_->report_items) return;
  state_->items.insert_or_assign(std::string(name), ImRect4{min.x, min.y, max.x, max.y});
}

void Context::keep_items_for_testing() const { state_->report_items = true; }

std::optional<std::pair<ImVec2, ImVec2>> Context::item_for_testing(std::string_view name) const {
  const auto found = state_->items.find(name);
  if (found == state_->items.end()) return std::nullopt;
  const ImRect4& r = found->second;
  return std::pair(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1));
}

namespace {

// The modifiers as Dear ImGui tells them apart.
constexpr uint16_t kFrameModifiers = KMOD_SHIFT | KMOD_CTRL | KMOD_ALT | KMOD_GUI;

bool is_keyboard_event(uint32_t type) {
  return type == SDL_KEYDOWN || type == SDL_KEYUP || type == SDL_TEXTINPUT || type == SDL_TEXTEDITING;
}

// Dear ImGui's index of an SDL mouse button; none for others.
std::optional<size_t> button_index(uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_RIGHT:
      return 1;
    case SDL_BUTTON_MIDDLE:
      return 2;
    case SDL_BUTTON_X1:
      return 3;
    case SDL_BUTTON_X2:
      return 4;
    default:
      return std::nullopt;
  }
}

}  // namespace

size_t FrameInput::frame_event_count(const std::deque<SDL_Event>& events) const {
  std::set<SDL_Scancode> keys_changed;
  std::set<size_t> buttons_changed;
  uint16_t modifiers = modifiers_ & kFrameModifiers;
  // A key press or typed text taken reads the modifiers of the frame.
  bool modifiers_read = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const SDL_Event& e = events[i];
    if (focus_landing_ && is_keyboard_event(e.type)) return i;
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const SDL_Scancode code = e.key.keysym.scancode;
        const bool repeat = e.type == SDL_KEYDOWN && e.key.repeat != 0;
        if (!repeat && keys_changed.contains(code)) return i;
        const uint16_t now = e.key.keysym.mod & kFrameModifiers;
        if (modifiers_read && now != modifiers) return i;
        modifiers = now;
        if (!repeat) keys_changed.insert(code);
        if (e.type == SDL_KEYDOWN) modifiers_read = true;
        break;
      }
      case SDL_TEXTINPUT:
        modifiers_read = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        if (e.button.which == SDL_TOUCH_MOUSEID) break;
        if (const auto index = button_index(e.button.button)) {
          if (buttons_changed.contains(*index)) return i;
          buttons_changed.insert(*index);
        }
        break;
      case SDL_MOUSEMOTION:
        if (e.motion.which != SDL_TOUCH_MOUSEID && !buttons_changed.empty()) return i;
        break;
      default:
        break;
    }
  }
  return events.size();
}

bool FrameInput::take(const Context& ctx, const SDL_Event& event) {
  ImGuiIO& io = ImGui::GetIO();
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const int key = event.key.keysym.scancode;
      if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[key] = event.type == SDL_KEYDOWN;
      modifiers_ = event.key.keysym.mod;
      io.KeyShift = (modifiers_ & KMOD_SHIFT) != 0;
      io.KeyCtrl = (modifiers_ & KMOD_CTRL) != 0;
      io.KeyAlt = (modifiers_ & KMOD_ALT) != 0;
      io.KeySuper = (modifiers_ & KMOD_GUI) != 0;
      return true;
    }
    case SDL_TEXTINPUT:
      ctx.add_typed_text(event.text.text);
      return true;
    case SDL_MOUSEMOTION:
      if (event.motion.which == SDL_TOUCH_MOUSEID) return true;
      pointer_ = ImVec2(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (event.button.which == SDL_TOUCH_MOUSEID) return true;
      pointer_ = ImVec2(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
      if (const auto index = button_index(event.button.button)) buttons_[*index] = event.type == SDL_MOUSEBUTTONDOWN;
      return true;
    case SDL_WINDOWEVENT:
      // A button held keeps the pointer: the shell goes on reporting it
      // outside the window (a drag).
      if (event.window.event == SDL_WINDOWEVENT_LEAVE &&
          std::none_of(buttons_.begin(), buttons_.end(), [](bool down) { return down; })) {
        pointer_.reset();
      }
      return false;
    default:
      return false;
  }
}

void FrameInput::apply_pointer() const {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = pointer_.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
  for (size_t i = 0; i < buttons_.size(); ++i) io.MouseDown[i] = buttons_[i];
}

void FrameInput::frame_done() {
  // Dear ImGui carries a focus request (SetKeyboardFocusHere, Tab) as a
  // tabbing move whose result, and the field's activation, the next frame
  // makes.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const bool pending = g.NavMoveSubmitted || g.NavNextActivateId != 0;
  focus_landing_ = pending && !focus_landing_;
}

namespace {

void write_screenshot(SDL_Window* window, const std::string& path) {
  int width = 0;
  int height = 0;
  SDL_GL_GetDrawableSize(window, &width, &height);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL's rows run bottom-up.
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> flipped(pixels.size());
  for (int y = 0; y < height; ++y) {
    std::copy_n(pixels.data() + static_cast<size_t>(height - 1 - y) * stride, stride,
                flipped.data() + static_cast<size_t>(y) * stride);
  }
  stbi_write_png(path.c_str(), width, height, 4, flipped.data(), static_cast<int>(stride));
}

void write_window_report(SDL_Window* window, const std::string& path) {
  int width = 0;
  int height = 0;
  SDL_GetWindowSize(window, &width, &height);
  if (std::FILE* file = std::fopen(path.c_str(), "we")) {
    std::fprintf(file, "%s\n%dx%d\n", SDL_GetWindowTitle(window), width, height);
    std::fclose(file);
  }
}

// Replaced whole through a rename, so that a reader never sees half a
// report.
void write_item_report(const std::map<std::string, ImRect4, std::less<>>& items, const std::string& path) {
  const std::string temp = path + ".tmp";
  std::FILE* file = std::fopen(temp.c_str(), "we");
  if (!file) return;
  for (const auto& [name, r] : items) std::fprintf(file, "%s %.1f %.1f %.1f %.1f\n", name.c_str(), r.x0, r.y0, r.x1, r.y1);
  std::fclose(file);
  std::rename(temp.c_str(), path.c_str());
}

// The CPU time the calling thread has used, in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Idle time after which the heap freed since is handed back.
constexpr auto kTrimAfterIdle = std::chrono::seconds(1);

// Whether the shell may have lost the window's pixels or shown it anew:
// the picture is presented again even if unchanged.
bool shows_window_anew(uint8_t window_event) {
  switch (window_event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
      return true;
    default:
      return false;
  }
}

// Frames that Dear ImGui's own timers need and no input announces: the
// text cursor's blink while a text field is active, and the repeats of a
// mouse button held still (repeating buttons, scrollbar arrows).
void request_timed_frames(const Context& ctx) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.IO.ConfigInputTextCursorBlink && g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId) {
    const double seconds = caret_flip_in(g.InputTextState.CursorAnim);
    // A millisecond past the flip, so that the frame sees it.
    ctx.request_repaint_after(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)) + 1));
  }
  if (ImGui::IsAnyMouseDown()) ctx.request_repaint_after(FrameSchedule::kAnimationStep);
}

// Whether textures can take their colour channels from other channels
// (OpenGL 3.3), which lets the font atlas be one byte per pixel.
bool has_texture_swizzle() {
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0;
  int minor = 0;
  if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2) return false;
  return major > 3 || (major == 3 && minor >= 3);
}

// A new texture, bound, smoothed and clamped at its edges; a coverage-only
// one is drawn as white with its one channel as alpha.
GLuint new_bound_texture(bool coverage_only) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (coverage_only) {
    const GLint white_with_alpha[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
  }
  return texture;
}

// The font atlas's texture, made by the toolkit rather than the renderer
// backend, which would keep a four-byte copy of every pixel in the atlas
// and another in the texture. The texture holds each pixel's coverage once
// where OpenGL can draw it as white with that coverage as alpha, as the
// backend's four bytes would be drawn. The atlas keeps its one-byte pixels:
// glyphs added later are copied from there, their rows only, into the same
// texture, whose name never changes (draw lists of a frame refer to it).
class FontTexture {
 public:
  FontTexture() = default;
  FontTexture(const FontTexture&) = delete;
  FontTexture& operator=(const FontTexture&) = delete;
  ~FontTexture() {
    if (texture_ != 0) glDeleteTextures(1, &texture_);
  }

  // The texture's largest side the renderer takes.
  static int max_size() {
    GLint size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    return size;
  }

  // Brings the texture up to date with what changed in the atlas.
  void sync(ImFontAtlas& atlas, const GlyphAtlas::TextureChange& change) {
    if (!atlas.TexPixelsAlpha8) return;
    const bool coverage_only = has_texture_swizzle();
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLint previous_alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous_alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const bool whole = change.whole || texture_ == 0 || height_ != atlas.TexHeight || width_ != atlas.TexWidth;
    if (texture_ == 0) texture_ = new_bound_texture(coverage_only);
    glBindTexture(GL_TEXTURE_2D, texture_);
    const int first = whole ? 0 : std::clamp(change.first_row, 0, atlas.TexHeight);
    const int end = whole ? atlas.TexHeight : std::clamp(change.end_row, first, atlas.TexHeight);
    const unsigned char* rows = atlas.TexPixelsAlpha8 + static_cast<size_t>(first) * atlas.TexWidth;
    std::vector<uint32_t> rgba;
    if (!coverage_only) {
      // White with the coverage as alpha, four bytes a pixel.
      rgba.resize(static_cast<size_t>(end - first) * atlas.TexWidth);
      for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = IM_COL32(255, 255, 255, rows[i]);
    }
    const GLenum format = coverage_only ? GL_RED : GL_RGBA;
    const void* data = coverage_only ? static_cast<const void*>(rows) : static_cast<const void*>(rgba.data());
    if (whole) {
      glTexImage2D(GL_TEXTURE_2D, 0, coverage_only ? GL_R8 : GL_RGBA, atlas.TexWidth, atlas.TexHeight, 0, format,
                   GL_UNSIGNED_BYTE, data);
      width_ = atlas.TexWidth;
      height_ = atlas.TexHeight;
    } else if (end > first) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, atlas.TexWidth, end - first, format, GL_UNSIGNED_BYTE, data);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, previous_alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture_)));
  }

 private:
  GLuint texture_ = 0;
  int width_ = 0;
  int height_ = 0;
};

class Window {
 public:
  ~Window() {
    if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
    if (imgui_sdl_) ImGui_ImplSDL2_Shutdown();
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    if (gl_) SDL_GL_DeleteContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    if (sdl_) SDL_Quit();
  }

  quillon::Result<void, std::string> open(const NativeOptions& options) {
    // SIGTERM, SIGINT and SIGHUP are the program's own (close_signals.h):
    // the shell must not put handlers of its own in their place.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return sdl_error("SDL_Init");
    sdl_ = true;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    const auto flags = static_cast<SDL_WindowFlags>(SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    window_ = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               options.inner_width, options.inner_height, flags);
    if (!window_) return sdl_error("SDL_CreateWindow");
    SDL_SetWindowMinimumSize(window_, options.min_inner_width, options.min_inner_height);
    if (!options.icon.rgba.empty()) {
      SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
          const_cast<uint8_t*>(options.icon.rgba.data()), options.icon.width, options.icon.height, 32,
          options.icon.width * 4, SDL_PIXELFORMAT_RGBA32);
      if (icon) {
        SDL_SetWindowIcon(window_, icon);
        SDL_FreeSurface(icon);
      }
    }
    gl_ = SDL_GL_CreateContext(window_);
    if (!gl_) return sdl_error("SDL_GL_CreateContext");
    SDL_GL_MakeCurrent(window_, gl_);
    SDL_GL_SetSwapInterval(1);

    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // kept in the storage instead
    ImGui::StyleColorsLight();
    imgui_sdl_ = ImGui_ImplSDL2_InitForOpenGL(window_, gl_);
    imgui_gl_ = ImGui_ImplOpenGL3_Init("#version 130");
    if (!imgui_sdl_ || !imgui_gl_) return quillon::Err(std::string("Dear ImGui backends failed to start"));
    // The backend makes its shaders with the first frame, and the font
    // texture with them from the atlas as it is then. Made now, while the
    // atlas holds only the built-in font, and that texture dropped: the
    // toolkit makes the font texture itself (FontTexture).
    if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) return quillon::Err(std::string("Dear ImGui's renderer failed to start"));
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    return {};
  }

  SDL_Window* window() const { return window_; }

 private:
  static quillon::Result<void, std::string> sdl_error(const char* what) {
    return quillon::Err(std::string(what) + ": " + SDL_GetError());
  }

  bool sdl_ = false;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  bool imgui_sdl_ = false;
  bool imgui_gl_ = false;
};

}  // namespace

unsigned int upload_texture(const TexturePixels& pixels) {
  if (pixels.coverage_only && !has_texture_swizzle()) return 0;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  const GLuint texture = new_bound_texture(pixels.coverage_only);
  GLint previous_alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous_alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (pixels.coverage_only) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, pixels.width, pixels.height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pixels.width, pixels.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, previous_alignment);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return texture;
}

quillon::Result<void, std::string> run_native(std::string_view app_name, NativeOptions options, AppCreator creator) {
  Window window;
  QUILLON_TRY(window.open(options));
  SDL_Window* sdl_window = window.window();

  const auto storage_folder = storage_dir(app_name);
  const std::optional<std::filesystem::path> storage_file =
      storage_folder ? std::optional(*storage_folder / kStorageFileName) : std::nullopt;
  std::optional<Storage> storage;
  if (storage_file) storage = Storage::load_file(*storage_file);

  FontTexture font_texture;
  Context ctx;
  auto state = ctx.state();
  state->title = options.title;
  ctx.route_clipboard_through_fields();
  state->glyphs.set_max_height(FontTexture::max_size());
  auto sync_font_texture = [&] {
    if (const auto change = state->glyphs.take_texture_change()) font_texture.sync(*ImGui::GetIO().Fonts, *change);
  };
  ctx.build_pending_fonts();
  sync_font_texture();

  CreationContext creation{ctx, storage ? &*storage : nullptr};
  std::unique_ptr<AppInterface> app = creator(creation);
  // A title set while the application was built shows before the first frame.
  if (state->title_pending) {
    state->title_pending = false;
    SDL_SetWindowTitle(sdl_window, state->title.c_str());
  }
  if (app->persist_toolkit_memory() && storage) {
    if (auto memory = storage->get_string(kToolkitMemoryKey)) {
      ImGui::LoadIniSettingsFromMemory(memory->data(), memory->size());
    }
  }

  auto save = [&] {
    if (!storage) return;
    app->save(*storage);
    if (app->persist_toolkit_memory()) {
      size_t size = 0;
      const char* memory = ImGui::SaveIniSettingsToMemory(&size);
      storage->set_string(kToolkitMemoryKey, std::string(memory, size));
    }
    // A storage that cannot be written costs only the UI state.
    (void)storage->save_file(*storage_file);
  };

  const uint32_t wake = SDL_RegisterEvents(1);
  if (wake != static_cast<uint32_t>(-1)) state->wake_event.store(wake, std::memory_order_release);

  state->report_items = !options.for_testing.item_report_path.empty();
  struct FrameTime {
    double start, total_ms, update_ms;
    bool presented;
    double cpu_ms;
  };
  std::vector<FrameTime> frame_times;
  std::deque<SDL_Event> queued;
  FrameInput input;
  FrameSchedule schedule;
  auto last_frame = Clock::now();
  bool heap_to_trim = true;
  bool running = true;
  int frames = 0;
  auto last_save = Clock::now();
  while (running) {
    // A signal asking the program to close ends the loop as the window's
    // close does; the wake-up below comes at least every 100 ms.
    if (main::close_signal_received()) break;
    // Wait for input, a wake-up or the next requested repaint, at most
    // 100 ms: the wake-up that looks for the workers' messages.
    if (queued.empty()) {
      const int64_t now_ns = to_ns(Clock::now());
      const int64_t until = state->repaint_at.load(std::memory_order_relaxed);
      int64_t wait_ms = 100;
      if (schedule.frame_now()) {
        wait_ms = 0;
      } else if (until != std::numeric_limits<int64_t>::max()) {
        wait_ms = std::clamp<int64_t>((until - now_ns + 999'999) / 1'000'000, 0, 100);
      }
      SDL_Event event;
      if (wait_ms > 0 ? SDL_WaitEventTimeout(&event, static_cast<int>(wait_ms)) : SDL_PollEvent(&event)) {
        queued.push_back(event);
      }
    }
    SDL_Event more;
    while (SDL_PollEvent(&more)) queued.push_back(more);

    // A worker's repaint request arrives as the wake event: it stands for
    // a message, not for input.
    Wake woke;
    std::erase_if(queued, [&](const SDL_Event& e) {
      if (e.type != wake || wake == static_cast<uint32_t>(-1)) return false;
      woke.message = true;
      return true;
    });
    const size_t take = input.frame_event_count(queued);
    // Keys held back for a focus change still call for the frame that
    // makes it.
    woke.input = !queued.empty();
    woke.repaint_due = state->repaint_at.load(std::memory_order_relaxed) <= to_ns(Clock::now());
    woke.message = woke.message || app->has_pending_messages();
    if (state->invalidated) {
      state->invalidated = false;
      schedule.invalidate();
    }

    if (schedule.wants_frame(woke)) {
      // Requests made from here on are for later frames.
      state->repaint_at.store(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
      for (size_t i = 0; i < take; ++i) {
        const SDL_Event& event = queued.front();
        if (event.type == SDL_QUIT ||
            (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
             event.window.windowID == SDL_GetWindowID(sdl_window))) {
          running = false;
        }
        if (event.type == SDL_WINDOWEVENT && shows_window_anew(event.window.event)) schedule.invalidate();
        // Keys, text and the pointer as of this event: the backend reads the
        // shell's current state, which may already be past events that
        // later frames take.
        if (!input.take(ctx, event)) ImGui_ImplSDL2_ProcessEvent(&event);
        queued.pop_front();
      }
      if (!running) break;

      const auto frame_start = Clock::now();
      const double frame_cpu_start = thread_cpu_ms();
      if (ctx.build_pending_fonts()) schedule.invalidate();
      // The pictures of characters that wait for them, within the frame's
      // budget; a full atlas is built anew here.
      if (state->glyphs.start_frame()) {
        ImGui::GetIO().FontDefault = ctx.font(state->body_size);
        schedule.invalidate();
      }
      sync_font_texture();
      ctx.set_input_time(ctx.time());
      state->items.clear();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplSDL2_NewFrame();
      input.apply_pointer();
      ImGui::NewFrame();
      app->update(ctx);
      ImGui::Render();
      input.frame_done();
      // Text Dear ImGui drew before its characters were asked for shows the
      // fallback glyph: that picture is dropped, and the next frame, with
      // their glyphs, follows at once.
      const bool redraw = state->glyphs.finish_frame();
      sync_font_texture();
      const auto updated = Clock::now();
      ++frames;
      const bool closing =
          options.for_testing.close_after_frames && frames >= *options.for_testing.close_after_frames;
      // The test hooks count frames: they keep them coming until they close
      // the window, and the last one is drawn for its screenshot.
      if (options.for_testing.close_after_frames) ctx.request_repaint_after(FrameSchedule::kAnimationStep);
      if (closing) schedule.invalidate();
      const uint64_t picture = hash_draw_data(*ImGui::GetDrawData());
      const bool present = (!redraw || closing) && schedule.should_present(picture);
      if (present) {
        const ImGuiIO& io = ImGui::GetIO();
        glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                   static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
        const auto clear = app->clear_color();
        glClearColor(clear[0], clear[1], clear[2], clear[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (closing && !options.for_testing.screenshot_path.empty()) {
          write_screenshot(sdl_window, options.for_testing.screenshot_path);
        }
        SDL_GL_SwapWindow(sdl_window);
      }
      if (closing && !options.for_testing.window_report_path.empty()) {
        write_window_report(sdl_window, options.for_testing.window_report_path);
      }
      if (const auto step = schedule.frame_done(woke.input, picture, present)) {
        ctx.request_repaint_after(*step);
      }
      if (redraw) schedule.invalidate();
      // Room for the next frames' new characters, made while no frame's
      // draw data refers to the glyphs' places.
      state->glyphs.keep_room();
      // Characters drawn as nothing so far get their pictures in the next
      // frames, a budget at a time.
      if (state->glyphs.waiting()) ctx.request_repaint();
      request_timed_frames(ctx);
      if (!options.for_testing.frame_times_path.empty()) {
        using Ms = std::chrono::duration<double, std::milli>;
        frame_times.push_back({ctx.input_time(), Ms(Clock::now() - frame_start).count(),
                               Ms(updated - frame_start).count(), present, thread_cpu_ms() - frame_cpu_start});
      }
      if (state->report_items) write_item_report(state->items, options.for_testing.item_report_path);
      if (closing) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
      }
      last_frame = Clock::now();
      heap_to_trim = true;
    } else if (heap_to_trim && Clock::now() - last_frame >= kTrimAfterIdle) {
      // What the last frames and the workers freed (an old result list, a
      // closed document, a search's buffers) goes back to the system once
      // the window is idle, rather than staying resident for good.
      heap_to_trim = false;
      quillon::trim_heap();
    }

    if (state->title_pending) {
      state->title_pending = false;
      SDL_SetWindowTitle(sdl_window, state->title.c_str());
    }
    if (Clock::now() - last_save >= app->auto_save_interval()) {
      save();
      last_save = Clock::now();
    }
  }

  state->wake_event.store(0, std::memory_order_release);
  // Closed for the user from now on: what follows (the workers called off
  // and waited for) takes a moment the window need not show.
  SDL_HideWindow(sdl_window);
  if (!options.for_testing.frame_times_path.empty()) {
    if (std::FILE* file = std::fopen(options.for_testing.frame_times_path.c_str(), "we")) {
      const double now_unix =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::fprintf(file, "start %.4f\n", now_unix - ctx.time());
      for (const FrameTime& t : frame_times) {
        std::fprintf(file, "%.4f %.3f %.3f %d %.3f\n", t.start, t.total_ms, t.update_ms, t.presented ? 1 : 0,
                     t.cpu_ms);
      }
      std::fclose(file);
    }
  }
  if (!options.for_testing.glyph_report_path.empty()) {
    if (std::FILE* file = std::fopen(options.for_testing.glyph_report_path.c_str(), "we")) {
      state->glyphs.write_report(file);
      std::fclose(file);
    }
  }
  save();
  app->on_exit();
  app.reset();
  return {};
}

}  // namespace nimbat::toolkit
