#include "src/main/glyph_atlas.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "src/main/emoji_glyphs.h"

namespace nimbat::toolkit {

namespace {

// Free rows made when the atlas grows, and the fewest left before it grows
// between frames: a page of results brings a few hundred characters at one
// size, some 20 rows of 60 glyphs at the body size.
constexpr int kRoomRows = 256;
constexpr int kLowRoomRows = 128;

bool is_emoji_glyph(ImWchar c) { return c >= kFirstEmojiGlyph && c < kFirstEmojiGlyph + std::size(kEmoji); }

bool in_symbol_ranges(ImWchar c) {
  for (const ImWchar* r = kSymbolRanges; r[0] != 0; r += 2) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

// Sorted distinct code points as the zero-terminated pairs of first and
// last that the atlas takes.
std::vector<ImWchar> to_ranges(const std::vector<ImWchar>& sorted) {
  std::vector<ImWchar> out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    out.push_back(sorted[i]);
    out.push_back(sorted[j]);
    i = j + 1;
  }
  out.push_back(0);
  return out;
}

float round_half_up(float v) { return std::floor(v + 0.5f); }

}  // namespace

GlyphAtlas::~GlyphAtlas() {
  if (ImGui::GetCurrentContext() && ImGui::GetIO().UserData == this) ImGui::GetIO().UserData = nullptr;
}

void GlyphAtlas::set_max_height(int rows) { max_height_ = std::clamp(rows, 64, kMaxTextureHeight); }

bool GlyphAtlas::has_glyph(int source, ImWchar c) const {
  const Source& s = sources_[static_cast<size_t>(source)];
  if (!s.data || !s.data->bytes) return c >= 0x20 && c <= 0xFF;
  return stbtt_FindGlyphIndex(&s.info, c) != 0;
}

int GlyphAtlas::source_for(const Slot& slot, ImWchar c) const {
  if (c < 0x20 || is_emoji_glyph(c)) return -1;
  if (punctuation_ >= 0 && c >= kWesternPunctuationFirst && c <= kWesternPunctuationLast &&
      has_glyph(punctuation_, c)) {
    return punctuation_;
  }
  // The symbol font draws the symbols the family's first font lacks, ahead
  // of the fonts behind it, whose symbols are few and small.
  const bool symbol = symbols_ >= 0 && in_symbol_ranges(c);
  for (size_t i = 0; i < slot.chain.size(); ++i) {
    if (i == 1 && symbol && has_glyph(symbols_, c)) return symbols_;
    if (has_glyph(slot.chain[i], c)) return slot.chain[i];
  }
  if (symbol && has_glyph(symbols_, c)) return symbols_;
  return -1;
}

float GlyphAtlas::pixel_height(const Slot& slot, int source) const {
  // A font is drawn at the pixel height of its ascent and descent, which
  // makes one font's letters larger than another's at the same size: the
  // fonts behind the family's first are drawn at its size of an em, so that
  // a letter or quote taken from them matches the letters around it. The
  // symbol font's emoji are sized to the ideographs as they are.
  const int primary = slot.chain.front();
  const Source& first = sources_[static_cast<size_t>(primary)];
  const Source& own = sources_[static_cast<size_t>(source)];
  if (source == primary || source == symbols_ || !first.data || !first.data->bytes || !own.data || !own.data->bytes) {
    return slot.size;
  }
  const float em = slot.size * stbtt_ScaleForPixelHeight(&first.info, 1) / stbtt_ScaleForMappingEmToPixels(&first.info, 1);
  return em * stbtt_ScaleForMappingEmToPixels(&own.info, 1) / stbtt_ScaleForPixelHeight(&own.info, 1);
}

void GlyphAtlas::add_configs(ImFontAtlas& atlas, const Slot& slot,
                             const std::map<int, std::vector<ImWchar>>& by_source,
                             std::vector<std::vector<ImWchar>>& ranges) const {
  // The family's fonts in order, then the punctuation and symbol fonts: the
  // first font added sets the font's height metrics, as the family's first
  // font does.
  std::vector<int> order = slot.chain;
  for (const int extra : {punctuation_, symbols_}) {
    if (extra >= 0 && std::find(order.begin(), order.end(), extra) == order.end()) order.push_back(extra);
  }
  bool first = true;
  for (const int s : order) {
    const auto it = by_source.find(s);
    if (it == by_source.end() || it->second.empty()) continue;
    ranges.push_back(to_ranges(it->second));
    const ImWchar* glyph_ranges = ranges.back().data();
    ImFontConfig config;
    config.MergeMode = !first;
    config.SizePixels = pixel_height(slot, s);
    config.GlyphRanges = glyph_ranges;
    first = false;
    const FontData* data = sources_[static_cast<size_t>(s)].data;
    if (!data || !data->bytes) {
      atlas.AddFontDefault(&config);
      continue;
    }
    config.FontNo = data->face_index;
    // Horizontal oversampling triples a glyph's pixels for little gain at
    // these sizes.
    config.OversampleH = 1;
    // The atlas copies the bytes of a font it is told it does not own (the
    // CJK file is 20 MB, and there is a font per text size). Told it owns
    // them, it reads them in place; the flag is turned back at once so that
    // it never frees them.
    config.FontDataOwnedByAtlas = true;
    atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(data->bytes->data()), static_cast<int>(data->bytes->size()),
                               config.SizePixels, &config, glyph_ranges);
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
  }
}

