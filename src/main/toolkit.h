// The GUI toolkit's window shell: one SDL2 window with an OpenGL 3 context,
// drawn every frame by Dear ImGui.
//
// `run_native` opens the window, loads the per-user storage, calls the
// application creator once, then runs the event loop on the calling (main)
// thread until the window closes: it waits for input or a repaint request
// at most 100 ms (or until a requested repaint time), runs a frame when
// something on the window may have changed and presents it when its
// picture differs from the one on screen (frame_schedule.h), saves every
// 30 seconds and once more at exit. An idle window costs a wake-up every
// 100 ms; the heap freed while it was busy goes back to the system once it
// is idle.
//
// Input. Dear ImGui 1.86 reads keys, modifiers, mouse buttons and the
// pointer's position as one state per frame, while the events that change
// them may pile up between two frames (a busy machine, a slow frame, typing
// at speed). The events are therefore queued and fed frame by frame, each
// frame taking them only as long as every press, release and typed
// character it takes still meets the state it met when it happened
// (FrameInput): a frame ends before an event that would change again a key
// or button changed in it, before a change of the modifiers after a key
// press or typed text (a Ctrl released in the frame of its F would leave an
// F; a Ctrl pressed after a typed letter would swallow the letter), and
// before a pointer motion after a button changed (the click is where it
// was made, not where the pointer has gone since). The pointer and the
// buttons Dear ImGui sees are those the taken events leave, not the
// system's state when the frame runs. And a frame that makes a keyboard
// focus change (a field given the focus by the application, or by Tab)
// only asks for it: the field takes it in the next frame, and there it
// drops the characters of that frame and does not see its Enter or Escape.
// So the frame after one that left such a request takes no keyboard event;
// the keys wait one frame more and reach the field in order.
//
// Text fields edit their text in field form (field_text.h), so that the
// characters above U+FFFF that are typed or pasted reach the application as
// they are: typed text and text pasted from the clipboard arrive in field
// form, and text copied out of a field leaves as the text it stands for.
//
// Characters. The emoji variation selector U+FE0F is drawn as nothing. The
// toolkit's glyph code points are 16 bits wide (Debian's build), so
// characters above U+FFFF cannot be drawn directly: Dear ImGui reads each
// as U+FFFD. The emoji the application's texts use (a fixed table, see
// emoji_glyphs.h) are therefore drawn through code points of the private-use
// area (U+E000...): drawn_text replaces each such character of a text by its
// code point, and every text is handed to Dear ImGui through it; the glyphs
// are rasterised from the symbol font at every built size and registered in
// the atlas as custom glyphs. The symbol font also fills in the symbols
// (U+2100...U+27BF) the other fonts lack. Other characters above U+FFFF, and
// all of them when there is no symbol font, show as the fallback glyph.
//
// Glyphs. The fonts start with few glyphs; drawn_text gives the font a text
// is drawn with the characters it lacks (glyph_atlas.h). A frame rasterises
// a bounded number of them; those beyond are measured at once and drawn
// from a later frame on, and frames follow until all are drawn. A frame
// that drew a text field's characters before they were asked for is not
// presented, and the next one follows at once.
//
// Thread safety: Context::request_repaint and request_repaint_after may be
// called from any thread; everything else belongs to the main thread.
#pragma once

#include <SDL.h>
#include <imgui.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/result.h"
#include "src/main/file_io.h"
#include "src/main/toolkit_storage.h"

