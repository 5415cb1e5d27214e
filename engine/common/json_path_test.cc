#include "engine/common/json_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

using Segments = std::vector<std::string>;

TEST(SplitJsonPathTest, Cases) {
  const struct {
    std::string path;
    Segments segments;
  } cases[] = {
      {"a.b", {"a", "b"}},
      {"a\\.b", {"a.b"}},
      {"a\\.b.c", {"a.b", "c"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"a..b", {"a", "", "b"}},
      {"", {""}},
      {".", {"", ""}},
      {"a\\", {"a"}},            // a trailing backslash is dropped
      {"a\\\\b", {"a\\b"}},      // two backslashes give one
      {"a\\\\.b", {"a\\", "b"}}, // ... which does not escape the dot after it
      {"a\\xb", {"axb"}},
      {"\xC3\xA9t\xC3\xA9.\\\xE2\x82\xAC", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_json_path(c.path), c.segments) << c.path;
  }
}

TEST(JsonPathWriterTest, PushWithAndWithoutExpandDots) {
  JsonPathWriter plain;
  plain.push("a");
  plain.push("b.c");
  EXPECT_EQ(plain.as_str(), std::string("a\x01" "b.c"));

  JsonPathWriter expanding = JsonPathWriter::with_expand_dots(true);
  expanding.push("a");
  expanding.push("b.c");
  EXPECT_EQ(expanding.as_str(), std::string("a\x01" "b\x01" "c"));
}

TEST(JsonPathWriterTest, ExpandDotsAppliesToLaterPushesOnly) {
  // The field name is pushed as is; the path below it with the field's option.
  JsonPathWriter w;
  w.push("my.field");
  w.set_expand_dots(true);
  w.push("x.y");
  EXPECT_EQ(w.as_str(), std::string("my.field\x01x\x01y"));
  w.set_expand_dots(false);
  w.push("z.w");
  EXPECT_EQ(w.as_str(), std::string("my.field\x01x\x01y\x01z.w"));
}

TEST(JsonPathWriterTest, PopRestoresEachEarlierState) {
  JsonPathWriter w = JsonPathWriter::with_expand_dots(true);
  std::vector<std::string> states = {std::string(w.as_str())};
  for (const char* seg : {"a", "b.c", "", "d"}) {
    w.push(seg);
    states.emplace_back(w.as_str());
  }
  EXPECT_EQ(states.back(), std::string("a\x01" "b\x01" "c\x01\x01" "d"));
  for (size_t i = states.size() - 1; i > 0; --i) {
    EXPECT_EQ(w.as_str(), states[i]);
    w.pop();
  }
  EXPECT_EQ(w.as_str(), "");
  w.pop();  // on an empty writer: nothing
  EXPECT_EQ(w.as_str(), "");
  w.push("x");
  EXPECT_EQ(w.as_str(), "x");  // no separator before a new first segment
}

TEST(JsonPathWriterTest, EmptyFirstSegmentStillCounts) {
  // {"": {"a": 1}} and {"a": 1} must give different paths.
  JsonPathWriter w;
  w.push("");
  w.push("a");
  EXPECT_EQ(w.as_str(), std::string("\x01" "a"));
}

TEST(JsonPathWriterTest, ClearKeepsTheFlag) {
  JsonPathWriter w = JsonPathWriter::with_expand_dots(true);
  w.push("a");
  w.push("b");
  w.clear();
  EXPECT_EQ(w.as_str(), "");
  EXPECT_TRUE(w.expand_dots());
  w.push("c.d");
  EXPECT_EQ(w.as_str(), std::string("c\x01" "d"));
  w.pop();
  EXPECT_EQ(w.as_str(), "");
}

}  // namespace
}  // namespace quillon