void GlyphAtlas::build(const FontDefinitions& defs, const std::set<ImWchar>& every_size) {
  defs_ = defs;
  every_size_ = every_size;
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  atlas.TexDesiredWidth = kTextureWidth;
  atlas_ = &atlas;
  io.UserData = this;
  slots_.clear();
  fonts_.clear();
  ranges_.clear();
  waiting_.clear();
  budget_ = kGlyphsPerFrame;

  // The fonts by name; those that cannot be read are left out.
  sources_.clear();
  auto source_of = [&](const std::string& name) -> int {
    for (size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i].name == name) return sources_[i].usable ? static_cast<int>(i) : -1;
    }
    const auto it = defs_.font_data.find(name);
    if (it == defs_.font_data.end()) return -1;
    Source source;
    source.name = name;
    source.data = &it->second;
    if (!it->second.bytes) {
      source.usable = true;
    } else if (!it->second.bytes->empty()) {
      const uint8_t* bytes = it->second.bytes->data();
      const int offset = stbtt_GetFontOffsetForIndex(bytes, it->second.face_index);
      source.usable = offset >= 0 && stbtt_InitFont(&source.info, bytes, offset) != 0;
    }
    sources_.push_back(std::move(source));
    return sources_.back().usable ? static_cast<int>(sources_.size() - 1) : -1;
  };
  auto chain_of = [&](const std::vector<std::string>& names) {
    std::vector<int> chain;
    for (const std::string& name : names) {
      const int s = source_of(name);
      if (s >= 0 && std::find(chain.begin(), chain.end(), s) == chain.end()) chain.push_back(s);
    }
    if (chain.empty()) {
      sources_.push_back(Source{"", nullptr, true, {}});
      chain.push_back(static_cast<int>(sources_.size() - 1));
    }
    return chain;
  };
  const std::vector<int> proportional = chain_of(defs_.proportional);
  const std::vector<int> monospace = chain_of(defs_.monospace);
  punctuation_ = defs_.punctuation.empty() ? -1 : source_of(defs_.punctuation);
  symbols_ = defs_.symbols.empty() ? -1 : source_of(defs_.symbols);
  const FontData* symbol_data = symbols_ >= 0 ? sources_[static_cast<size_t>(symbols_)].data : nullptr;
  std::optional<EmojiGlyphs> emoji;
  if (symbol_data && symbol_data->bytes) emoji = EmojiGlyphs::open(*symbol_data->bytes, symbol_data->face_index);
  if (!emoji) symbols_ = -1;  // unreadable: nothing of it is used either

  std::vector<ImWchar> base;
  for (ImWchar c = 0x20; c < 0x7F; ++c) base.push_back(c);
  base.push_back(0x2026);  // elided text ends with it
  base.insert(base.end(), every_size_.begin(), every_size_.end());
  std::sort(base.begin(), base.end());
  base.erase(std::unique(base.begin(), base.end()), base.end());

  for (const float size : kTextSizes) {
    std::vector<std::pair<std::vector<FontFamily>, std::vector<int>>> families;
    if (monospace == proportional) {
      families.push_back({{FontFamily::kProportional, FontFamily::kMonospace}, proportional});
    } else {
      families.push_back({{FontFamily::kProportional}, proportional});
      families.push_back({{FontFamily::kMonospace}, monospace});
    }
    for (auto& [names, chain] : families) {
      Slot slot;
      slot.size = size;
      slot.families = names;
      slot.chain = chain;
      slot.absent.assign(0x10000 / 64, 0);
      std::map<int, std::vector<ImWchar>> by_source = by_source_of(slot, base);
      const int fonts_before = atlas.Fonts.Size;
      add_configs(atlas, slot, by_source, ranges_);
      if (atlas.Fonts.Size == fonts_before) {
        // Not a glyph of the base in any of its fonts: the built-in font.
        ImFontConfig config;
        config.SizePixels = size;
        atlas.AddFontDefault(&config);
      }
      slot.font = atlas.Fonts.back();
      if (emoji) emoji->add(atlas, slot.font, size);
      slots_.push_back(std::move(slot));
    }
  }
  atlas.Build();
  if (emoji) emoji->finish(atlas);
  for (Slot& slot : slots_) {
    // The emoji variation selector takes no room (the fonts have no glyph
    // for it, and the fallback glyph would show in its place).
    if (slot.font->FindGlyphNoFallback(0xFE0F) == nullptr) {
      const int first_new = slot.font->Glyphs.Size;
      slot.font->AddGlyph(nullptr, 0xFE0F, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      index_glyphs(slot.font, first_new);
    }
    for (const FontFamily family : slot.families) fonts_[{family, slot.size}] = slot.font;
  }

  // Glyphs met later go below what the build packed.
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  shelves_.clear();
  next_row_ = height;
  grow(0);
  change_ = TextureChange{true, 0, atlas.TexHeight};
  ++generation_;
}

