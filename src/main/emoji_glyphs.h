// The emoji the toolkit can draw although its glyph code points are 16 bits
// wide: the fixed table of characters above U+FFFF that have a glyph, each
// drawn as a private-use code point (drawn_text and emoji_glyph in
// toolkit.h), and the rasterising of their glyphs from the symbol font into
// the font atlas.
//
// Glyphs are rasterised at the scale and on the baseline that the atlas
// gives the symbol font's own glyphs where it fills in symbols: an emoji
// sits like a character of the text, and the symbol font draws its emoji
// centred on its CJK ideographs, so they line up with the CJK font's too.
//
// Includes Dear ImGui, stb_truetype and the toolkit's declarations. The
// table may be read anywhere; EmojiGlyphs works on the atlas, which belongs
// to the main thread.
#pragma once

#include <imgui.h>
#include <stb/stb_truetype.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/main/toolkit.h"

namespace nimbat::toolkit {

// The emoji of the application's texts and icons, in code point order: the
// i-th is drawn as kFirstEmojiGlyph + i.
inline constexpr char32_t kEmoji[] = {
    0x1F310,  // 🌐
    0x1F319,  // 🌙
    0x1F3A8,  // 🎨
    0x1F4A1,  // 💡
    0x1F4BB,  // 💻
    0x1F4C1,  // 📁
    0x1F4C2,  // 📂
    0x1F4C3,  // 📃
    0x1F4C4,  // 📄
    0x1F4C8,  // 📈
    0x1F4CA,  // 📊
    0x1F4CB,  // 📋
    0x1F4D5,  // 📕
    0x1F4D6,  // 📖
    0x1F4D8,  // 📘
    0x1F4DD,  // 📝
    0x1F4E4,  // 📤
    0x1F504,  // 🔄
    0x1F50D,  // 🔍
    0x1F50E,  // 🔎
    0x1F558,  // 🕘
    0x1F5BC,  // 🖼
    0x1F5D1,  // 🗑
    0x1F5D2,  // 🗒
};

inline constexpr ImWchar kFirstEmojiGlyph = 0xE000;

// The symbols of the Basic Multilingual Plane the symbol font fills in where
// the families lack them (letter-like symbols, arrows, technical and
// miscellaneous symbols, dingbats).
inline constexpr ImWchar kSymbolRanges[] = {0x2100, 0x27BF, 0};

// The emoji glyphs of one atlas build.
class EmojiGlyphs {
 public:
  // The symbol font's face `face_index` of `bytes`, which must stay alive
  // until finish(); nothing when it cannot be read.
  static std::optional<EmojiGlyphs> open(std::span<const uint8_t> bytes, int face_index);

  // Before the atlas is built: rasterises the table's glyphs at the pixel
  // height `size` for `font` and reserves their places in the atlas.
  // Characters the symbol font lacks get no glyph.
  void add(ImFontAtlas& atlas, ImFont* font, float size);

  // After the atlas is built: copies the glyphs into its pixels (before the
  // texture is made from them) and puts each on its font's baseline.
  void finish(ImFontAtlas& atlas);

 private:
  struct Glyph {
    ImFont* font;
    ImWchar code;
    int rect;
    int width;
    int height;
    std::vector<uint8_t> coverage;  // width x height, row by row
  };

  stbtt_fontinfo info_{};
  std::vector<Glyph> glyphs_;
};

}  // namespace nimbat::toolkit
