#include "src/searcher/snippets.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/testing/test_util.h"
#include "engine/common/utf8.h"
#include "engine/tokenizer/tokenizer_manager.h"
#include "src/indexer/schema.h"
#include "src/searcher/reader_cache.h"
#include "src/searcher/search_test_util.h"

namespace nimbat::searcher {
namespace {

using quillon::testing_util::TempFolder;
using testing_util::TestDoc;
using testing_util::write_index;

const indexer::SchemaFields kFields = indexer::SchemaFields::of(indexer::build_schema());

quillon::CompactDoc content_doc(std::string_view content) {
  quillon::CompactDoc doc;
  doc.add_field_value(kFields.content, quillon::ValueView::str(content));
  return doc;
}

std::string filler(size_t n) {
  std::string out;
  while (out.size() < n) out += "lorem ipsum dolor sit amet ";
  out.resize(n);
  return out;
}

class SnippetsTest : public testing::Test {
 protected:
  // An index where "needle" occurs in two documents and "rare" in one.
  SnippetsTest() {
    const IndexInfo info = write_index("/d", dir_.path() / "index", "one", indexer::build_schema(),
                                       {{.path = "/d/a.txt", .content = "needle rare"},
                                        {.path = "/d/b.txt", .content = "needle"},
                                        {.path = "/d/needlework.txt", .content = "other"}});
    cached_ = cache_.get_or_open(info).value();
  }
  std::optional<SnippetSource> source(std::string_view query, bool name_only = false) const {
    return make_snippet_source(*cached_->reader.searcher(), query, name_only);
  }
  std::string snippet(std::string_view content, std::string_view query, bool name_only = false,
                      uint64_t size = 1000) const {
    const auto s = source(query, name_only);
    return hit_snippet(content_doc(content), kFields.content, size, s ? &*s : nullptr, query);
  }

  TempFolder dir_;
  ReaderCache cache_;
  std::shared_ptr<const CachedIndex> cached_;
};

TEST_F(SnippetsTest, SizeLimitsAndEmptyText) {
  EXPECT_EQ(snippet("a needle here", "needle", false, 0), "");
  EXPECT_EQ(snippet("a needle here", "needle", false, 40u << 20), "");
  EXPECT_EQ(snippet("a needle here", "needle", false, 33'554'432), "a needle here");
  EXPECT_EQ(snippet("a needle here", "needle", false, 33'554'433), "");
  EXPECT_EQ(snippet("", "needle"), "");
  EXPECT_EQ(first_text_value(content_doc("x"), kFields.path), "");
}

TEST_F(SnippetsTest, GeneratorFragmentAroundRareTerms) {
  const auto s = source("needle rare");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->generator.max_num_chars(), 160u);
  EXPECT_TRUE(s->cuts_at_separators);
  EXPECT_FLOAT_EQ(s->generator.term_weights().at("needle"), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(s->generator.term_weights().at("rare"), 1.0f / 2.0f);

  const std::string text = filler(300) + " needle " + filler(400);
  const std::string got = snippet(text, "needle");
  EXPECT_NE(got.find("needle"), std::string::npos);
  EXPECT_LE(got.size(), 160u);
  EXPECT_EQ(got.find("…"), std::string::npos);
  // The rarer term wins over the more frequent one.
  const std::string two = "needle " + filler(400) + " rare " + filler(400);
  EXPECT_NE(snippet(two, "needle OR rare").find("rare"), std::string::npos);
}

TEST_F(SnippetsTest, WindowWhenTheGeneratorFindsNothing) {
  // Name-only: no term weights, the window around the first keyword.
  EXPECT_TRUE(source("needle", true)->generator.term_weights().empty());
  const std::string at30 = filler(30) + "needle" + filler(300);
  const std::string got30 = snippet(at30, "needle", true);
  EXPECT_EQ(got30, at30.substr(0, 160) + "…");
  const std::string at100 = filler(100) + "needle" + filler(300);
  EXPECT_EQ(snippet(at100, "needle", true), "…" + at100.substr(60, 160) + "…");
  // Not found: the start of the text, whole when short.
  const std::string short_text = filler(120);
  EXPECT_EQ(snippet(short_text, "absent"), short_text);
  // Only the first keyword counts.
  EXPECT_EQ(snippet(at100, "absent needle", true), at100.substr(0, 160) + "…");
  // A word found only in the file name.
  EXPECT_EQ(snippet(at100, "needlework", false), at100.substr(0, 160) + "…");
  // No keyword at all.
  EXPECT_EQ(window_snippet(at100, "AND +"), at100.substr(0, 160) + "…");
  // Upper case in the text.
  const std::string upper = filler(100) + "NEEDLE" + filler(300);
  EXPECT_EQ(window_snippet(upper, "needle"), "…" + upper.substr(60, 160) + "…");
}

TEST_F(SnippetsTest, WindowKeepsCharactersWhole) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "中";
  text += "关键";
  for (int i = 0; i < 100; ++i) text += "文";
  const std::string got = window_snippet(text, "关键");
  ASSERT_TRUE(got.starts_with("…"));
  ASSERT_TRUE(got.ends_with("…"));
  const std::string body = got.substr(3, got.size() - 6);
  EXPECT_TRUE(quillon::is_valid_utf8(body));
  // 40 bytes before the keyword, moved back to a character start; then
  // 160 bytes moved forward to the next one.
  EXPECT_EQ(text.find(body), 300u - 42u);
  EXPECT_EQ(body.size(), 162u);
  EXPECT_NE(body.find("关键"), std::string::npos);
}

TEST_F(SnippetsTest, WindowPositionsComeBackToTheTextWhenLowerCasingChangesLengths) {
  // Each Kelvin sign (3 bytes) lower-cases to one byte: the keyword's
  // place in the lower-cased copy is far before its place in the text.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\u212A";
  text += " needle ";
  const std::string got = window_snippet(text, "needle");
  ASSERT_TRUE(got.starts_with("…"));
  EXPECT_EQ(got.substr(3), text.substr(text.find("needle") - 40));
  // U+0130 grows: the copy is longer than the text, positions near its
  // end must not run past the text.
  std::string grows;
  for (int i = 0; i < 100; ++i) grows += "\u0130";
  grows += "needle";
  const std::string g = window_snippet(grows, "needle");
  EXPECT_TRUE(quillon::is_valid_utf8(g));
  EXPECT_TRUE(g.ends_with("needle"));
  EXPECT_EQ(g.substr(3), grows.substr(grows.size() - 46));
}

// Mend: a phrase query's snippet shows the phrase. The spaces between its
// words (words of the segmenter) weighed as terms and chose the stretch
// with the most of them, such as a table's padding; and the fragment,
// weighing the phrase's words one by one, could show them apart.
TEST(PhraseSnippetTest, ThePhraseIsShown) {
  TempFolder dir;
  ReaderCache cache;
  const IndexInfo info = write_index("/d", dir.path() / "index", "one", indexer::build_schema(),
                                     {{.path = "/d/fs.md", .content = "positional writes"},
                                      {.path = "/d/other.md", .content = "writes and positional things"}});
  const auto cached = cache.get_or_open(info).value();
  const std::string query = "\"positional writes\"";
  const auto source = make_snippet_source(*cached->reader.searcher(), query, false);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->generator.term_weights().size(), 2u);
  EXPECT_FALSE(source->generator.term_weights().contains(" "));
  const auto snippet_of = [&](const std::string& text) {
    return hit_snippet(content_doc(text), kFields.content, 1000, &*source, query);
  };

