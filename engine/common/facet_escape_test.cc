/*
 * Checks the escaping of whole strings, the matcher against all 256 byte values, and that threads
 * share one matcher instance.
 */
#include "engine/common/facet_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/thread.h"

namespace quillon {
namespace {

TEST(FacetEscapeTest, BackslashBeforeSlashAndBackslash) {
  const struct {
    std::string step;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a/b", "a\\/b"},
      {"a\\b", "a\\\\b"},
      {"//", "\\/\\/"},
      {"\\/", "\\\\\\/"},
      {"caf\xC3\xA9/x", "caf\xC3\xA9\\/x"},
  };
  for (const auto& c : cases) {
    // The slash already in out must survive unescaped: the function appends and touches only the
    // bytes of step.
    std::string out = "/";
    escape_facet_step(c.step, out);
    EXPECT_EQ(out, "/" + c.escaped) << c.step;
  }
}

TEST(FacetEscapeTest, MatcherMatchesExactlyTwoBytes) {
  const FacetEscapeMatcher& m = facet_escape_matcher();
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(m.matches(c), c == '/' || c == '\\') << b;
  }
}

TEST(FacetEscapeTest, OneMatcherForAllThreads) {
  // Sized before the threads start, so each one writes its own element and no reallocation moves
  // them.
  std::vector<const FacetEscapeMatcher*> seen(8);
  std::vector<JoinHandle> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    auto t = spawn_thread("facet-" + std::to_string(i), [&seen, i] { seen[i] = &facet_escape_matcher(); });
    ASSERT_TRUE(t.ok());
    threads.push_back(std::move(t).value());
  }
  // The joins must come before the reads of seen below.
  for (auto& t : threads) EXPECT_TRUE(t.join());
  for (const auto* p : seen) EXPECT_EQ(p, &facet_escape_matcher());
}

}  // namespace
}  // namespace quillon