ImFont* GlyphAtlas::font(float size, FontFamily family) const {
  ImFont* best = nullptr;
  float best_distance = 0;
  for (const auto& [key, built] : fonts_) {
    if (key.first != family) continue;
    const float distance = std::fabs(key.second - size);
    if (!best || distance < best_distance) {
      best = built;
      best_distance = distance;
    }
  }
  return best;
}

GlyphAtlas::Slot* GlyphAtlas::slot_of(const ImFont* font) {
  for (Slot& slot : slots_) {
    if (slot.font == font) return &slot;
  }
  return nullptr;
}

std::map<int, std::vector<ImWchar>> GlyphAtlas::by_source_of(Slot& slot, const std::vector<ImWchar>& chars) {
  std::map<int, std::vector<ImWchar>> by_source;
  for (const ImWchar c : chars) {
    const int s = source_for(slot, c);
    if (s < 0) {
      set_absent(slot, c);
    } else {
      by_source[s].push_back(c);
    }
  }
  return by_source;
}

void GlyphAtlas::set_absent(Slot& slot, ImWchar c) { slot.absent[c / 64] |= uint64_t{1} << (c % 64); }

bool GlyphAtlas::is_absent(const Slot& slot, ImWchar c) { return (slot.absent[c / 64] >> (c % 64)) & 1; }

