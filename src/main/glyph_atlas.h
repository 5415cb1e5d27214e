// The toolkit's font atlas: the fonts of every text size, built with few
// glyphs and filled in as the text drawn meets characters they lack.
//
// Building. Each text size (kTextSizes) gets one font per family, merged
// from the family's fonts in order; the monospace family shares the
// proportional one's font when both list the same names. A build rasterises
// printable ASCII, the ellipsis, the characters registered for every size
// (Context::add_glyph_text) and the emoji glyphs (emoji_glyphs.h), nothing
// more: a CJK font has tens of thousands of glyphs and one text size shows a
// few hundred of them. The font files' bytes are read in place, never copied.
//
// Which font draws a character. The Western punctuation font, when the
// definitions name one, draws the General Punctuation block (U+2010 to
// U+205E) where it has the character: the CJK fonts draw quotes
// full-width, which breaks English words apart. Otherwise the first font of
// the family's list that has the character draws it, but for the symbols
// (kSymbolRanges): those the family's first font lacks come from the
// symbol font, ahead of the rest of the list. The built-in font counts as
// having U+0020 to U+00FF. The emoji's private-use code points are only
// ever the emoji glyphs. The fonts behind the family's first one are drawn
// at its size of an em (their letters would be larger or smaller than its
// letters at the same pixel height); the symbol font at the text size.
//
// Filling in. Text handed to Dear ImGui goes through drawn_text, which asks
// for the characters its font lacks (want_glyphs). Each character is looked
// up once per font: one no font has is remembered as absent (drawn as the
// fallback glyph, never looked up again); the others are rasterised at that
// font's size alone, as the build would have made them, into free rows of
// the atlas, and entered in the font's glyph tables, before the text is
// measured or drawn. Rasterising costs some 10 to 20 µs a glyph, and a
// page of results in a script not met before (Hangul, the rarer
// ideographs) brings thousands: a frame rasterises at most
// kGlyphsPerFrame. A character beyond that, or one that finds no free row
// inside a frame, is entered with its advance alone, read from the font's
// metrics: text is measured and laid out as it will stay, and the
// character is drawn as nothing until its picture is made. Before each
// frame start_frame makes the pictures that wait, oldest first, as many as
// the frame's budget leaves, growing the atlas where they need room (no
// frame's draw data refers to the glyphs' places then); the event loop
// runs frames until none waits. Between
// frames keep_room grows the atlas ahead of need, at once by the room all
// the waiting pictures take. It grows in height only, by half its height
// at least, up to a limit (the GPU's largest texture, at most
// kMaxTextureHeight); a full atlas is built anew with the base glyphs, and
// the text of the next frame fills it in again.
//
// The pixels, one byte each, stay in the atlas (Dear ImGui's alpha buffer)
// for the texture's updates; take_texture_change says what changed since
// the texture was last made.
//
// Main thread only, like the Dear ImGui context the atlas belongs to.
#pragma once

#include <imgui.h>
#include <stb/stb_truetype.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/main/toolkit.h"

namespace nimbat::toolkit {

// The block the Western punctuation font draws.
inline constexpr ImWchar kWesternPunctuationFirst = 0x2010;
inline constexpr ImWchar kWesternPunctuationLast = 0x205E;

class GlyphAtlas {
 public:
  static constexpr int kTextureWidth = 1024;
  static constexpr int kMaxTextureHeight = 8192;

  GlyphAtlas() = default;
  ~GlyphAtlas();
  GlyphAtlas(const GlyphAtlas&) = delete;
  GlyphAtlas& operator=(const GlyphAtlas&) = delete;

  // The tallest texture the renderer takes (kMaxTextureHeight at most);
  // applies from the next build or growth on.
  void set_max_height(int rows);

  // Builds the current Dear ImGui context's atlas anew from `defs` with the
  // base glyphs and `every_size` at every text size, and makes this the
  // atlas that want_glyphs serves in that context. The definitions' font
  // bytes must stay alive while the atlas is used. Not inside a frame.
  void build(const FontDefinitions& defs, const std::set<ImWchar>& every_size);
  bool built() const { return atlas_ != nullptr; }

  // The font of `family` built nearest to `size`; null before a build.
  ImFont* font(float size, FontFamily family) const;

  // Gives `font` (one of this atlas's) the characters of `text` it lacks
  // and some font has; `text` is UTF-8 as Dear ImGui reads it. Other fonts
  // are left alone.
  void want(ImFont* font, std::string_view text);
  // The same for every font of the atlas, for text that was drawn already:
  // inside a frame, a frame that gained glyphs this way is not to be shown
  // (finish_frame).
  void want_everywhere(std::string_view text);

  // Glyphs rasterised in one frame at most, start_frame's and the frame's
  // own together.
  static constexpr int kGlyphsPerFrame = 256;

  // Before a frame, outside it: starts the frame's budget and makes the
  // pictures of the characters that wait, oldest first, within it, growing
  // the atlas as needed. True when the atlas was full at its tallest and
  // was built anew (its fonts are new objects, generation() changed).
  bool start_frame();
  // Whether characters wait for their pictures: frames should follow until
  // none does.
  bool waiting() const { return !waiting_.empty(); }

