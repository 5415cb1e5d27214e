/*
 * Converts the UI settings, the search history and the theme to one-line texts and back, and links
 * the stored entries with UI_THEME and UI_LANGUAGE. Writing is plain formatting in which quote()
 * escapes free text. Reading moves a RonReader cursor over the text token by token, and the
 * deserializers return nullopt at the first broken rule, so callers get no half-filled result.
 * restore_state chooses the fallbacks, limits the page size and sets both flags; save_state later
 * takes the stored theme from UI_THEME.
 */
#include "src/app/settings.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <limits>

#include "engine/common/utf8.h"

namespace nimbat {

namespace {

// ---- Writing ----

// Decodes one UTF-8 sequence at `i`; an invalid one is one byte of U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
  // The caller must pass i below s.size(). Where char is signed, a byte such as 0xE4 would be
  // negative without the cast and pass the ASCII test below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte at offset k, or -1 if the text ends there or the byte
  // is not a continuation byte.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this many bytes. It rejects overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const int c = cont(static_cast<size_t>(k));
    if (c < 0) {
      // Moves on by one byte only, so the bytes after a broken start are decoded afresh: E4
      // followed by "A" gives U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    // For E4 B8 AD, cp starts as 4, becomes 0x138 after B8 and 0x4E2D after AD.
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Written as itself unless it is a control, a format character, a
// surrogate, private-use or unassigned, a separator other than the plain
// blank, or a combining mark that extends a grapheme.
bool written_literally(char32_t cp) {
  // The blank is itself a space separator, so it has to be let through before the switch refuses
  // that category.
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      break;
  }
  // Marks such as U+0301 are not in the categories above, but they would merge on screen with the
  // character before them.
  return !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

// These spellings must stay the ones that deserialize compares with, or saved settings are
// rejected on the next read.
const char* variant_name(Lang lang) { return lang == Lang::kEn ? "En" : "Zh"; }
const char* bool_text(bool b) { return b ? "true" : "false"; }

// ---- Reading ----

class RonReader {
 public:
  // Keeps a view of the text, not a copy, so the text must outlive the reader and the views that
  // ident() returns.
  explicit RonReader(std::string_view text) : s_(text) {}

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Moves the cursor past blanks even when the answer is false; a caller that must not move, like
  // peek_named_field, saves and restores i_.
  bool peek(char c) {
    skip_blanks();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool at_end() {
    skip_blanks();
    return i_ == s_.size();
  }

  static bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
  static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

  std::optional<std::string_view> ident() {
    skip_blanks();
    if (i_ >= s_.size() || !ident_start(s_[i_])) return std::nullopt;
    const size_t start = i_;
    while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  std::optional<uint64_t> unsigned_integer() {
    skip_blanks();
    const size_t start = i_;
    uint64_t value = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(s_[i_] - '0');
      // Tests before multiplying, as unsigned overflow would wrap silently. With value
      // 1844674407370955161 a next digit 5 still fits, giving the 64-bit maximum, while for 6 the
      // limit drops to 1844674407370955160 and the number is refused.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++i_;
    }
    // No digit was read, as for "-1", where the cursor stops at the sign.
    if (i_ == start) return std::nullopt;
    // "12.5" or "12abc" is not an unsigned integer.
    if (i_ < s_.size() && (ident_char(s_[i_]) || s_[i_] == '.')) return std::nullopt;
    return value;
  }

  // A missing word compares unequal to both literals, so it ends in nullopt just like an unknown
  // word.
  std::optional<bool> boolean() {
    const auto word = ident();
    if (word == "true") return true;
    if (word == "false") return false;
    return std::nullopt;
  }

  // A double-quoted text with its escapes decoded.
  std::optional<std::string> quoted() {
    skip_blanks();
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    ++i_;
    std::string out;
    while (i_ < s_.size()) {
      // Bytes are taken raw here, without skip_blanks, so blanks and line breaks inside the quotes
      // belong to the text.
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '\\':
        case '"':
        case '\'':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '0':
          out += '\0';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'x': {
          auto v = hex_digits(2, 2);
          if (!v || *v > 0x7F) return std::nullopt;
          out += static_cast<char>(*v);
          break;
        }
        case 'u': {
          if (i_ >= s_.size() || s_[i_] != '{') return std::nullopt;
          ++i_;
          auto v = hex_digits(1, 6);
          // Since at most six digits are read, a seventh one stands where the brace is expected
          // and the text is rejected.
          if (!v || i_ >= s_.size() || s_[i_] != '}') return std::nullopt;
          ++i_;
          if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
          quillon::append_utf8(out, static_cast<char32_t>(*v));
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

  // Skips one value of any form: a text, a character, a number, a word (a
  // unit, a boolean, an enum variant) with an optional parenthesised body,
  // a tuple or record, a list or a map.
  bool skip_value(int depth = 0) {
    // Bounds the recursion through skip_group, so a long run of opening brackets in a stored text
    // cannot exhaust the stack.
    if (depth > 64) return false;
    skip_blanks();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return quoted().has_value();
    if (c == '\'') return skip_char();
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return skip_number();
    if (ident_start(c)) {
      // The word alone may be the whole value. A parenthesis after it, as in Some(1), belongs to
      // the same value and must be consumed too, or the caller would find it where it expects a
      // comma.
      ident();
      if (peek('(')) return skip_group('(', ')', depth);
      return true;
    }
    if (c == '(') return skip_group('(', ')', depth);
    if (c == '[') return skip_group('[', ']', depth);
    if (c == '{') return skip_group('{', '}', depth);
    return false;
  }

 private:
  std::optional<uint32_t> hex_digits(size_t min, size_t max) {
    uint32_t v = 0;
    size_t n = 0;
    // Stops after max digits even if more follow: \x414 yields 0x41 and leaves the 4 as ordinary
    // text.
    while (n < max && i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
      const char h = s_[i_++];
      // Setting bit 0x20 turns upper case into lower case, so "D" and "d" both give 13.
      v = v * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      ++n;
    }
    if (n < min) return std::nullopt;
    return v;
  }

  bool skip_char() {
    ++i_;  // opening quote
    // Steps over the backslash together with the character after it, so that the escaped quote in
    // '\'' does not end the literal. This may put i_ one past the end, which the >= test below
    // covers.
    if (i_ < s_.size() && s_[i_] == '\\') i_ += 2;
    else if (i_ < s_.size()) next_code_point(s_, i_);
    while (i_ < s_.size() && s_[i_] != '\'') ++i_;  // rest of a \u{...} escape
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }

  // Checks no number syntax, it only finds the end: 1.5, -3e+10 and 0xff are each taken in one go.
  // The value is thrown away, so its exact form does not matter.
  bool skip_number() {
    const size_t start = i_;
    while (i_ < s_.size() && (ident_char(s_[i_]) || s_[i_] == '.' || s_[i_] == '+' || s_[i_] == '-')) ++i_;
    return i_ > start;
  }

  // Elements separated by commas (a trailing one allowed); in records and
  // maps each element is "name: value" or "key: value".
  bool skip_group(char open, char close, int depth) {
    if (!eat(open)) return false;
    for (;;) {
      if (eat(close)) return true;
      // Tuples and records share the parentheses, so each element is tested for a name: (1,2) has
      // none, (a:2) has one.
      if (open == '(' && peek_named_field()) {
        ident();
        eat(':');
      }
      if (!skip_value(depth + 1)) return false;
      if (open == '{') {
        if (!eat(':') || !skip_value(depth + 1)) return false;
      }
      // After a comma the loop starts again with the closing bracket, which permits a trailing
      // comma. Without a comma only the closing bracket may follow, so [1 2] fails.
      if (eat(',')) continue;
      return eat(close);
    }
  }

  bool peek_named_field() {
    const size_t save = i_;
    const bool named = ident().has_value() && peek(':');
    // The cursor goes back in both cases, because a word without a colon, like Some in (Some(1)),
    // is a value that skip_value still has to read.
    i_ = save;
    return named;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// ---- AppSettings ----

size_t AppSettings::field_index(std::string_view name) {
  // The position in this table is the case number in deserialize and the slot in its seen array,
  // so the three must change together.
  static constexpr std::array<std::string_view, 6> kNames = {"theme",         "page_size",   "log_level",
                                                             "lang",          "filename_only", "detail_view"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return i;
  }
  return kNames.size();
}

std::string AppSettings::serialize() const {
  return fmt::format("(theme:{},page_size:{},log_level:{},lang:{},filename_only:{},detail_view:{})",
                     settings::serialize(theme), page_size, settings::quote(log_level), variant_name(lang),
                     bool_text(filename_only), settings::serialize(detail_view));
}

std::optional<AppSettings> AppSettings::deserialize(std::string_view text) {
  RonReader r(text);
  // The record name is optional, but if the text does not start with a parenthesis, exactly this
  // name must come first.
  if (!r.peek('(')) {
    if (r.ident() != "AppSettings") return std::nullopt;
  }
  if (!r.eat('(')) return std::nullopt;
  AppSettings out;
  out.log_level.clear();  // a missing log_level reads as the empty text
  std::array<bool, 6> seen{};
  for (;;) {
    if (r.eat(')')) break;
    const auto name = r.ident();
    if (!name || !r.eat(':')) return std::nullopt;
    const size_t index = field_index(*name);
    // Unknown names get index 6 and are not tracked, so they may repeat, while a second page_size
    // rejects the record.
    if (index < seen.size()) {
      if (seen[index]) return std::nullopt;
      seen[index] = true;
    }
    switch (index) {
      case 0: {
        auto theme = settings::deserialize_theme_mode(r.ident().value_or(""));
        if (!theme) return std::nullopt;
        out.theme = *theme;
        break;
      }
      case 1: {
        auto size = r.unsigned_integer();
        if (!size) return std::nullopt;
        out.page_size = *size;
        break;
      }
      case 2: {
        auto level = r.quoted();
        if (!level) return std::nullopt;
        out.log_level = std::move(*level);
        break;
      }
      case 3: {
        const auto lang = r.ident();
        if (lang == "Zh") {
          out.lang = Lang::kZh;
        } else if (lang == "En") {
          out.lang = Lang::kEn;
        } else {
          return std::nullopt;
        }
        break;
      }
      case 4: {
        auto flag = r.boolean();
        if (!flag) return std::nullopt;
        out.filename_only = *flag;
        break;
      }
      case 5: {
        const auto mode = r.ident();
        if (mode == "Snippets") {
          out.detail_view = DetailViewMode::kSnippets;
        } else if (mode == "Text") {
          out.detail_view = DetailViewMode::kText;
        } else if (mode == "Preview") {
          out.detail_view = DetailViewMode::kPreview;
        } else {
          return std::nullopt;
        }
        break;
      }
      default:
        // The value must be consumed although it is not used, since only then does the cursor
        // stand at the next comma or the closing parenthesis.
        if (!r.skip_value()) return std::nullopt;
    }
    if (r.eat(',')) continue;
    if (!r.eat(')')) return std::nullopt;
    break;
  }
  // Only theme and page_size are required. Other missing fields keep what out was set up with, so
  // "(theme:Dark,page_size:50)" gives Zh and an empty log_level.
  if (!seen[0] || !seen[1]) return std::nullopt;
  if (!r.at_end()) return std::nullopt;
  return out;
}

namespace settings {

std::string serialize(ThemeMode theme) { return theme == ThemeMode::kDark ? "Dark" : "Light"; }

std::string serialize(DetailViewMode mode) {
  switch (mode) {
    case DetailViewMode::kText:
      return "Text";
    case DetailViewMode::kPreview:
      return "Preview";
    case DetailViewMode::kSnippets:
      // Leaves the switch so that a value outside the enum is written as Snippets too.
      break;
  }
  return "Snippets";
}

// Blanks around the word are accepted, so " Dark " reads as Dark, but case counts and "dark" is
// rejected.
std::optional<ThemeMode> deserialize_theme_mode(std::string_view text) {
  RonReader r(text);
  const auto name = r.ident();
  if (!name || !r.at_end()) return std::nullopt;
  if (*name == "Light") return ThemeMode::kLight;
  if (*name == "Dark") return ThemeMode::kDark;
  return std::nullopt;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // Advances i by at least one byte, which is what ends the loop. Invalid bytes come out as
    // U+FFFD, so damaged text does not read back unchanged.
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (written_literally(cp)) {
      quillon::append_utf8(out, cp);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

std::string serialize_history(const std::vector<std::string>& history) {
  std::string out = "[";
  for (size_t i = 0; i < history.size(); ++i) {
    if (i > 0) out += ',';
    out += quote(history[i]);
  }
  out += ']';
  return out;
}

// One element that is not a quoted text rejects the whole list. Order and duplicates are kept.
std::optional<std::vector<std::string>> deserialize_history(std::string_view text) {
  RonReader r(text);
  if (!r.eat('[')) return std::nullopt;
  std::vector<std::string> out;
  for (;;) {
    if (r.eat(']')) break;
    auto item = r.quoted();
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
    if (r.eat(',')) continue;
    if (!r.eat(']')) return std::nullopt;
    break;
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

RestoredState restore_state(const toolkit::Storage* storage) {
  RestoredState state;
  if (storage) {
    std::optional<AppSettings> stored;
    if (auto text = storage->get_string(kAppSettingsKey)) stored = AppSettings::deserialize(*text);
    if (stored) {
      state.settings = std::move(*stored);
    } else if (auto text = storage->get_string(kThemeModeKey)) {
      state.settings.theme = deserialize_theme_mode(*text).value_or(ThemeMode::kLight);
    }
    // Independent of the settings: a rejected record does not cost the history, nor the reverse.
    if (auto text = storage->get_string(kSearchHistoryKey)) {
      state.history = deserialize_history(*text).value_or(std::vector<std::string>{});
    }
  }
  // The settings window offers 10 to 500; a stored value outside that range
  // (edited by hand, or damaged) would make result pages empty or huge.
  state.settings.page_size = std::clamp<uint64_t>(state.settings.page_size, kMinPageSize, kMaxPageSize);
  // Also reached without storage, so the flags then show the defaults. Relaxed order suffices
  // because each flag is a lone value that announces no other data.
  UI_THEME.store(state.settings.theme == ThemeMode::kDark ? 1 : 0, std::memory_order_relaxed);
  UI_LANGUAGE.store(state.settings.lang == Lang::kEn ? 1 : 0, std::memory_order_relaxed);
  return state;
}

void save_state(toolkit::Storage& storage, const AppSettings& settings, const std::vector<std::string>& history) {
  // The theme entry follows the live flag, whereas the theme inside app_settings comes from the
  // argument. If they differ, the next restore_state takes the one in app_settings.
  const ThemeMode theme = UI_THEME.load(std::memory_order_relaxed) == 1 ? ThemeMode::kDark : ThemeMode::kLight;
  storage.set_string(kThemeModeKey, serialize(theme));
  storage.set_string(kSearchHistoryKey, serialize_history(history));
  storage.set_string(kAppSettingsKey, settings.serialize());
}

}  // namespace settings
}  // namespace nimbat