void GlyphAtlas::want(ImFont* font, std::string_view text) {
  if (!atlas_ || std::none_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) >= 0x80; })) {
    return;
  }
  Slot* slot = slot_of(font);
  if (!slot) return;
  std::vector<ImWchar> missing;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    if (static_cast<unsigned char>(*at) < 0x80) {
      ++at;
      continue;
    }
    unsigned int c = 0;
    at += std::max(ImTextCharFromUtf8(&c, at, end), 1);
    // The toolkit reads what lies beyond its 16 bits as U+FFFD.
    const auto glyph = static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD);
    if (font->FindGlyphNoFallback(glyph) || is_absent(*slot, glyph)) continue;
    missing.push_back(glyph);
  }
  if (missing.empty()) return;
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  const ImGuiContext* g = ImGui::GetCurrentContext();
  // Growing moves every glyph's texture coordinates: not while a frame's
  // draw data is being made.
  const bool may_grow = !(g && g->WithinFrameScope);
  add_glyphs(static_cast<size_t>(slot - slots_.data()), missing, may_grow);
}

void GlyphAtlas::want_everywhere(std::string_view text) {
  int glyphs = 0;
  for (const Slot& slot : slots_) glyphs += slot.font->Glyphs.Size;
  for (size_t i = 0; i < slots_.size(); ++i) want(slots_[i].font, text);
  int now = 0;
  for (const Slot& slot : slots_) now += slot.font->Glyphs.Size;
  // Text Dear ImGui drew by itself may have been drawn with the fallback
  // glyph before its characters were asked for.
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (now != glyphs && g && g->WithinFrameScope) redraw_ = true;
}

void GlyphAtlas::add_glyphs(size_t index, const std::vector<ImWchar>& chars, bool may_grow) {
  Slot& slot = slots_[index];
  ImFont* font = slot.font;
  std::map<int, std::vector<ImWchar>> by_source = by_source_of(slot, chars);
  const int first_new = font->Glyphs.Size;
  std::map<int, std::vector<ImWchar>> builtin;
  for (const auto& [s, list] : by_source) {
    const Source& source = sources_[static_cast<size_t>(s)];
    if (!source.data || !source.data->bytes) {
      builtin.emplace(s, list);
      continue;
    }
    const float scale = stbtt_ScaleForPixelHeight(&source.info, pixel_height(slot, s));
    for (const ImWchar c : list) {
      const int glyph = stbtt_FindGlyphIndex(&source.info, c);
      if (glyph == 0) {
        set_absent(slot, c);
        continue;
      }
      if (budget_ > 0 && rasterise(slot, source.info, scale, glyph, c, may_grow)) {
        --budget_;
        continue;
      }
      // Measured now, drawn later: the glyph's advance is in the font at
      // once, so text is laid out as it will stay; its picture is empty
      // until start_frame makes it.
      int advance = 0;
      int bearing = 0;
      stbtt_GetGlyphHMetrics(&source.info, glyph, &advance, &bearing);
      font->AddGlyph(nullptr, c, 0, 0, 0, 0, 0, 0, 0, 0, scale * static_cast<float>(advance));
      waiting_.push_back(Waiting{index, c, s, glyph, {}});
    }
  }
  if (!builtin.empty()) copy_from_scratch(index, builtin, may_grow);
  index_glyphs(font, first_new);
}

bool GlyphAtlas::place(int width, int height, bool may_grow, int* x, int* y) {
  // An empty pixel all around: glyphs drawn between pixels sample their
  // neighbours.
  if (pack(width + 2, height + 2, x, y)) return true;
  return may_grow && grow(height + 2) && pack(width + 2, height + 2, x, y);
}

