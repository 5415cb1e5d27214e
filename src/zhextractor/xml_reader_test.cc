/*
 * Checks the reader by flattening its events into short strings and comparing whole sequences, so
 * order, trimming and error recovery are tested together. pull() drives the reader to kEof through
 * any errors, and the tests above the last one build on it; the last one calls the helper
 * functions directly. Error texts are compared with their byte offsets, so a change of wording or
 * position shows up here.
 */
#include "src/zhextractor/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/zhextractor/limits.h"

namespace nimbat::zhextractor {
namespace {

// Events as short strings: "<a", "</a", "<a/", "T:text", "&amp", "!comment",
// "[cdata", "?decl", "?pi", "DOCTYPE", "E:message"; ends at the end.
std::vector<std::string> pull(std::string_view xml, bool trim = true) {
  XmlPullReader reader(xml, trim);
  std::vector<std::string> out;
  // Bounds the calls, so a reader that stops advancing fails the test where it would otherwise
  // hang it. The longest input below needs about 6 * kMaxXmlDepth calls.
  for (int guard = 0; guard < 100000; ++guard) {
    auto event = reader.next();
    if (!event.ok()) {
      out.push_back("E:" + event.error().message);
      if (event.error().fatal) out.push_back("FATAL");
      // Also taken after a fatal error: the next call has to return kEof, or "FATAL" would not be
      // the last entry.
      continue;
    }
    const std::string name(event->name);
    switch (event->kind) {
      case XmlEventKind::kStart: out.push_back("<" + name); break;
      case XmlEventKind::kEnd: out.push_back("</" + name); break;
      case XmlEventKind::kEmpty: out.push_back("<" + name + "/"); break;
      case XmlEventKind::kText: out.push_back("T:" + name); break;
      case XmlEventKind::kCData: out.push_back("[" + name); break;
      case XmlEventKind::kComment: out.push_back("!" + name); break;
      case XmlEventKind::kDecl: out.push_back("?decl"); break;
      case XmlEventKind::kPI: out.push_back("?" + name); break;
      case XmlEventKind::kDocType: out.push_back("DOCTYPE"); break;
      case XmlEventKind::kRef: out.push_back("&" + name); break;
      case XmlEventKind::kEof: return out;
    }
  }
  ADD_FAILURE() << "the reader did not reach the end";
  return out;
}

using V = std::vector<std::string>;

TEST(XmlPullReaderTest, EventsAndTrimming) {
  // The ">" in the attribute value does not end the tag, and the line break after the declaration
  // vanishes. The comment keeps its spaces, since trimming applies to text events alone.
  EXPECT_EQ(pull("<?xml version=\"1.0\"?>\n<a x=\"1>2\"> R&amp;D <b/><![CDATA[<c>]]><!-- note --><?pi data?></a>"),
            (V{"?decl", "<a", "T:R", "&amp", "T:D", "<b/", "[<c>", "! note ", "?pi data", "</a"}));
  // Without trimming the white space stays, white-space-only text included.
  EXPECT_EQ(pull("<a> x <b/>\n</a>", false), (V{"<a", "T: x ", "<b/", "T:\n", "</a"}));
  EXPECT_EQ(pull("<a> \t\r\n </a>"), (V{"<a", "</a"}));
  EXPECT_EQ(pull("&#x4E2D;&#20013;"), (V{"&#x4E2D", "&#20013"}));
}

TEST(XmlPullReaderTest, DoctypeEntitiesAreNeverExpanded) {
  // Two ">" have to be passed over before the declaration ends: one inside the quoted value, one
  // at bracket depth 1.
  EXPECT_EQ(pull("<!DOCTYPE d [<!ENTITY e \"boom>\">]><d>&e;</d>"), (V{"DOCTYPE", "<d", "&e", "</d"}));
}

TEST(XmlPullReaderTest, ErrorsAdvanceAndReadingGoesOn) {
  // The first end tag closes b despite its name, so the second one is compared with a: two errors,
  // and nothing stays open.
  EXPECT_EQ(pull("<a><b>x</a>y</b>"),
            (V{"<a", "<b", "T:x", "E:expected </b>, found </a> at byte 7", "T:y", "E:expected </a>, found </b> at byte 12"}));
  EXPECT_EQ(pull("</z>ok"), (V{"E:unexpected end tag </z> at byte 0", "T:ok"}));
  EXPECT_EQ(pull("a & b<x/>"), (V{"T:a", "E:unterminated reference at byte 2", "T:b", "<x/"}));
  EXPECT_EQ(pull("<>text"), (V{"E:tag without a name at byte 0", "T:text"}));
  EXPECT_EQ(pull("<!x>t"), (V{"E:unknown markup at byte 0", "T:t"}));
  // Includes a ">" hidden in an open quote and a document type whose bracket stays open; neither
  // may count as closed.
  for (std::string_view unclosed : {"<a", "<a b='>", "<!-- x", "<![CDATA[x", "<?pi", "</a", "<!DOCTYPE x ["}) {
    const V events = pull(unclosed);
    ASSERT_FALSE(events.empty()) << unclosed;
    EXPECT_EQ(events.back().substr(0, 9), "E:unclose") << unclosed;
  }
}

TEST(XmlPullReaderTest, NestingBeyondTheLimitIsFatal) {
  std::string deep;
  // One start tag more than the limit allows.
  for (size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  const V events = pull(deep);
  // kMaxXmlDepth start events, then the error and the "FATAL" marker pull() adds to it.
  ASSERT_EQ(events.size(), kMaxXmlDepth + 2);
  EXPECT_EQ(events[kMaxXmlDepth], "E:elements nested deeper than 1024");
  EXPECT_EQ(events.back(), "FATAL");
  // Siblings do not count: only elements open at once.
  std::string wide;
  for (size_t i = 0; i < 3 * kMaxXmlDepth; ++i) wide += "<a></a>";
  EXPECT_EQ(pull(wide).size(), 6 * kMaxXmlDepth);
}

TEST(XmlHelpersTest, ReferencesAttributesAndNames) {
  EXPECT_EQ(resolve_reference("amp"), "&");
  EXPECT_EQ(resolve_reference("apos"), "'");
  EXPECT_EQ(resolve_reference("#x4E2D"), "中");
  EXPECT_EQ(resolve_reference("#128512"), "😀");
  // In turn: an unknown entity, no digits in either base, a surrogate, zero, one above the last
  // code point, a hex digit in a decimal number, and a value too large for 32 bits.
  for (std::string_view bad : {"nbsp", "#", "#x", "#xD800", "#0", "#x110000", "#12a", "#99999999999"}) {
    EXPECT_EQ(resolve_reference(bad), std::nullopt) << bad;
  }
  // The unknown reference and the final "&" without a semicolon come through unchanged.
  EXPECT_EQ(unescape_xml("a&amp;b&lt;&unknown;&#65;&"), "a&b<&unknown;A&");
  // Has white space around an equals sign and ends in a name without a value, where the lookup of
  // "missing" gives up after passing three attributes.
  const std::string_view attributes = " r=\"B2\" t = 's' r:id=\"rId&amp;7\" bad";
  EXPECT_EQ(xml_attribute(attributes, "r"), "B2");
  EXPECT_EQ(xml_attribute(attributes, "t"), "s");
  EXPECT_EQ(xml_attribute(attributes, "r:id"), "rId&7");
  EXPECT_EQ(xml_attribute(attributes, "id"), "rId&7");
  EXPECT_EQ(xml_attribute(attributes, "missing"), std::nullopt);
  EXPECT_EQ(local_name("w:t"), "t");
  EXPECT_EQ(local_name("t"), "t");
}

}  // namespace
}  // namespace nimbat::zhextractor
