// The fonts the application draws with. The CJK font: most of the
// application's texts are Chinese, and the toolkit's built-in font has no
// Chinese glyphs. The Latin font: the CJK font's Simplified Chinese face
// draws Western quotes, dashes and the ellipsis full-width (a gap after
// every apostrophe of English text) and lacks many accented Latin letters;
// the Latin font draws that punctuation proportionally and has the letters.
// The symbol font: the emoji icons of the application's texts and the
// symbols the CJK font lacks (check marks, a gear...).
//
// For each, a fixed list of font files from Debian's packages is tried in
// order; the first that can be read and is a usable font with the glyphs
// wanted wins. Of a font collection the Simplified Chinese face is taken.
// The CJK font is registered as "chinese" ahead of the built-in font in both
// families, which stays behind it as the fallback; the Latin font as "latin"
// behind the CJK font and ahead of the built-in one, and as the toolkit's
// punctuation font; the symbol font as "symbols", the toolkit's symbol font.
//
// Main thread only (the toolkit's context).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "src/main/file_io.h"
#include "src/main/toolkit.h"

namespace nimbat::main {

inline constexpr std::array<std::string_view, 10> kCjkFontPaths = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSerifCJK-Bold.ttc",
    "/usr/share/fonts/truetype/arphic/uming.ttc",
    "/usr/share/fonts/truetype/arphic/ukai.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf",
};

inline constexpr std::string_view kChineseFontName = "chinese";

// Symbola (fonts-symbola): monochrome outlines of the emoji, which the font
// atlas can rasterise; colour emoji fonts hold bitmaps it cannot.
inline constexpr std::array<std::string_view, 1> kSymbolFontPaths = {
    "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
};

inline constexpr std::string_view kSymbolFontName = "symbols";

// DejaVu Sans (fonts-dejavu-core): proportional Western punctuation, and the
// Latin, Greek and Cyrillic letters the CJK font lacks.
inline constexpr std::array<std::string_view, 1> kLatinFontPaths = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

inline constexpr std::string_view kLatinFontName = "latin";

struct FontFile {
  std::string path;
  // The buffer the file was read into, which the atlas then reads in place.
  std::shared_ptr<const FileBytes> bytes;
  int face_index = 0;
};

// The face to use of a font file: the Simplified Chinese face of a
// collection (else the first face), or nothing when the bytes are not a
// well-formed font whose face has a glyph for 中.
std::optional<int> chinese_face(std::span<const uint8_t> bytes);

// How a font file is read: read_file_bytes, or a test's reader that
// watches the reads.
using FontReader = std::function<quillon::Result<FileBytes, quillon::IoError>(const std::filesystem::path&)>;

// The first file of `paths` that can be read and has a usable face. Each
// file tried is read once, and the chosen one's bytes are the very buffer
// `read` returned.
std::optional<FontFile> find_cjk_font(std::span<const std::string_view> paths,
                                      const FontReader& read = read_file_bytes);

// The first face of a font file with a glyph for U+1F50D (the magnifying
// glass of the search icons), or nothing when the bytes are not a
// well-formed font with one.
std::optional<int> symbol_face(std::span<const uint8_t> bytes);

// The first file of `paths` that can be read and has a face with emoji.
std::optional<FontFile> find_symbol_font(std::span<const std::string_view> paths);

// The first face of a font file with glyphs for U+2019 (the apostrophe of
// English text) and U+01C5 (a Latin letter the CJK fonts lack), or nothing
// when the bytes are not a well-formed font with them.
std::optional<int> latin_face(std::span<const uint8_t> bytes);

// The first file of `paths` that can be read and has such a face.
std::optional<FontFile> find_latin_font(std::span<const std::string_view> paths);

// Registers the first usable font of `paths` with the toolkit; the error
// "No Chinese font found on Linux" when there is none.
quillon::Result<void, std::string> setup_cjk_fonts(const toolkit::Context& ctx,
                                                   std::span<const std::string_view> paths = kCjkFontPaths);

// Registers the first usable font of `paths` behind the fonts registered so
// far, ahead of the built-in font, in both families, and as the toolkit's
// punctuation font; the error "No Latin font found on Linux" when there is
// none (Western punctuation then comes full-width from the CJK font).
quillon::Result<void, std::string> setup_latin_font(const toolkit::Context& ctx,
                                                    std::span<const std::string_view> paths = kLatinFontPaths);

// Registers the first usable font of `paths` as the toolkit's symbol font,
// keeping the fonts registered so far; the error "No symbol font found on
// Linux" when there is none (icons then show as the fallback glyph).
quillon::Result<void, std::string> setup_symbol_font(const toolkit::Context& ctx,
                                                     std::span<const std::string_view> paths = kSymbolFontPaths);

}  // namespace nimbat::main