bool GlyphAtlas::rasterise(Slot& slot, const stbtt_fontinfo& info, float scale, int glyph, ImWchar c, bool may_grow) {
  // As the atlas's build makes a glyph of a font file (no oversampling):
  // the bitmap box at the font's scale, placed on the baseline at the
  // font's rounded ascent below the line's top, its advance unrounded.
  int advance = 0;
  int bearing = 0;
  stbtt_GetGlyphHMetrics(&info, glyph, &advance, &bearing);
  // The outline is read once and serves the box and the picture. The
  // font reader's box and bitmap calls read it again each, which for the
  // CJK font's glyphs (CFF outlines, whose charstrings are run twice per
  // read) is two thirds of a glyph's cost.
  stbtt_vertex* outline = nullptr;
  const int points = stbtt_GetGlyphShape(&info, glyph, &outline);
  int box_x0 = 0, box_y0 = 0, box_x1 = 0, box_y1 = 0;
  if (info.cff.size != 0) {
    // As the reader bounds a CFF glyph: every point of the outline, the
    // control points of its curves among them.
    bool started = false;
    const auto track = [&](int px, int py) {
      box_x0 = started ? std::min(box_x0, px) : px;
      box_y0 = started ? std::min(box_y0, py) : py;
      box_x1 = started ? std::max(box_x1, px) : px;
      box_y1 = started ? std::max(box_y1, py) : py;
      started = true;
    };
    for (int i = 0; i < points; ++i) {
      track(outline[i].x, outline[i].y);
      if (outline[i].type == STBTT_vcubic) {
        track(outline[i].cx, outline[i].cy);
        track(outline[i].cx1, outline[i].cy1);
      }
    }
  } else if (!stbtt_GetGlyphBox(&info, glyph, &box_x0, &box_y0, &box_x1, &box_y1)) {
    box_x0 = box_y0 = box_x1 = box_y1 = 0;
  }
  // The bitmap box as the reader rounds it.
  const int x0 = static_cast<int>(std::floor(static_cast<float>(box_x0) * scale));
  const int y0 = static_cast<int>(std::floor(static_cast<float>(-box_y1) * scale));
  const int x1 = static_cast<int>(std::ceil(static_cast<float>(box_x1) * scale));
  const int y1 = static_cast<int>(std::ceil(static_cast<float>(-box_y0) * scale));
  float u0 = 0, v0 = 0, u1 = 0, v1 = 0;
  if (x1 > x0 && y1 > y0) {
    int x = 0;
    int y = 0;
    if (!place(x1 - x0, y1 - y0, may_grow, &x, &y)) {
      stbtt_FreeShape(&info, outline);
      return false;
    }
    const int tex_width = atlas_->TexWidth;
    stbtt__bitmap bitmap{x1 - x0, y1 - y0, tex_width,
                         atlas_->TexPixelsAlpha8 + static_cast<size_t>(y + 1) * tex_width + x + 1};
    stbtt_Rasterize(&bitmap, 0.35f, outline, points, scale, scale, 0, 0, x0, y0, 1, info.userdata);
    mark_dirty(y, y + (y1 - y0) + 2);
    u0 = static_cast<float>(x + 1) * atlas_->TexUvScale.x;
    v0 = static_cast<float>(y + 1) * atlas_->TexUvScale.y;
    u1 = static_cast<float>(x + 1 + (x1 - x0)) * atlas_->TexUvScale.x;
    v1 = static_cast<float>(y + 1 + (y1 - y0)) * atlas_->TexUvScale.y;
  }
  stbtt_FreeShape(&info, outline);
  const float top = round_half_up(slot.font->Ascent);
  set_glyph(*slot.font, c, ImVec4(static_cast<float>(x0), static_cast<float>(y0) + top, static_cast<float>(x1),
                                  static_cast<float>(y1) + top),
            ImVec4(u0, v0, u1, v1), scale * static_cast<float>(advance));
  return true;
}

void GlyphAtlas::set_glyph(ImFont& font, ImWchar c, ImVec4 quad, ImVec4 uv, float advance) {
  // A glyph that waited for its picture is completed where it stands: its
  // advance was final already.
  if (ImFontGlyph* waited = const_cast<ImFontGlyph*>(font.FindGlyphNoFallback(c))) {
    waited->X0 = quad.x;
    waited->Y0 = quad.y;
    waited->X1 = quad.z;
    waited->Y1 = quad.w;
    waited->U0 = uv.x;
    waited->V0 = uv.y;
    waited->U1 = uv.z;
    waited->V1 = uv.w;
    waited->Visible = quad.x != quad.z && quad.y != quad.w;
    return;
  }
  font.AddGlyph(nullptr, c, quad.x, quad.y, quad.z, quad.w, uv.x, uv.y, uv.z, uv.w, advance);
}

