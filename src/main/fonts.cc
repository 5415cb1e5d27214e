/*
 * Picks font files and registers them with the toolkit. Each search reads candidate files in order
 * and passes the bytes to a face chooser, which lists the face offsets, checks the table directory
 * of a face before stb_truetype parses it, and then probes for the glyphs wanted. The first
 * accepted file keeps its buffer and face index, and a setup function puts both into the font
 * definitions and hands these to the context. setup_cjk_fonts starts from the default definitions
 * while the other two extend the current ones, so it has to run first or their entries are lost.
 */
#include "src/main/fonts.h"

#include <stb/stb_truetype.h>

#include <algorithm>

#include "src/main/file_io.h"

namespace nimbat::main {

namespace {

// The caller must have checked that four bytes exist at `at`. Each byte is widened before its
// shift, since a byte of 0x80 or more promoted to a signed int would not fit after a shift by 24.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// The font reader trusts the offsets in the file; check that every table of
// the face lies inside the bytes before it looks.
bool face_tables_in_bounds(std::span<const uint8_t> bytes, size_t offset) {
  // The first test must precede the subtraction, which would wrap for an offset past the end. The
  // second guarantees the 12-byte header read below.
  if (offset > bytes.size() || bytes.size() - offset < 12) return false;
  const uint32_t version = be32(bytes, offset);
  if (version != 0x00010000 && version != 0x4F54544F /* OTTO */ && version != 0x74727565 /* true */) return false;
  const size_t tables = be16(bytes, offset + 4);
  // Dividing the remaining bytes avoids multiplying a count taken from the file. Ten tables need
  // 12 + 160 bytes: with 171 left, 159 / 16 gives 9 and the face is refused.
  if (tables == 0 || (bytes.size() - offset - 12) / 16 < tables) return false;
  for (size_t i = 0; i < tables; ++i) {
    const size_t record = offset + 12 + 16 * i;
    // Offsets here count from the start of the file, not of the face, hence the comparison with
    // the whole size. In 64 bits the sum cannot wrap: 0xFFFFFFF0 + 0x20 would come out as 0x10 in
    // 32 bits and pass.
    const uint64_t start = be32(bytes, record + 8);
    const uint64_t length = be32(bytes, record + 12);
    if (start + length > bytes.size()) return false;
  }
  return true;
}

// The face offsets of a font file or collection; empty when malformed.
std::vector<size_t> face_offsets(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return {};
  // A file without the collection tag is treated as a single face at offset 0; its version is
  // checked later, by face_tables_in_bounds.
  if (be32(bytes, 0) != 0x74746366 /* ttcf */) return {0};
  const size_t count = be32(bytes, 8);
  if (count == 0 || (bytes.size() - 12) / 4 < count) return {};
  std::vector<size_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(be32(bytes, 12 + 4 * i));
  return out;
}

// Whether a face's English family name ends in " SC" (the Simplified
// Chinese face of the Noto and Source Han collections).
bool is_simplified_face(const stbtt_fontinfo& info) {
  int length = 0;
  const char* name = stbtt_GetFontNameString(&info, &length, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
                                             STBTT_MS_LANG_ENGLISH, 1);
  // The length is in bytes, two per UTF-16 unit, so the three characters looked for take six.
  if (!name || length < 6 || length % 2 != 0) return false;
  // UTF-16BE " SC".
  const std::string_view tail(name + length - 6, 6);
  // The explicit length is needed because the literal starts with a zero byte, at which a plain C
  // string would end.
  return tail == std::string_view("\0 \0S\0C", 6);
}

}  // namespace

// A Simplified Chinese face wins at once, wherever it stands; otherwise the first face with the
// glyph is returned after all have been seen. A face with tables out of bounds rejects the whole
// file, even after a usable one was found, whereas one stb_truetype declines is only skipped.
std::optional<int> chinese_face(std::span<const uint8_t> bytes) {
  const auto offsets = face_offsets(bytes);
  std::optional<int> first_usable;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (!face_tables_in_bounds(bytes, offsets[i])) return std::nullopt;
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, bytes.data(), static_cast<int>(offsets[i]))) continue;
    if (stbtt_FindGlyphIndex(&info, 0x4E2D) == 0) continue;  // 中
    if (is_simplified_face(info)) return static_cast<int>(i);
    if (!first_usable) first_usable = static_cast<int>(i);
  }
  return first_usable;
}

