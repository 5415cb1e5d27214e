// Text renderings shared by error messages and debug output.
//
// Quoted form: the text between double quotes with backslash and double quote
// escaped, \t \r \n \0 written as such, other non-printable characters as
// \u{hex}. Paths are shown with invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

std::string quote_text(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::string path_plain(const std::filesystem::path& path);
std::string path_quoted(const std::filesystem::path& path);
// "None" or "Some(" + quote_text(text) + ")".
std::string optional_text_form(const std::optional<std::string>& text);
// 999 -> "999 B", 2500 -> "2.50 KB" (decimal units up to PB).
std::string byte_count_form(uint64_t bytes);

}  // namespace quillon