bool GlyphAtlas::copy_pixels(const Waiting& glyph, bool may_grow) {
  int x = 0;
  int y = 0;
  if (!place(glyph.width, glyph.height, may_grow, &x, &y)) return false;
  for (int row = 0; row < glyph.height; ++row) {
    std::memcpy(atlas_->TexPixelsAlpha8 + static_cast<size_t>(y + 1 + row) * atlas_->TexWidth + x + 1,
                glyph.pixels.data() + static_cast<size_t>(row) * glyph.width, static_cast<size_t>(glyph.width));
  }
  mark_dirty(y, y + glyph.height + 2);
  ImFontGlyph* target = const_cast<ImFontGlyph*>(slots_[glyph.slot].font->FindGlyphNoFallback(glyph.c));
  target->U0 = static_cast<float>(x + 1) * atlas_->TexUvScale.x;
  target->V0 = static_cast<float>(y + 1) * atlas_->TexUvScale.y;
  target->U1 = static_cast<float>(x + 1 + glyph.width) * atlas_->TexUvScale.x;
  target->V1 = static_cast<float>(y + 1 + glyph.height) * atlas_->TexUvScale.y;
  target->Visible = 1;
  return true;
}

void GlyphAtlas::copy_from_scratch(size_t index, const std::map<int, std::vector<ImWchar>>& by_source, bool may_grow) {
  // The built-in font's data is the atlas's own: its glyphs are made by an
  // atlas of their own, built as the main one is, and copied. They are few
  // (Latin-1 letters) and made at once; what finds no room waits with its
  // pixels.
  Slot& slot = slots_[index];
  ImFont* font = slot.font;
  ImFontAtlas scratch;
  scratch.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors | ImFontAtlasFlags_NoBakedLines;
  std::vector<std::vector<ImWchar>> ranges;
  add_configs(scratch, slot, by_source, ranges);
  std::vector<ImWchar> wanted;
  for (const auto& [s, list] : by_source) wanted.insert(wanted.end(), list.begin(), list.end());
  std::sort(wanted.begin(), wanted.end());
  if (scratch.Fonts.empty() || !scratch.Build()) {
    for (const ImWchar c : wanted) set_absent(slot, c);
    return;
  }
  const ImFont& made = *scratch.Fonts[0];
  // Glyphs sit on the baseline at the font's rounded ascent below the top
  // of the line; the scratch font's first font may not be the family's.
  const float shift = round_half_up(font->Ascent) - round_half_up(made.Ascent);
  std::vector<ImWchar> added;
  for (const ImFontGlyph& glyph : made.Glyphs) {
    const auto c = static_cast<ImWchar>(glyph.Codepoint);
    if (!std::binary_search(wanted.begin(), wanted.end(), c)) continue;  // the tab glyph
    // The advance is final: the scratch font applied the configuration's
    // spacing and snapping already.
    font->AddGlyph(nullptr, c, glyph.X0, glyph.Y0 + shift, glyph.X1, glyph.Y1 + shift, 0, 0, 0, 0, glyph.AdvanceX);
    added.push_back(c);
    const int x0 = static_cast<int>(std::lround(glyph.U0 * scratch.TexWidth));
    const int y0 = static_cast<int>(std::lround(glyph.V0 * scratch.TexHeight));
    const int w = static_cast<int>(std::lround(glyph.U1 * scratch.TexWidth)) - x0;
    const int h = static_cast<int>(std::lround(glyph.V1 * scratch.TexHeight)) - y0;
    if (!glyph.Visible || w <= 0 || h <= 0) {
      font->Glyphs.back().Visible = 0;
      continue;
    }
    Waiting pixels{index, c, -1, 0, {}};
    pixels.width = w;
    pixels.height = h;
    pixels.pixels.resize(static_cast<size_t>(w) * h);
    for (int row = 0; row < h; ++row) {
      std::memcpy(pixels.pixels.data() + static_cast<size_t>(row) * w,
                  scratch.TexPixelsAlpha8 + static_cast<size_t>(y0 + row) * scratch.TexWidth + x0,
                  static_cast<size_t>(w));
    }
    // Drawn as nothing until its pixels are in the atlas.
    font->Glyphs.back().Visible = 0;
    index_glyphs(font, font->Glyphs.Size - 1);
    if (!copy_pixels(pixels, may_grow)) waiting_.push_back(std::move(pixels));
  }
  budget_ = std::max(budget_ - static_cast<int>(added.size()), 0);
  // What the font's character map promised but its glyph data lacks.
  std::sort(added.begin(), added.end());
  for (const ImWchar c : wanted) {
    if (!std::binary_search(added.begin(), added.end(), c)) set_absent(slot, c);
  }
}