namespace nimbat::toolkit {

struct IconData {
  std::vector<uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// Hooks for the smoke test build only.
struct TestingOptions {
  // Closes the window, as the user would, after this many frames.
  std::optional<int> close_after_frames;
  // Where to write the last frame as a PNG before closing.
  std::string screenshot_path;
  // Where to write the window's title and inner size ("1280x800"), one per
  // line, before closing.
  std::string window_report_path;
  // Where to keep, after every frame, the rectangles of the items the
  // application named with Context::note_item or note_rect: one
  // "name x0 y0 x1 y1" line
  // each, in window points, the file replaced whole.
  std::string item_report_path;
  // Where to write, at exit, the wall-clock time (Unix seconds) at which
  // the toolkit's clock started as "start <seconds>", then one line per
  // frame: the frame's start on that clock in seconds, the milliseconds it
  // took (fonts built or updated, the application's update, drawing and the
  // buffer swap) and the milliseconds up to the draw lists (the
  // application's own work and the glyphs it met), 1 when it was presented
  // (drawn and swapped), 0 when its picture was the one on screen already
  // or drew a text field's characters before they were asked for, and the
  // milliseconds of CPU time the main thread spent on it.
  std::string frame_times_path;
  // Where to write, at exit, the glyphs the fonts hold beyond ASCII and the
  // characters no font has (GlyphAtlas::write_report).
  std::string glyph_report_path;
};

struct NativeOptions {
  std::string title;
  // In the toolkit's logical points.
  int inner_width = 1280;
  int inner_height = 800;
  int min_inner_width = 900;
  int min_inner_height = 600;
  IconData icon;
  TestingOptions for_testing;
};

struct FontData {
  // The font file's bytes, as read once; null for the toolkit's built-in
  // font.
  std::shared_ptr<const FileBytes> bytes;
  int face_index = 0;
};

// Fonts by name, and for each family the names in order of preference: a
// character is drawn with the first font of the list that has it.
struct FontDefinitions {
  std::map<std::string, FontData> font_data;
  std::vector<std::string> proportional;
  std::vector<std::string> monospace;
  // The font, by name in font_data, that draws the emoji and the symbols
  // the families lack (see the file comment); empty: none.
  std::string symbols;
  // The font, by name in font_data, that draws the General Punctuation
  // block (quotes, dashes, the ellipsis) ahead of the families' lists where
  // it has the character; empty: none.
  std::string punctuation;

  // The built-in font "default" alone in both families.
  static FontDefinitions defaults();
};

enum class FontFamily { kProportional, kMonospace };

// The text as the toolkit draws it: each character above U+FFFF that has an
// emoji glyph replaced by the glyph's private-use code point; every other
// byte, ill-formed sequences included, as it is. Returns `text` itself when
// nothing is replaced (always when it holds no byte >= 0xF0, without looking
// further), else the replaced text, kept in `storage`. Texts are measured as
// they are drawn: through this. Inside a frame it also gives `font` (the
// current font when null), which is to draw the text, the glyphs it lacks.
std::string_view drawn_text(std::string_view text, std::string& storage, ImFont* font = nullptr);
// The same for a text handed on as a string of its own (labels with ids,
// tooltips, window titles), drawn with the current font.
std::string drawn_text(std::string text);
// The private-use code point a character above U+FFFF is drawn as; nothing
// for a character without an emoji glyph.
std::optional<ImWchar> emoji_glyph(char32_t c);

// Text sizes (points) for which fonts are built.
inline constexpr float kTextSizes[] = {10, 11, 12, 13, 14, 15, 16, 22};

// A shared handle on the toolkit: repaint requests, window commands, fonts.
class Context {
 public:
  struct State;
  // A context without a window (tests).
  Context();
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Any thread: wakes the event loop for a frame now / within `delay`.
  void request_repaint() const;
  void request_repaint_after(std::chrono::milliseconds delay) const;
  // The next frame is presented even if its draw data equals the picture
  // on screen: a texture's pixels changed under the same texture id.
  void invalidate() const;

  // The window title, applied after the current frame.
  void set_title(std::string title) const;
  // The last title given, applied or not.
  const std::string& title() const;

  // Takes effect from the next frame on.
  void set_fonts(FontDefinitions definitions) const;
  const FontDefinitions& fonts() const;
  // Makes the characters of `text` available at every text size, from now
  // on and in every later build: for text Dear ImGui draws by itself, which
  // does not pass drawn_text (a text field's content). A frame that drew
  // such text before it gained its glyphs is drawn again before it shows.
  void add_glyph_text(std::string_view text) const;
  // The size of ordinary text (the default font).
  void set_body_text_size(float size) const;
  // The built font nearest to `size` (null before fonts are built).
  ImFont* font(float size, FontFamily family = FontFamily::kProportional) const;
  // Builds the font atlas when the definitions changed; true when it did.
  // Needs a current Dear ImGui context, outside a frame; the context's
  // user data then points at the context's glyph atlas (glyph_atlas.h).
  bool build_pending_fonts() const;
  // Changes when text measured in an earlier frame may have been measured
  // without glyphs the fonts have now: layouts kept across frames are made
  // again when it changed.
  uint64_t glyph_generation() const;

  // What a text field edits for `text`, and the text that a field's edited
  // form stands for (see field_text.h).
  std::string field_form(std::string_view text) const;
  std::string text_of_field(std::string_view field) const;
  // Hands typed text (UTF-8) to Dear ImGui's input queue in field form.
  void add_typed_text(std::string_view text) const;
  // Makes Dear ImGui's clipboard functions, as set now, go through the
  // field form: a paste arrives in it, and text copied while a text field
  // is active leaves as the text it stands for. Needs a current Dear ImGui
  // context; the functions it installs use this context's state, so Dear
  // ImGui must not copy or paste once the last copy of it is gone.
  void route_clipboard_through_fields() const;

