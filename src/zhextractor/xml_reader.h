// A pull reader for the XML parts of Office documents.
//
// Written here because the extractors depend on three behaviours that the
// XML libraries of the platform do not offer together: character and entity
// references come as events of their own (never expanded into the text
// around them, and no DTD entity is ever expanded), text can be trimmed of
// XML white space with white-space-only text dropped, and after a malformed
// construct the reader reports it and moves past it, so a caller may go on
// pulling until the end of the part.
//
// Every error advances the position, so a loop that pulls until kEof ends.
// Opening more than kMaxXmlDepth elements at once is a fatal error: the
// caller stops there (a part nested a million deep is an attack, not a
// document).
//
// The reader borrows its input; events borrow from it. One reader per
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace nimbat::zhextractor {

enum class XmlEventKind : uint8_t {
  kStart,    // <name ...>
  kEnd,      // </name>
  kEmpty,    // <name .../>
  kText,     // character data between markup and references
  kCData,    // <![CDATA[...]]>
  kComment,  // <!--...-->
  kDecl,     // <?xml ...?>
  kPI,       // <?target ...?>
  kDocType,  // <!DOCTYPE ...>
  kRef,      // &name; or &#...;
  kEof,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::kEof;
  // Tags: the element name (with its prefix). kRef: the text between "&"
  // and ";". Everything else: the raw content between the delimiters.
  std::string_view name;
  // Start and empty tags: what follows the name (the attributes).
  std::string_view attributes;
};

struct XmlError {
  std::string message;
  // The caller must stop: the reader will not go on.
  bool fatal = false;
};

class XmlPullReader {
 public:
  // trim_text: text is trimmed of XML white space (space, tab, CR, LF) at
  // both ends and white-space-only text is not delivered.
  XmlPullReader(std::string_view input, bool trim_text);

  quillon::Result<XmlEvent, XmlError> next();

  // Byte offset of the next unread byte.
  size_t position() const { return pos_; }

 private:
  quillon::Result<XmlEvent, XmlError> markup();
  quillon::Result<XmlEvent, XmlError> reference();
  XmlError error_to_end(std::string message);

  std::string_view in_;
  size_t pos_ = 0;
  bool trim_;
  bool stopped_ = false;
  std::vector<std::string_view> open_;
};

// `s` without XML white space (space, tab, CR, LF) at either end.
std::string_view trim_xml_space(std::string_view s);

// The local part of a prefixed name ("w:t" -> "t").
std::string_view local_name(std::string_view name);

// The text a reference body stands for: the five predefined entities and
// numeric character references; nothing for any other entity or for a
// number that is no Unicode scalar value.
std::optional<std::string> resolve_reference(std::string_view body);

// Raw character data with its references resolved; an unknown or broken
// reference is kept as written.
std::string unescape_xml(std::string_view raw);

// The unescaped value of attribute `name` (compared by local name) in the
// attribute text of a tag; nothing when absent or malformed.
std::optional<std::string> xml_attribute(std::string_view attributes, std::string_view name);

}  // namespace nimbat::zhextractor
