/*
 * Runs each step list through encoding, text form and rebuilding from the encoded bytes, then
 * checks root detection.
 */
#include "engine/schema/facet.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillon {
namespace {

TEST(FacetTest, EncodedTextAndTextForm) {
  struct Case {
    std::vector<std::string_view> steps;
    std::string encoded;
    std::string text;
  };
  // The explicit lengths keep the 0x00 bytes; built from the bare literal, "a\0b" would stop at
  // "a".
  const Case cases[] = {
      {{}, "", "/"},
      {{"a"}, "a", "/a"},
      {{"a", "b"}, std::string("a\0b", 3), "/a/b"},
      {{"a/b", "c"}, std::string("a/b\0c", 5), "/a\\/b/c"},
      {{"a\\b"}, "a\\b", "/a\\\\b"},
      // An empty inner step still gets its slash.
      {{"a", "", "b"}, std::string("a\0\0b", 4), "/a//b"},
  };
  for (const Case& c : cases) {
    const Facet facet = Facet::from_path(c.steps);
    // The text form labels a failing case, since the encoded text may hold 0x00.
    EXPECT_EQ(facet.encoded_str(), c.encoded) << c.text;
    EXPECT_EQ(facet.to_string(), c.text);
    EXPECT_EQ(Facet::from_encoded(c.encoded), facet);
  }
  EXPECT_TRUE(Facet::root().is_root());
  EXPECT_FALSE(Facet::from_encoded("a").is_root());
}

}  // namespace
}  // namespace quillon
