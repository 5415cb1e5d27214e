// The HTML reader's tag stripping: tags become single spaces, six entities
// are replaced, nothing else is interpreted.
#include <string>

#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (true) {
    const size_t at = text.find(from, i);
    if (at == std::string::npos) break;
    out.append(text, i, at - i);
    out += to;
    i = at + from.size();
  }
  out.append(text, i, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string strip_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  bool last_was_space = false;
  // Every byte of "<", ">", tab, LF, CR and space is ASCII, so working byte
  // by byte leaves multi-byte characters whole.
  for (const char c : text) {
    if (c == '>') {
      in_tag = false;
    } else if (c == '<') {
      in_tag = true;
      if (!last_was_space) {
        out += ' ';
        last_was_space = true;
      }
    } else if (in_tag) {
      // Inside a tag nothing is written.
    } else if (c == '\t' || c == '\n' || c == '\r') {
      if (!last_was_space) {
        out += ' ';
        last_was_space = true;
      }
    } else {
      out += c;
      last_was_space = c == ' ';
    }
  }
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&nbsp;", " ");
  return out;
}

}  // namespace nimbat::zhextractor