  // Seconds since the context was made.
  double time() const;
  // time() at the start of the current frame (the last frame's outside of
  // one); the event loop sets it.
  double input_time() const;
  void set_input_time(double seconds) const;

  // Names the last item drawn, for the window test's report (see
  // TestingOptions::item_report_path); nothing otherwise.
  void note_item(std::string_view name) const;
  // Names a rectangle of the window (window points) the same way.
  void note_rect(std::string_view name, ImVec2 min, ImVec2 max) const;
  // Tests without a window: the named items are kept from now on, and
  // item_for_testing gives the last rectangle (min, max) noted for a name.
  void keep_items_for_testing() const;
  std::optional<std::pair<ImVec2, ImVec2>> item_for_testing(std::string_view name) const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The pixels of a texture: `width` x `height`, rows packed, four bytes a
// pixel (RGBA) or one (a coverage, drawn as white with it as alpha).
struct TexturePixels {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  bool coverage_only = false;
};

// Main thread, with the window's OpenGL context current: a new 2D texture
// of `pixels`, filtered linearly and clamped at its edges (0 when a
// one-byte texture cannot be drawn as white with alpha: OpenGL before 3.3).
// The texture bound before stays bound. The caller deletes it.
unsigned int upload_texture(const TexturePixels& pixels);

// What the application implements.
class AppInterface {
 public:
  virtual ~AppInterface() = default;
  // Draws one frame.
  virtual void update(const Context& ctx) = 0;
  // Asked at every wake-up of the event loop: whether a message that the
  // next frame takes waits (a worker's answer or progress). A frame runs
  // when one does; without input, a message or a repaint request, none
  // does.
  virtual bool has_pending_messages() const { return false; }
  // Writes the application's entries into the storage.
  virtual void save(Storage& storage) = 0;
  virtual void on_exit() {}
  virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds(30); }
  // Premultiplied RGBA, 0..1.
  virtual std::array<float, 4> clear_color() const { return {0.f, 0.f, 0.f, 1.f}; }
  // Whether the toolkit keeps its own window and scroll state in the
  // storage.
  virtual bool persist_toolkit_memory() const { return true; }
};

struct CreationContext {
  Context ctx;
  // Null when no storage folder is known.
  Storage* storage = nullptr;
};

using AppCreator = std::function<std::unique_ptr<AppInterface>(CreationContext&)>;

// Runs the window of `app_name` until it closes (by the user, or by one of
// the close signals, close_signals.h); then hides it, saves, and lets the
// application end its work (AppInterface::on_exit) before the application
// and the window go. The storage lives in
// storage_dir(app_name). An error text when the window cannot be made.
quillon::Result<void, std::string> run_native(std::string_view app_name, NativeOptions options, AppCreator creator);

// The window's input on its way to Dear ImGui (see the file comment). Main
// thread only.
class FrameInput {
 public:
  // How many of the queued `events` the next frame takes: at least one when
  // any is queued, unless the last frame left a keyboard focus change to
  // make, when it takes none from the first keyboard event on.
  size_t frame_event_count(const std::deque<SDL_Event>& events) const;
  // Feeds one event of the frame being made to Dear ImGui: key presses and
  // releases with the modifiers they came with, typed text in field form
  // (through `ctx`); records the pointer's position and buttons of pointer
  // events. False for the events it leaves to the window shell's backend
  // (the wheel, window events, which it only looks at).
  bool take(const Context& ctx, const SDL_Event& event);
  // After the backend's new frame, which reads the system's pointer as it
  // is at that moment, and before Dear ImGui's: the pointer and buttons as
  // the taken events left them.
  void apply_pointer() const;
  // After the frame has ended: notes whether it left a keyboard focus
  // change to the next frame. One frame waits for it at most, so that
  // nothing can hold the keys back for good.
  void frame_done();

 private:
  // Modifier bits (KMOD_*) of the last key event taken.
  uint16_t modifiers_ = 0;
  // In window points; none while the pointer is outside the window.
  std::optional<ImVec2> pointer_;
  // Down or up, in Dear ImGui's order: left, right, middle, two extra.
  std::array<bool, 5> buttons_{};
  bool focus_landing_ = false;
};

// The storage key of the toolkit's own memory.
inline constexpr std::string_view kToolkitMemoryKey = "imgui";

}  // namespace nimbat::toolkit