  // After a frame's draw data is made, before it is shown: true when the
  // frame drew text before its characters were asked for (want_everywhere):
  // it is not to be shown, and the next frame should follow at once.
  bool finish_frame();
  // After a frame was shown (or dropped): grows the atlas ahead of need
  // when few free rows are left, or fewer than the waiting characters
  // take, so that the next frames' characters fit at once. Glyph
  // coordinates change: not between a frame's draw data and its drawing.
  void keep_room();

  // What changed in the pixels since the last call: all of them (a build
  // or growth: the texture is made anew at the new size), or rows
  // [first_row, end_row). Nothing when nothing changed.
  struct TextureChange {
    bool whole = false;
    int first_row = 0;
    int end_row = 0;
  };
  std::optional<TextureChange> take_texture_change();

  // Changes at every build: the fonts are new, and text measured with the
  // old ones is to be measured again.
  uint64_t generation() const { return generation_; }

  // Tests and the smoke build: one line per font and character beyond
  // ASCII that text asked for, "<family> <size> U+<hex> <advance>" for a
  // glyph held and "<family> <size> U+<hex> absent" for one no font has;
  // families "proportional" and "monospace".
  void write_report(std::FILE* out) const;

 private:
  struct Source {
    std::string name;
    const FontData* data = nullptr;  // null, or null bytes: the built-in font
    bool usable = false;
    stbtt_fontinfo info{};
  };
  struct Slot {
    ImFont* font = nullptr;
    float size = 0;
    std::vector<FontFamily> families;
    std::vector<int> chain;  // indices into sources_, in order of preference
    std::vector<uint64_t> absent;  // one bit per code point
  };
  struct Shelf {
    int y;
    int height;
    int x;
  };
  // A character entered with its advance alone, whose picture is still to
  // be made: rasterised from glyph `glyph` of source `source`, or, for the
  // built-in font (source -1), copied from `pixels`, made already.
  struct Waiting {
    size_t slot;
    ImWchar c;
    int source;
    int glyph;
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
  };

  bool has_glyph(int source, ImWchar c) const;
  int source_for(const Slot& slot, ImWchar c) const;
  // `chars` by the font source that has each (source_for); those no source
  // has are marked absent instead.
  std::map<int, std::vector<ImWchar>> by_source_of(Slot& slot, const std::vector<ImWchar>& chars);
  float pixel_height(const Slot& slot, int source) const;
  void add_configs(ImFontAtlas& atlas, const Slot& slot, const std::map<int, std::vector<ImWchar>>& by_source,
                   std::vector<std::vector<ImWchar>>& ranges) const;
  Slot* slot_of(const ImFont* font);
  // Adds `chars` (each missing from the slot's font) to the slot's font:
  // rasterised within the budget where they fit, else waiting.
  void add_glyphs(size_t slot, const std::vector<ImWchar>& chars, bool may_grow);
  // Makes the picture of `c`, glyph `glyph` of `info`, and enters it (or
  // completes its waiting entry); false when it finds no room.
  bool rasterise(Slot& slot, const stbtt_fontinfo& info, float scale, int glyph, ImWchar c, bool may_grow);
  static void set_glyph(ImFont& font, ImWchar c, ImVec4 quad, ImVec4 uv, float advance);
  void copy_from_scratch(size_t slot, const std::map<int, std::vector<ImWchar>>& by_source, bool may_grow);
  // Places a waiting glyph's ready pixels and completes its entry; false
  // when they find no room.
  bool copy_pixels(const Waiting& glyph, bool may_grow);
  static void index_glyphs(ImFont* font, int first);
  // Finds room for a glyph's pixels with an empty pixel around them.
  bool place(int width, int height, bool may_grow, int* x, int* y);
  bool pack(int width, int height, int* x, int* y);
  bool grow(int free_rows);
  void mark_dirty(int first_row, int end_row);
  void set_absent(Slot& slot, ImWchar c);
  static bool is_absent(const Slot& slot, ImWchar c);

  ImFontAtlas* atlas_ = nullptr;
  FontDefinitions defs_;
  std::set<ImWchar> every_size_;
  std::vector<Source> sources_;
  int punctuation_ = -1;
  int symbols_ = -1;
  std::vector<Slot> slots_;
  std::map<std::pair<FontFamily, float>, ImFont*> fonts_;
  // The ranges the atlas's configurations point at.
  std::vector<std::vector<ImWchar>> ranges_;
  std::vector<Shelf> shelves_;
  int next_row_ = 0;  // rows from here down are free
  int max_height_ = kMaxTextureHeight;
  std::deque<Waiting> waiting_;
  // Glyphs the current frame may still rasterise.
  int budget_ = kGlyphsPerFrame;
  bool redraw_ = false;
  std::optional<TextureChange> change_;
  uint64_t generation_ = 0;
};

// Inside a frame: the glyph atlas of the current Dear ImGui context gives
// `font` (the current font when null) the characters of `text` it lacks.
// Nothing outside a frame or when the context has no glyph atlas.
void want_glyphs(std::string_view text, ImFont* font = nullptr);

}  // namespace nimbat::toolkit