void GlyphAtlas::index_glyphs(ImFont* font, int first) {
  // The font's tables by code point, brought up to date for the glyphs from
  // `first` on. Indexing them all again would rebuild tables as long as the
  // highest code point (some 40,000 entries for CJK text) at every call.
  for (int i = first; i < font->Glyphs.Size; ++i) {
    const unsigned c = font->Glyphs[i].Codepoint;
    if (static_cast<int>(c) >= font->IndexLookup.Size) {
      const int old_size = font->IndexLookup.Size;
      font->GrowIndex(static_cast<int>(c) + 1);
      // Characters without a glyph measure as the fallback glyph.
      for (int j = old_size; j < font->IndexAdvanceX.Size; ++j) font->IndexAdvanceX[j] = font->FallbackAdvanceX;
    }
    font->IndexAdvanceX[static_cast<int>(c)] = font->Glyphs[i].AdvanceX;
    font->IndexLookup[static_cast<int>(c)] = static_cast<ImWchar>(i);
    const unsigned page = c / 4096;
    font->Used4kPagesMap[page >> 3] |= static_cast<ImU8>(1u << (page & 7));
  }
  // Adding glyphs may have moved them.
  font->FallbackGlyph = font->FindGlyphNoFallback(font->FallbackChar);
  font->DirtyLookupTables = false;
}

bool GlyphAtlas::pack(int width, int height, int* x, int* y) {
  const int tex_width = atlas_->TexWidth;
  if (width > tex_width) return false;
  // Shelves of a few heights: a glyph goes on the lowest shelf it fits.
  const int bucket = (height + 3) & ~3;
  Shelf* best = nullptr;
  for (Shelf& shelf : shelves_) {
    if (shelf.height < height || shelf.height > bucket + 4 || shelf.x + width > tex_width) continue;
    if (!best || shelf.height < best->height) best = &shelf;
  }
  if (!best) {
    if (next_row_ + bucket > atlas_->TexHeight) return false;
    shelves_.push_back(Shelf{next_row_, bucket, 0});
    next_row_ += bucket;
    best = &shelves_.back();
  }
  *x = best->x;
  *y = best->y;
  best->x += width;
  return true;
}

bool GlyphAtlas::grow(int free_rows) {
  const int old_height = atlas_->TexHeight;
  const int width = atlas_->TexWidth;
  int height = std::max(next_row_ + free_rows + kRoomRows, old_height + old_height / 2);
  height = std::min((height + 63) & ~63, max_height_);
  if (height <= old_height || height < next_row_ + free_rows) return false;
  auto* pixels = static_cast<unsigned char*>(IM_ALLOC(static_cast<size_t>(width) * height));
  std::memcpy(pixels, atlas_->TexPixelsAlpha8, static_cast<size_t>(width) * old_height);
  std::memset(pixels + static_cast<size_t>(width) * old_height, 0, static_cast<size_t>(width) * (height - old_height));
  IM_FREE(atlas_->TexPixelsAlpha8);
  atlas_->TexPixelsAlpha8 = pixels;
  if (atlas_->TexPixelsRGBA32) {
    IM_FREE(atlas_->TexPixelsRGBA32);
    atlas_->TexPixelsRGBA32 = nullptr;
  }
  // Texture coordinates are fractions of the height.
  const float ratio = static_cast<float>(old_height) / static_cast<float>(height);
  for (ImFont* font : atlas_->Fonts) {
    for (ImFontGlyph& glyph : font->Glyphs) {
      glyph.V0 *= ratio;
      glyph.V1 *= ratio;
    }
  }
  atlas_->TexUvWhitePixel.y *= ratio;
  for (ImVec4& line : atlas_->TexUvLines) {
    line.y *= ratio;
    line.w *= ratio;
  }
  atlas_->TexHeight = height;
  atlas_->TexUvScale = ImVec2(1.f / static_cast<float>(width), 1.f / static_cast<float>(height));
  change_ = TextureChange{true, 0, height};
  return true;
}

