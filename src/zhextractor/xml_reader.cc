/*
 * Cuts XML text into events without copying it. next() looks at the byte at pos_ and either slices
 * a run of text itself or hands over to markup() at "<" and reference() at "&"; both move pos_
 * past what they consumed before they return. open_ holds the names of the elements now open, as
 * views into the input, and serves both to match end tags and to bound nesting. The free functions
 * work on the raw slices that events carry, so references and attribute values are decoded when a
 * caller asks for it, not while reading.
 */
#include "src/zhextractor/xml_reader.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/common/utf8.h"
#include "src/zhextractor/limits.h"

namespace nimbat::zhextractor {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view shown(std::string_view name) { return name.substr(0, std::min<size_t>(name.size(), 64)); }

// End of a tag starting at `from` (just after "<"): the index of its ">",
// skipping quoted attribute values; npos when the input ends first.
size_t tag_end(std::string_view in, size_t from) {
  // The quote character now open, or 0 outside quotes; the other kind of quote inside a value is
  // plain data. With a x="1>2" in the tag, the ">" after 1 is passed over.
  char quote = 0;
  for (size_t i = from; i < in.size(); ++i) {
    const char c = in[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Folds `s` alone, so `prefix` has to be given in upper case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

XmlPullReader::XmlPullReader(std::string_view input, bool trim_text) : in_(input), trim_(trim_text) {}

// Used when a construct has no closing delimiter: the rest of the input is given up, so the
// following next() reports kEof. The error is not fatal, as nothing is left to misread.
XmlError XmlPullReader::error_to_end(std::string message) {
  pos_ = in_.size();
  return XmlError{std::move(message), false};
}

quillon::Result<XmlEvent, XmlError> XmlPullReader::next() {
  while (true) {
    // stopped_ is needed beside the position test because the nesting error leaves pos_ in the
    // middle of the input. Elements still open at the end are not reported.
    if (stopped_ || pos_ >= in_.size()) return XmlEvent{XmlEventKind::kEof, {}, {}};
    const char c = in_[pos_];
    if (c == '<') return markup();
    if (c == '&') return reference();
    const char* start = in_.data() + pos_;
    const size_t left = in_.size() - pos_;
    const void* lt = std::memchr(start, '<', left);
    const size_t text_len = lt ? static_cast<size_t>(static_cast<const char*>(lt) - start) : left;
    // The search for "&" is confined to the bytes before the next "<", so the run ends at
    // whichever comes first. The first byte is neither of them, hence len is at least 1 and pos_
    // moves.
    const void* amp = std::memchr(start, '&', text_len);
    const size_t len = amp ? static_cast<size_t>(static_cast<const char*>(amp) - start) : text_len;
    std::string_view text(start, len);
    pos_ += len;
    if (trim_) {
      text = trim_xml_space(text);
      // pos_ is already past the dropped run, so the loop goes on with the markup or reference
      // behind it.
      if (text.empty()) continue;
    }
    return XmlEvent{XmlEventKind::kText, text, {}};
  }
}

quillon::Result<XmlEvent, XmlError> XmlPullReader::reference() {
  // pos_ is at "&".
  size_t i = pos_ + 1;
  while (i < in_.size()) {
    const char c = in_[i];
    if (c == ';' || c == '<' || c == '&' || is_xml_space(c)) break;
    ++i;
  }
  // The last condition refuses "&;", which has an empty body.
  if (i < in_.size() && in_[i] == ';' && i > pos_ + 1) {
    const std::string_view body = in_.substr(pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
    return XmlEvent{XmlEventKind::kRef, body, {}};
  }
  // Steps over the "&" alone, so what follows is still delivered: "a & b" gives the text "a", an
  // error at byte 2 and then the text "b" when trimming.
  ++pos_;
  return XmlError{fmt::format("unterminated reference at byte {}", pos_ - 1), false};
}

quillon::Result<XmlEvent, XmlError> XmlPullReader::markup() {
  // pos_ is at "<".
  const size_t start = pos_;
  const std::string_view rest = in_.substr(start);
  if (rest.starts_with("<?")) {
    // The search starts behind the opening delimiter, so in "<?>" the one question mark cannot
    // serve as both opening and closing. The comment and CDATA branches do the same with their
    // offsets 4 and 9.
    const size_t close = in_.find("?>", start + 2);
    if (close == std::string_view::npos) return error_to_end("unclosed processing instruction");
    const std::string_view body = in_.substr(start + 2, close - start - 2);
    pos_ = close + 2;
    // A target that merely begins with "xml", such as xml-stylesheet, is a processing instruction;
    // the name has to end there or be followed by white space.
    const bool decl = body.starts_with("xml") && (body.size() == 3 || is_xml_space(body[3]));
    return XmlEvent{decl ? XmlEventKind::kDecl : XmlEventKind::kPI, body, {}};
  }
  if (rest.starts_with("<!--")) {
    const size_t close = in_.find("-->", start + 4);
    if (close == std::string_view::npos) return error_to_end("unclosed comment");
    pos_ = close + 3;
    return XmlEvent{XmlEventKind::kComment, in_.substr(start + 4, close - start - 4), {}};
  }
  if (rest.starts_with("<![CDATA[")) {
    const size_t close = in_.find("]]>", start + 9);
    if (close == std::string_view::npos) return error_to_end("unclosed CDATA section");
    pos_ = close + 3;
    return XmlEvent{XmlEventKind::kCData, in_.substr(start + 9, close - start - 9), {}};
  }
  // The min keeps substr within range when "<" is the last byte of the input. The keyword is
  // accepted in any case. This test has to stand before the general "<!" branch, which would stop
  // at the first ">" even inside the subset.
  if (starts_with_ci(rest.substr(std::min<size_t>(2, rest.size())), "DOCTYPE") && rest.starts_with("<!")) {
    // The internal subset is skipped as a whole; its declarations are never
    // read, so no entity it declares can expand.
    int depth = 0;
    char quote = 0;
    for (size_t i = start + 9; i < in_.size(); ++i) {
      const char c = in_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        // A stray "]" must not take the depth below zero, or the closing ">" would no longer be
        // seen at depth 0.
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        pos_ = i + 1;
        return XmlEvent{XmlEventKind::kDocType, trim_xml_space(in_.substr(start + 9, i - start - 9)), {}};
      }
    }
    return error_to_end("unclosed document type declaration");
  }
  if (rest.starts_with("<!")) {
    const size_t close = in_.find('>', start + 2);
    pos_ = close == std::string_view::npos ? in_.size() : close + 1;
    return XmlError{fmt::format("unknown markup at byte {}", start), false};
  }
  if (rest.starts_with("</")) {
    const size_t close = in_.find('>', start + 2);
    if (close == std::string_view::npos) return error_to_end("unclosed end tag");
    pos_ = close + 1;
    std::string_view name = in_.substr(start + 2, close - start - 2);
    // White space after the name is allowed in an end tag, so the name is cut at the first such
    // byte before it is compared.
    size_t name_end = 0;
    while (name_end < name.size() && !is_xml_space(name[name_end])) ++name_end;
    name = name.substr(0, name_end);
    if (open_.empty()) {
      return XmlError{fmt::format("unexpected end tag </{}> at byte {}", shown(name), start), false};
    }
    // A copy of the view, which points into the input and not into open_, so it stays valid after
    // pop_back().
    const std::string_view expected = open_.back();
    // The element is closed even when the names differ, so one stray tag
    // costs one error and the nesting stays bounded.
    open_.pop_back();
    if (expected != name) {
      return XmlError{
          fmt::format("expected </{}>, found </{}> at byte {}", shown(expected), shown(name), start), false};
    }
    return XmlEvent{XmlEventKind::kEnd, name, {}};
  }
  const size_t close = tag_end(in_, start + 1);
  if (close == std::string_view::npos) return error_to_end("unclosed tag");
  pos_ = close + 1;
  std::string_view body = in_.substr(start + 1, close - start - 1);
  // The slash is taken off before the name is cut; otherwise "br/" would become the name.
  const bool empty = !body.empty() && body.back() == '/';
  if (empty) body.remove_suffix(1);
  size_t name_end = 0;
  while (name_end < body.size() && !is_xml_space(body[name_end])) ++name_end;
  const std::string_view name = body.substr(0, name_end);
  // pos_ is already behind the tag and nothing was pushed, so this error leaves the nesting as it
  // was.
  if (name.empty()) return XmlError{fmt::format("tag without a name at byte {}", start), false};
  if (empty) return XmlEvent{XmlEventKind::kEmpty, name, body.substr(name_end)};
  // Tested before the push, so open_ holds at most kMaxXmlDepth names. Empty tags have returned
  // above and do not count.
  if (open_.size() >= kMaxXmlDepth) {
    stopped_ = true;
    return XmlError{fmt::format("elements nested deeper than {}", kMaxXmlDepth), true};
  }
  open_.push_back(name);
  return XmlEvent{XmlEventKind::kStart, name, body.substr(name_end)};
}

std::string_view trim_xml_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_xml_space(s[b])) ++b;
  while (e > b && is_xml_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view local_name(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string> resolve_reference(std::string_view body) {
  if (body == "amp") return "&";
  if (body == "lt") return "<";
  if (body == "gt") return ">";
  if (body == "quot") return "\"";
  if (body == "apos") return "'";
  // Other entity names end here, as does a lone "#"; this also makes body[1] valid to read below.
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  uint32_t base = 10;
  size_t i = 1;
  if (body[1] == 'x') {
    base = 16;
    i = 2;
  }
  if (i >= body.size()) return std::nullopt;
  uint32_t cp = 0;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Checking after each digit keeps the sum from wrapping: cp is at most 0x10FFFF before the
    // step, so 16 * cp + 15 fits in 32 bits. A long run of nines is refused at the seventh digit.
    cp = cp * base + digit;
    if (cp > 0x10FFFF) return std::nullopt;
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  std::string out;
  quillon::append_utf8(out, cp);
  return out;
}

// A single pass from left to right that does not look at its own output again, so "&amp;lt;"
// becomes "&lt;" and not "<". A reference is longer than the UTF-8 it stands for, so the reserved
// size suffices.
std::string unescape_xml(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const size_t semi = raw.find(';', amp + 1);
    std::optional<std::string> resolved;
    // A body of more than 15 bytes is not tried as a reference, which keeps a far-off semicolon
    // from being paired with a bare "&".
    if (semi != std::string_view::npos && semi - amp <= 16) resolved = resolve_reference(raw.substr(amp + 1, semi - amp - 1));
    if (resolved) {
      out += *resolved;
      i = semi + 1;
    } else {
      out += '&';
      // Goes on right behind the "&" and not behind the semicolon, so a reference further in is
      // still found: "& &lt;" gives "& <".
      i = amp + 1;
    }
  }
  return out;
}

std::optional<std::string> xml_attribute(std::string_view attributes, std::string_view name) {
  size_t i = 0;
  const size_t n = attributes.size();
  while (i < n) {
    while (i < n && is_xml_space(attributes[i])) ++i;
    const size_t name_start = i;
    while (i < n && attributes[i] != '=' && !is_xml_space(attributes[i])) ++i;
    const std::string_view attr_name = attributes.substr(name_start, i - name_start);
    while (i < n && is_xml_space(attributes[i])) ++i;
    // An attribute without a value ends the whole search; attributes after it are not looked at.
    if (i >= n || attributes[i] != '=') return std::nullopt;
    ++i;
    while (i < n && is_xml_space(attributes[i])) ++i;
    if (i >= n || (attributes[i] != '"' && attributes[i] != '\'')) return std::nullopt;
    const char quote = attributes[i++];
    const size_t close = attributes.find(quote, i);
    if (close == std::string_view::npos) return std::nullopt;
    // The full name matches as well as the local one, and the first match wins: "id" and "r:id"
    // both find r:id.
    if (!attr_name.empty() && (attr_name == name || local_name(attr_name) == name)) {
      return unescape_xml(attributes.substr(i, close - i));
    }
    i = close + 1;
  }
  return std::nullopt;
}

}  // namespace nimbat::zhextractor