  std::string table;
  for (int i = 0; i < 10; ++i) table += "| `" + std::to_string(i) + "`    | read and write           |\n";
  const std::string padded = table + filler(300) + " On Linux, Positional Writes do not work. " + filler(300);
  EXPECT_NE(snippet_of(padded).find("Positional Writes do not work"), std::string::npos) << snippet_of(padded);

  // The words apart first, the phrase later: the window around the phrase.
  const std::string apart = "positional data; it writes. " + filler(300) + " positional writes here " + filler(300);
  const std::string got = snippet_of(apart);
  EXPECT_EQ(got, "…" + apart.substr(apart.find("positional writes here") - 40, 160) + "…");
  // A text without the phrase keeps the generator's fragment.
  const std::string none = filler(100) + " positional data; it writes. " + filler(300);
  EXPECT_NE(snippet_of(none).find("positional data; it writes."), std::string::npos);
}

// The fragment of the piece-wise walk that stops early is the one the
// generator gives for the whole text: texts mixing Chinese, English,
// digits, punctuation and line breaks, terms sparse and dense, weights
// equal and different, fragments short and long, pieces of every size.
TEST(BestFragmentTest, SameFragmentAsTheWholeText) {
  const quillon::TokenizerManager tokenizers = quillon::TokenizerManager::make_default();
  const std::vector<std::string> words = {"文件", "系统", "压缩", "目录", "复制", "the", "File", "gzip", "v1.2",
                                          "#tag", "a_b",  "，",   "。",   " ",    "\n",  "\r\n", "(",    "-",
                                          "选项", "参数", "ΣΑΣ",  "é",    "\u212A", "\u0130x", "2024", "文件系统",
                                          "压缩文件", "Files", "GZIP", "\xff"};
  const std::vector<std::string> terms = {"文件", "压缩", "file", "gzip", "参数", "σασ", "2024", "系统", "k"};
  std::mt19937 random(7);
  size_t stopped_early = 0;
  for (int round = 0; round < 600; ++round) {
    std::string text;
    const size_t n = 20 + random() % (round % 3 == 0 ? 6000 : 600);
    // Some texts hold the terms only in a few places.
    const bool sparse = round % 2 == 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string& word = words[random() % words.size()];
      if (sparse && random() % 50 != 0 && (word == "文件" || word == "压缩" || word == "File" || word == "gzip")) {
        text += "填充";
        continue;
      }
      text += word;
    }
    std::map<std::string, float> weights;
    const bool uniform = round % 4 < 2;
    for (int k = 0; k < 1 + static_cast<int>(random() % 3); ++k) {
      weights[terms[random() % terms.size()]] = uniform ? 0.25f : 1.0f / static_cast<float>(1 + random() % 7);
    }
    const size_t max_chars = 10 + random() % 200;
    const SnippetSource source{
        quillon::SnippetGenerator(weights, *tokenizers.get("jieba_nohmm"), kFields.content, max_chars), true};
    const quillon::Snippet whole = source.generator.snippet(text);
    for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, size_t{4096}}) {
      size_t walked = 0;
      const quillon::Snippet cut = best_fragment(source, text, piece, &walked);
      ASSERT_EQ(cut.fragment, whole.fragment) << "round " << round << " piece " << piece;
      ASSERT_EQ(cut.highlighted, whole.highlighted) << "round " << round << " piece " << piece;
      if (walked < text.size()) ++stopped_early;
    }
  }
  // The early stops were exercised, not only whole walks.
  EXPECT_GT(stopped_early, 300u);
}

}  // namespace
}  // namespace nimbat::searcher