void GlyphAtlas::mark_dirty(int first_row, int end_row) {
  if (!change_) {
    change_ = TextureChange{false, first_row, end_row};
  } else if (!change_->whole) {
    change_->first_row = std::min(change_->first_row, first_row);
    change_->end_row = std::max(change_->end_row, end_row);
  }
}

bool GlyphAtlas::start_frame() {
  budget_ = kGlyphsPerFrame;
  if (!atlas_) return false;
  while (!waiting_.empty() && budget_ > 0) {
    const Waiting& glyph = waiting_.front();
    Slot& slot = slots_[glyph.slot];
    bool made = false;
    if (glyph.source < 0) {
      made = copy_pixels(glyph, true);
    } else {
      const Source& source = sources_[static_cast<size_t>(glyph.source)];
      const float scale = stbtt_ScaleForPixelHeight(&source.info, pixel_height(slot, glyph.source));
      made = rasterise(slot, source.info, scale, glyph.glyph, glyph.c, true);
    }
    if (!made) {
      // Full at its tallest: anew with the base glyphs; the next frame's
      // text fills it in again.
      const FontDefinitions defs = defs_;
      const std::set<ImWchar> every_size = every_size_;
      build(defs, every_size);
      return true;
    }
    waiting_.pop_front();
    --budget_;
  }
  return false;
}

bool GlyphAtlas::finish_frame() { return std::exchange(redraw_, false); }

void GlyphAtlas::keep_room() {
  if (!atlas_) return;
  // The rows the waiting pictures take, about: a glyph's cell is at most
  // its size and the empty pixels around it on each side. Made room for in
  // one step, rather than a growth (and the whole texture sent anew) in
  // each frame that fills them in.
  double area = 0;
  for (const Waiting& glyph : waiting_) {
    const double cell = slots_[glyph.slot].size + 4;
    area += cell * cell;
  }
  const int wanted = std::min(static_cast<int>(std::ceil(area / atlas_->TexWidth)), max_height_ - next_row_);
  if (atlas_->TexHeight - next_row_ < std::max(kLowRoomRows, wanted)) grow(std::max(wanted, 0));
}

std::optional<GlyphAtlas::TextureChange> GlyphAtlas::take_texture_change() { return std::exchange(change_, std::nullopt); }

void GlyphAtlas::write_report(std::FILE* out) const {
  for (const Slot& slot : slots_) {
    std::map<ImWchar, std::string> lines;
    for (const ImFontGlyph& glyph : slot.font->Glyphs) {
      if (glyph.Codepoint < 0x80) continue;
      char advance[32];
      std::snprintf(advance, sizeof advance, "%.3f", glyph.AdvanceX);
      lines[static_cast<ImWchar>(glyph.Codepoint)] = advance;
    }
    for (unsigned c = 0x80; c <= 0xFFFF; ++c) {
      if (is_absent(slot, static_cast<ImWchar>(c))) lines[static_cast<ImWchar>(c)] = "absent";
    }
    for (const FontFamily family : slot.families) {
      const char* name = family == FontFamily::kProportional ? "proportional" : "monospace";
      for (const auto& [c, value] : lines) {
        std::fprintf(out, "%s %g U+%04X %s\n", name, static_cast<double>(slot.size), static_cast<unsigned>(c),
                     value.c_str());
      }
    }
  }
}

void want_glyphs(std::string_view text, ImFont* font) {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || !g->WithinFrameScope) return;
  auto* atlas = static_cast<GlyphAtlas*>(ImGui::GetIO().UserData);
  if (!atlas) return;
  atlas->want(font ? font : ImGui::GetFont(), text);
}

}  // namespace nimbat::toolkit
