/*
 * Sorts paths by their extension and turns them into keys that identify a file. The category
 * lookup cuts the extension from the path, rejects invalid UTF-8, lower-cases the rest and scans a
 * constant table; the indexable check starts from an extension already cut and scans a separate
 * list, so a new extension may need an entry in both. The hash and the identity work on the raw
 * path bytes without any case folding, and the identity can be turned back into its path. Nothing
 * here keeps mutable state, so calls need no order.
 */
#include "src/indexer/file_types.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

#include "engine/common/utf8.h"

namespace nimbat::indexer {

namespace {

// Entries must be lower case and without a dot, because they are compared with lower-cased input.
// The size must equal the number of entries: a missing one leaves an empty string at the end,
// which would make "notes." indexable.
constexpr std::array<std::string_view, 37> kIndexableExtensions = {
    "c",    "h",    "md",   "rs",   "py",   "js",   "ts",   "go",   "rb",       "cs",        "sh",   "txt", "rst",
    "log",  "csv",  "xml",  "yml",  "ini",  "cfg",  "pdf",  "doc",  "htm",      "cpp",       "php",  "bat", "ps1",
    "json", "yaml", "toml", "conf", "docx", "html", "java", "pptx", "xlsx",     "markdown",  "properties",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kFileTypeByExtension = {{
    {"c", "code"},        {"h", "code"},         {"rs", "code"},       {"py", "code"},      {"js", "code"},
    {"ts", "code"},       {"go", "code"},        {"rb", "code"},       {"cs", "code"},      {"sh", "code"},
    {"cpp", "code"},      {"php", "code"},       {"bat", "code"},      {"ps1", "code"},     {"java", "code"},
    {"md", "text"},       {"markdown", "text"},  {"txt", "text"},      {"rst", "text"},     {"doc", "word"},
    {"docx", "word"},     {"pdf", "pdf"},        {"log", "log"},       {"csv", "csv"},      {"xml", "markup"},
    {"htm", "markup"},    {"html", "markup"},    {"yml", "config"},    {"yaml", "config"},  {"ini", "config"},
    {"cfg", "config"},    {"toml", "config"},    {"conf", "config"},   {"properties", "config"},
    {"json", "json"},     {"xlsx", "excel"},
}};

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> path_extension(std::string_view path) {
  // Separators are "/" only: on this platform a backslash belongs to the
  // file name.
  std::string_view last;
  size_t i = 0;
  // At the last component j becomes path.size(), so i ends one past it and the loop stops. For
  // "/d/a.md/./" the empty and "." components leave `last` at "a.md".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view component = path.substr(i, j - i);
    if (!component.empty() && component != ".") last = component;
    i = j + 1;
  }
  // Without the ".." test, its dot at index 1 would give an empty extension instead of none.
  if (last.empty() || last == "..") return std::nullopt;
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

std::string lowercase_text(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  // The root locale keeps the result independent of the machine's language; Turkish rules would
  // turn "INI" into a word with dotless i's that matches no entry.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_indexable_extension(std::string_view extension) {
  const std::string lower = lowercase_text(extension);
  for (std::string_view known : kIndexableExtensions) {
    if (known == lower) return true;
  }
  return false;
}

std::string_view file_type_of(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension || !quillon::is_valid_utf8(*extension)) return "other";
  const std::string lower = lowercase_text(*extension);
  for (const auto& [known, category] : kFileTypeByExtension) {
    if (known == lower) return category;
  }
  return "other";
}

uint64_t path_hash(std::string_view path_bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path_bytes) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and flip
    // the upper bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string path_identity(std::string_view path_bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (quillon::is_valid_utf8(path_bytes) && path_bytes.find(kReplacement) == std::string_view::npos) {
    return std::string(path_bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // The leading NUL marks the escaped form, and identity_path tests for it.
  std::string identity(1, '\0');
  identity.reserve(path_bytes.size() + 8);
  for (size_t i = 0; i < path_bytes.size();) {
    uint32_t cp = 0;
    // A length of 0 means no valid character starts at i; then one byte is escaped and decoding
    // resumes at the next.
    const size_t length = quillon::decode_utf8(path_bytes, i, &cp);
    if (length > 0) {
      identity.append(path_bytes.substr(i, length));
      i += length;
    } else {
      const auto byte = static_cast<unsigned char>(path_bytes[i++]);
      identity.push_back('\0');
      identity.push_back(kHex[byte >> 4]);
      identity.push_back(kHex[byte & 0xF]);
    }
  }
  return identity;
}

std::string identity_path(std::string_view identity) {
  if (identity.empty() || identity.front() != '\0') return std::string(identity);
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string path;
  path.reserve(identity.size());
  for (size_t i = 1; i < identity.size(); ++i) {
    // A NUL without two characters after it is copied as it stands, which keeps the reads inside
    // the string.
    if (identity[i] == '\0' && i + 2 < identity.size()) {
      // For "e9" the nibbles are 14 and 9, giving 0xE9.
      path.push_back(static_cast<char>(nibble(identity[i + 1]) << 4 | nibble(identity[i + 2])));
      i += 2;
    } else {
      path.push_back(identity[i]);
    }
  }
  return path;
}

}  // namespace nimbat::indexer