std::optional<int> symbol_face(std::span<const uint8_t> bytes) {
  const auto offsets = face_offsets(bytes);
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (!face_tables_in_bounds(bytes, offsets[i])) return std::nullopt;
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, bytes.data(), static_cast<int>(offsets[i]))) continue;
    if (stbtt_FindGlyphIndex(&info, 0x1F50D) != 0) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::optional<int> latin_face(std::span<const uint8_t> bytes) {
  const auto offsets = face_offsets(bytes);
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (!face_tables_in_bounds(bytes, offsets[i])) return std::nullopt;
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, bytes.data(), static_cast<int>(offsets[i]))) continue;
    // Glyph index 0 means the font lacks the character, so both must be non-zero in the same face.
    if (stbtt_FindGlyphIndex(&info, 0x2019) != 0 && stbtt_FindGlyphIndex(&info, 0x01C5) != 0) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

namespace {

template <class FaceOf>
std::optional<FontFile> find_font(std::span<const std::string_view> paths, FaceOf face_of,
                                  const FontReader& read = read_file_bytes) {
  for (std::string_view path : paths) {
    auto bytes = read(std::filesystem::path(path));
    if (!bytes.ok()) continue;
    const std::optional<int> face = face_of(std::span<const uint8_t>(bytes->data(), bytes->size()));
    // The face is a plain index, not a pointer into the buffer, so it stays valid when the bytes
    // are moved below.
    if (!face) continue;
    // The buffer read is the one kept: moved, never copied.
    return FontFile{std::string(path), std::make_shared<const FileBytes>(std::move(*bytes)), *face};
  }
  return std::nullopt;
}

}  // namespace

std::optional<FontFile> find_cjk_font(std::span<const std::string_view> paths, const FontReader& read) {
  return find_font(paths, chinese_face, read);
}

std::optional<FontFile> find_symbol_font(std::span<const std::string_view> paths) {
  return find_font(paths, symbol_face);
}

std::optional<FontFile> find_latin_font(std::span<const std::string_view> paths) {
  return find_font(paths, latin_face);
}

quillon::Result<void, std::string> setup_cjk_fonts(const toolkit::Context& ctx,
                                                   std::span<const std::string_view> paths) {
  auto font = find_cjk_font(paths);
  if (!font) return quillon::Err(std::string("No Chinese font found on Linux"));
  toolkit::FontDefinitions defs = toolkit::FontDefinitions::defaults();
  defs.font_data[std::string(kChineseFontName)] = toolkit::FontData{font->bytes, font->face_index};
  defs.proportional.insert(defs.proportional.begin(), std::string(kChineseFontName));
  defs.monospace.insert(defs.monospace.begin(), std::string(kChineseFontName));
  ctx.set_fonts(std::move(defs));
  return {};
}

quillon::Result<void, std::string> setup_latin_font(const toolkit::Context& ctx,
                                                    std::span<const std::string_view> paths) {
  auto font = find_latin_font(paths);
  if (!font) return quillon::Err(std::string("No Latin font found on Linux"));
  // Starting from the current definitions keeps the CJK font registered before.
  toolkit::FontDefinitions defs = ctx.fonts();
  const std::string name(kLatinFontName);
  defs.font_data[name] = toolkit::FontData{font->bytes, font->face_index};
  for (std::vector<std::string>* family : {&defs.proportional, &defs.monospace}) {
    // Erasing the name first keeps a repeated call from listing the font twice. If a family has no
    // "default" entry, find returns its end and the font is appended.
    std::erase(*family, name);
    family->insert(std::find(family->begin(), family->end(), "default"), name);
  }
  defs.punctuation = name;
  ctx.set_fonts(std::move(defs));
  return {};
}

quillon::Result<void, std::string> setup_symbol_font(const toolkit::Context& ctx,
                                                     std::span<const std::string_view> paths) {
  auto font = find_symbol_font(paths);
  if (!font) return quillon::Err(std::string("No symbol font found on Linux"));
  toolkit::FontDefinitions defs = ctx.fonts();
  // The font joins neither family list; it is reached only through `symbols`.
  defs.font_data[std::string(kSymbolFontName)] = toolkit::FontData{font->bytes, font->face_index};
  defs.symbols = std::string(kSymbolFontName);
  ctx.set_fonts(std::move(defs));
  return {};
}

}  // namespace nimbat::main
