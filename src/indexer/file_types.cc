#include "src/indexer/file_types.h"

#include <array>

namespace nimbat::indexer {

namespace {

constexpr std::array<std::string_view, 37> kIndexableExtensions = {
    "c",    "h",    "md",   "rs",   "py",   "js",   "ts",   "go",   "rb",       "cs",        "sh",   "txt", "rst",
    "log",  "csv",  "xml",  "yml",  "ini",  "cfg",  "pdf",  "doc",  "htm",      "cpp",       "php",  "bat", "ps1",
    "json", "yaml", "toml", "conf", "docx", "html", "java", "pptx", "xlsx",     "markdown",  "properties",
};

}  // namespace

std::optional<std::string> path_extension(std::string_view path) {
  // Separators are "/" only: on this platform a backslash belongs to the
  // file name.
  std::string_view last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view component = path.substr(i, j - i);
    if (!component.empty() && component != ".") last = component;
    i = j + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

bool is_indexable_extension(std::string_view extension) {
  // Full Unicode lower-casing could only turn a non-ASCII letter into an
  // ASCII one that no listed extension contains (KELVIN SIGN into k), so
  // ASCII lower-casing decides the same.
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : kIndexableExtensions) {
    if (known == lower) return true;
  }
  return false;
}

}  // namespace nimbat::indexer
