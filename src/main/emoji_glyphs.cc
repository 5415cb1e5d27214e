/*
 * Swaps emoji above U+FFFF for private-use code points in text about to be drawn, and puts bitmaps
 * for those code points into the font atlas. Both halves count by position in kEmoji, so text and
 * atlas agree only while they share that table. For the bitmaps, open() reads the face, add()
 * reserves places before the atlas is built, and finish() fills them afterwards from the coverage
 * kept in glyphs_.
 */
#include "src/main/emoji_glyphs.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/common/utf8.h"
#include "src/main/glyph_atlas.h"

namespace nimbat::toolkit {

static_assert(std::is_sorted(std::begin(kEmoji), std::end(kEmoji)), "the emoji table is searched by halves");
static_assert(kFirstEmojiGlyph + std::size(kEmoji) - 1 <= 0xF8FF, "emoji glyphs stay in the private-use area");

// The search gives the first entry not below `c`, so equality must still be checked: U+1F4C5 lands
// on U+1F4C8 and gets nothing, while U+1F4C1 at index 5 gives 0xE005.
std::optional<ImWchar> emoji_glyph(char32_t c) {
  const auto* it = std::lower_bound(std::begin(kEmoji), std::end(kEmoji), c);
  if (it == std::end(kEmoji) || *it != c) return std::nullopt;
  return static_cast<ImWchar>(kFirstEmojiGlyph + (it - std::begin(kEmoji)));
}

namespace {

// Returns `text` itself when nothing is replaced, otherwise a view of `storage`, which must then
// outlive the result. `text` must not point into `storage`, which is cleared while `text` is still
// being read.
std::string_view emoji_mapped(std::string_view text, std::string& storage) {
  // Characters above U+FFFF are the four-byte sequences, led by 0xF0..0xF4.
  const auto is_lead = [](char b) { return static_cast<unsigned char>(b) >= 0xF0; };
  auto next = std::find_if(text.begin(), text.end(), is_lead);
  if (next == text.end()) return text;
  bool replaced = false;
  storage.clear();
  // Everything before `copied` is already dealt with. An emoji without a glyph just stays in the
  // pending run, so in "😀📄🎉" the 😀 is copied when 📄 is replaced and 🎉 by the last append.
  auto copied = text.begin();
  while (next != text.end()) {
    const size_t at = static_cast<size_t>(next - text.begin());
    uint32_t c = 0;
    const size_t length = quillon::decode_utf8(text, at, &c);
    std::optional<ImWchar> glyph;
    if (length == 4) glyph = emoji_glyph(c);
    if (glyph) {
      storage.append(copied, next);
      quillon::append_utf8(storage, *glyph);
      replaced = true;
      copied = next + 4;
    }
    // A broken sequence can decode to length 0; without the step of at least one byte the same
    // lead would be found forever.
    next = std::find_if(next + std::max<size_t>(length, 1), text.end(), is_lead);
  }
  if (!replaced) return text;
  storage.append(copied, text.end());
  return storage;
}

}  // namespace

std::string_view drawn_text(std::string_view text, std::string& storage, ImFont* font) {
  const std::string_view drawn = emoji_mapped(text, storage);
  want_glyphs(drawn, font);
  return drawn;
}

std::string drawn_text(std::string text) {
  std::string storage;
  // Equal pointers mean nothing was replaced, so `storage` is empty and must not be returned.
  if (drawn_text(text, storage).data() == text.data()) return text;
  return storage;
}

std::optional<EmojiGlyphs> EmojiGlyphs::open(std::span<const uint8_t> bytes, int face_index) {
  EmojiGlyphs glyphs;
  const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), face_index);
  if (offset < 0 || !stbtt_InitFont(&glyphs.info_, bytes.data(), offset)) return std::nullopt;
  return glyphs;
}

void EmojiGlyphs::add(ImFontAtlas& atlas, ImFont* font, float size) {
  // The scale the atlas gives a font added at this pixel height.
  const float scale = stbtt_ScaleForPixelHeight(&info_, size);
  for (size_t i = 0; i < std::size(kEmoji); ++i) {
    const int index = stbtt_FindGlyphIndex(&info_, static_cast<int>(kEmoji[i]));
    // Index 0 is the font's missing-character glyph. Skipping it leaves the later entries' codes
    // unchanged, as they come from `i`.
    if (index == 0) continue;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBox(&info_, index, scale, scale, &x0, &y0, &x1, &y1);
    if (x1 <= x0 || y1 <= y0) continue;
    int advance = 0, left_bearing = 0;
    stbtt_GetGlyphHMetrics(&info_, index, &advance, &left_bearing);
    // An empty pixel all around keeps neighbours in the atlas from bleeding
    // into the glyph where it is drawn between pixels.
    Glyph glyph{font, static_cast<ImWchar>(kFirstEmojiGlyph + i), 0, x1 - x0 + 2, y1 - y0 + 2, {}};
    glyph.coverage.assign(static_cast<size_t>(glyph.width) * glyph.height, 0);
    // Starts at row 1, column 1 inside the margin: a 12 x 14 box gets a 14 x 16 buffer and is
    // written from byte 15, with 14 bytes to a row.
    stbtt_MakeGlyphBitmap(&info_, glyph.coverage.data() + glyph.width + 1, x1 - x0, y1 - y0, glyph.width, scale, scale,
                          index);
    // The vertical offset is from the baseline here; finish() moves it down
    // by the ascent, which the atlas works out only while building.
    glyph.rect =
        atlas.AddCustomRectFontGlyph(font, glyph.code, glyph.width, glyph.height, static_cast<float>(advance) * scale,
                                     ImVec2(static_cast<float>(x0 - 1), static_cast<float>(y0 - 1)));
    glyphs_.push_back(std::move(glyph));
  }
}

void EmojiGlyphs::finish(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  int tex_width = 0;
  int tex_height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &tex_width, &tex_height);
  for (const Glyph& glyph : glyphs_) {
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(glyph.rect);
    if (!pixels || !rect->IsPacked() || rect->X + glyph.width > tex_width || rect->Y + glyph.height > tex_height) {
      continue;
    }
    for (int row = 0; row < glyph.height; ++row) {
      std::copy_n(glyph.coverage.data() + static_cast<size_t>(row) * glyph.width, glyph.width,
                  pixels + static_cast<size_t>(rect->Y + row) * tex_width + rect->X);
    }
    // The atlas places the other glyphs on the baseline at the rounded
    // ascent below the top of the line.
    ImFont* font = glyph.font;
    if (glyph.code >= font->IndexLookup.Size) continue;
    const ImWchar slot = font->IndexLookup[glyph.code];
    if (slot == static_cast<ImWchar>(-1)) continue;
    ImFontGlyph& placed = font->Glyphs[slot];
    const float ascent = std::round(font->Ascent);
    // Adds to the stored position, so finish() may run only once per build. With an ascent of
    // 11.6, a top at -11 moves to 1.
    placed.Y0 += ascent;
    placed.Y1 += ascent;
  }
}

}  // namespace nimbat::toolkit
