#include "src/extractor/match_context.h"

#include <gtest/gtest.h>

#include "engine/common/testing/test_util.h"
#include "engine/directory/mmap_directory.h"
#include "src/extractor/lower_case.h"
#include "src/indexer/build.h"
#include "src/main/testing_log_capture.h"

namespace nimbat::extractor {
namespace {

namespace fs = std::filesystem;
using Windows = std::vector<std::pair<size_t, size_t>>;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;
using testing_util::LogCapture;

// `n` characters of filler (no letter of any keyword below) with `word`
// placed at each of `at`.
std::string text_with(size_t n, std::u32string_view filler, std::string_view word, const std::vector<size_t>& at) {
  std::u32string chars;
  for (size_t i = 0; i < n; ++i) chars.push_back(filler[i % filler.size()]);
  const std::u32string w = decode_chars(word);
  for (size_t p : at) chars.replace(p, w.size(), w);
  std::string out;
  append_chars_utf8(chars, out);
  return out;
}

TEST(MatchContextTest, Windows) {
  EXPECT_EQ(context_windows({1000}, 4, 5000), (Windows{{850, 1154}}));
  EXPECT_EQ(context_windows({1000, 1200}, 4, 5000), (Windows{{850, 1354}}));
  EXPECT_EQ(context_windows({1000, 1200, 1400}, 4, 5000), (Windows{{850, 1354}, {1250, 1554}}));
  EXPECT_EQ(context_windows({1000, 1200, 1300}, 4, 5000), (Windows{{850, 1354}}));  // 1300 passed over
  EXPECT_EQ(context_windows({10, 4990}, 4, 5000), (Windows{{0, 164}, {4840, 5000}}));
  // A single candidate longer than 600 characters stays whole.
  EXPECT_EQ(context_windows({1000}, 400, 5000), (Windows{{850, 1550}}));
  std::vector<size_t> twenty;
  for (size_t i = 0; i < 20; ++i) twenty.push_back(1000 * i);
  const Windows fifteen = context_windows(twenty, 4, 20'000);
  ASSERT_EQ(fifteen.size(), 15u);
  EXPECT_EQ(fifteen.back(), (std::pair<size_t, size_t>{13'850, 14'154}));
}

TEST(MatchContextTest, ParagraphsAroundHits) {
  // 50 characters, one hit: the whole text.
  const std::string short_text = text_with(50, U"-", "word", {20});
  const DetailContent a = detail_of_text(short_text, "word", "/d/a.txt");
  ASSERT_EQ(a.paragraphs.size(), 1u);
  EXPECT_EQ(a.paragraphs[0].text, short_text);
  EXPECT_FALSE(a.paragraphs[0].cut_before);
  EXPECT_FALSE(a.paragraphs[0].cut_after);
  EXPECT_EQ(a.paragraphs[0].highlights, (std::vector<std::pair<uint64_t, uint64_t>>{{20, 24}}));
  EXPECT_EQ(a.hits, (std::vector<HitSpan>{{20, 24, 0}}));

  // Three-byte characters: character positions become byte offsets.
  const std::string long_text = text_with(5000, U"文字", "WORD", {1000, 1200, 1400});
  const DetailContent b = detail_of_text(long_text, "word", "/d/b.txt");
  ASSERT_EQ(b.paragraphs.size(), 2u);
  EXPECT_EQ(b.paragraphs[0].byte_start, 850u * 3);
  EXPECT_EQ(b.paragraphs[0].byte_end, 1354u * 3 - 2 * 8);  // two four-byte ASCII words before it
  EXPECT_EQ(b.paragraphs[1].byte_start, 1250u * 3 - 2 * 8);
  EXPECT_TRUE(b.paragraphs[0].cut_before);
  EXPECT_TRUE(b.paragraphs[1].cut_after);
  for (const MatchParagraph& p : b.paragraphs) {
    EXPECT_EQ(p.text, long_text.substr(p.byte_start, p.byte_end - p.byte_start));
    for (const auto& [from, to] : p.highlights) EXPECT_EQ(p.text.substr(from, to - from), "WORD");
  }
  EXPECT_EQ(b.hits.size(), 3u);
  EXPECT_EQ(b.char_count, 5000u);
}

TEST(MatchContextTest, HighlightsFollowTheKeywordOrder) {
  const std::string text = "an ab in";
  EXPECT_EQ(detail_of_text(text, "ab b", "x").paragraphs[0].highlights,
            (std::vector<std::pair<uint64_t, uint64_t>>{{3, 5}}));
  EXPECT_EQ(detail_of_text(text, "b ab", "x").paragraphs[0].highlights,
            (std::vector<std::pair<uint64_t, uint64_t>>{{4, 5}}));
}

TEST(MatchContextTest, FallbackParagraph) {
  LogCapture log;
  const DetailContent ops = detail_of_text("Some text here", "AND OR", "x");
  EXPECT_TRUE(ops.hits.empty());
  EXPECT_FALSE(ops.hits_truncated);
  ASSERT_EQ(ops.paragraphs.size(), 1u);
  EXPECT_EQ(ops.paragraphs[0].text, "Some text here");
  EXPECT_EQ(log.messages(LogLevel::kDebug), std::vector<std::string>{"查询中没有有效的关键词，返回空结果"});

  const std::string blank_start = "\n \n\t\n" + std::string(1000, 'x');
  const DetailContent none = detail_of_text(blank_start, "absent", "x");
  ASSERT_EQ(none.paragraphs.size(), 1u);
  EXPECT_EQ(none.paragraphs[0].byte_start, 5u);
  EXPECT_EQ(none.paragraphs[0].text, std::string(300, 'x'));
  EXPECT_FALSE(none.paragraphs[0].cut_before);
  EXPECT_TRUE(none.paragraphs[0].cut_after);
  EXPECT_TRUE(detail_of_text(" \n\u3000", "x", "x").paragraphs.empty());
  EXPECT_TRUE(detail_of_text("", "x", "x").paragraphs.empty());
}

// Regression: the pane worked over the whole text, some 24 bytes of memory
// per character (a 200 MB log took gigabytes). Past the cap the text is cut
// at a character boundary and the log says so; within it nothing changes.
TEST(MatchContextTest, TextsPastTheCapAreCutAndLogged) {
  struct Case {
    std::string text;
    std::string kept;
    bool logged;
  };
  const Case cases[] = {
      {"", "", false},
      {"abcdef", "abcdef", false},
      {"abcdefg", "abcdef", true},
      {"ab中文", "ab中", true},  // 8 bytes; 6 would cut 文
      {"abcd中", "abcd", true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(cut_for_detail(c.text, "/docs/x.log", 6), c.kept) << c.text;
    const auto warnings = log.messages(LogLevel::kWarn);
    EXPECT_EQ(warnings.size(), c.logged ? 1u : 0u) << c.text;
    if (c.logged && !warnings.empty()) {
      EXPECT_EQ(warnings[0], "文本过长（" + std::to_string(c.text.size()) + " 字节），详情只显示前 " +
                                 std::to_string(c.kept.size()) + " 字节: /docs/x.log");
    }
  }
}

TEST(MatchContextTest, LinesAndStatistics) {
  const DetailContent lf = detail_of_text("abc\n", "", "x");
  EXPECT_EQ(lf.line_starts, (std::vector<uint64_t>{0, 4}));
  const DetailContent crlf = detail_of_text("a\r\nlonger line\r\nx", "line", "x");
  EXPECT_EQ(crlf.line_starts, (std::vector<uint64_t>{0, 3, 16}));
  EXPECT_EQ(crlf.longest_line, 11u);
  ASSERT_EQ(crlf.hits.size(), 1u);
  EXPECT_EQ(crlf.hits[0].line, 1u);
  EXPECT_EQ(detail_of_text("", "", "x").longest_line, 0u);
  EXPECT_EQ(detail_of_text("中文\n", "", "x").longest_line, 2u);
}

TEST(MatchContextTest, CaseAndQuotes) {
  const DetailContent upper = detail_of_text("THE WORD HERE", "word", "x");
  EXPECT_EQ(upper.hits, (std::vector<HitSpan>{{4, 8, 0}}));
  EXPECT_EQ(upper.paragraphs[0].highlights, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 8}}));
  LogCapture log;
  detail_of_text("x", "\"Two Words\"", "x");
  detail_of_text("x", "Two Words", "x");
  const auto info = log.messages(LogLevel::kInfo);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Finding snippets for query: '\"Two Words\"', terms: [['t', 'w', 'o', ' ', 'w', 'o', 'r', 'd', 's']]");
  EXPECT_EQ(info[1], "Finding snippets for query: 'Two Words', terms: [['t', 'w', 'o'], ['w', 'o', 'r', 'd', 's']]");
}

// Mend: a quoted phrase is one keyword for the hits and the paragraphs
// alike: its hits are its occurrences (the words of the phrase were hits on
// their own, even inside longer words), and its paragraphs show it.
TEST(MatchContextTest, PhraseHitsAreThePhrasesOccurrences) {
  std::string text = "Positional writes at the start. ";
  for (int i = 0; i < 20; ++i) text += "fs.createWriteStream() writes; filler text here. ";
  const size_t second = text.size();
  text += "On Linux, positional writes do not work. nonpositional writes positional writesX";
  const DetailContent d = detail_of_text(text, "\"positional writes\"", "x");
  ASSERT_EQ(d.hits.size(), 2u);
  EXPECT_EQ(d.hits[0].byte_start, 0u);
  EXPECT_EQ(d.hits[1].byte_start, second + 10);
  EXPECT_EQ(d.hits[1].byte_end, second + 27);
  ASSERT_EQ(d.paragraphs.size(), 2u);
  for (const MatchParagraph& p : d.paragraphs) {
    ASSERT_EQ(p.highlights.size(), 1u);
    const auto [from, to] = p.highlights[0];
    EXPECT_EQ(extractor::LowerCasedText(p.text.substr(from, to - from)).text(), "positional writes");
  }
  // The words of the query apart are hits wherever they stand.
  EXPECT_EQ(detail_of_text(text, "positional writes", "x").hits.size(), 48u);
}

TEST(MatchContextTest, CharactersThatChangeLengthWhenLowerCased) {
  // Each U+0130 lower-cases to two characters; positions found in the
  // lower-cased text still land on the keyword in the text itself.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\u0130";
  text += " needle ";
  for (int i = 0; i < 400; ++i) text += "\u0130";
  const DetailContent d = detail_of_text(text, "NEEDLE", "x");
  ASSERT_EQ(d.paragraphs.size(), 1u);
  const MatchParagraph& p = d.paragraphs[0];
  ASSERT_EQ(p.highlights.size(), 1u);
  EXPECT_EQ(p.text.substr(p.highlights[0].first, 6), "needle");
  EXPECT_EQ(p.byte_start, (401u - 150u) * 2);  // 150 characters before it
  EXPECT_EQ(d.hits.size(), 1u);
  // Kelvin signs shrink when lower-cased: nothing points past the text.
  const std::string kelvin = std::string("kk ") + "\u212A\u212A\u212A";
  const DetailContent k = detail_of_text(kelvin, "kk", "x");
  ASSERT_EQ(k.paragraphs.size(), 1u);
  EXPECT_LE(k.paragraphs[0].byte_end, kelvin.size());
}

TEST(MatchContextTest, PreviewKinds) {
  EXPECT_EQ(preview_kind("/d/notes.MD"), PreviewKind::kMarkdown);
  EXPECT_EQ(preview_kind("/d/a.markdown"), PreviewKind::kMarkdown);
  EXPECT_EQ(preview_kind("/d/x.pdf"), PreviewKind::kPdf);
  EXPECT_EQ(preview_kind("/d/.md"), PreviewKind::kOther);
  EXPECT_EQ(preview_kind("/d/readme"), PreviewKind::kOther);
  EXPECT_EQ(preview_kind("/d/a.\xff"), PreviewKind::kOther);
}

class MatchContextIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    write_file(folder_ / "stored.txt", "stored text with a needle");
    write_file(folder_ / "empty.txt", "");
    build();
  }
  void build() {
    auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
    const auto built = indexer::build_index_in(folder_.native(), "docs", "id", index_dir_, {}, tx, false);
    ASSERT_TRUE(built.ok()) << built.error();
  }
  quillon::Index index() const {
    return quillon::Index::open(quillon::MmapDirectory::open(index_dir_).value()).value();
  }
  std::string path(std::string_view name) const { return (folder_ / name).string(); }

  TempFolder dir_;
  fs::path folder_ = dir_.path() / "docs";
  fs::path index_dir_ = dir_.path() / "index";
};

TEST_F(MatchContextIndexTest, TextFromTheIndexOrTheFile) {
  // Changed on disk since the build: the stored text is shown.
  write_file(folder_ / "stored.txt", "something else entirely");
  const DetailResult stored =
      extract_match_context(index(), path("stored.txt"), path("stored.txt"), "stored.txt", "text", "needle");
  ASSERT_TRUE(stored.content.has_value());
  EXPECT_FALSE(stored.error.has_value());
  EXPECT_EQ(stored.content->text, "stored text with a needle");
  EXPECT_EQ(stored.content->hits.size(), 1u);

  // Stored empty: the file as it is now.
  write_file(folder_ / "empty.txt", "now with a needle");
  const DetailResult empty =
      extract_match_context(index(), path("empty.txt"), path("empty.txt"), "empty.txt", "text", "needle");
  ASSERT_TRUE(empty.content.has_value());
  EXPECT_EQ(empty.content->text, "now with a needle");

  // Not in the index at all.
  write_file(folder_ / "later.md", "# later");
  const DetailResult later =
      extract_match_context(index(), path("later.md"), path("later.md"), "later.md", "text", "later");
  ASSERT_TRUE(later.content.has_value());
  EXPECT_EQ(later.content->kind, PreviewKind::kMarkdown);
  EXPECT_EQ(later.content->hits.size(), 1u);
}

// Names that are not UTF-8 all show their odd bytes as U+FFFD: two files
// whose shown paths are the same text each give their own text, from the
// index or, stored empty, from the file reached by its bytes.
TEST_F(MatchContextIndexTest, FilesWhoseShownPathsLookAlikeAreToldApartByTheirBytes) {
  write_file(folder_ / "caf\xe9.txt", "accented e acute with a needle");
  write_file(folder_ / "caf\xe8.txt", "accented e grave with a needle");
  write_file(folder_ / "nul\xe9.txt", "");
  build();
  const std::string shown = path("caf\uFFFD.txt");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"caf\xe9.txt", "accented e acute with a needle"}, {"caf\xe8.txt", "accented e grave with a needle"}};
  for (const auto& [name, text] : files) {
    const DetailResult result = extract_match_context(index(), shown, path(name), "caf\uFFFD.txt", "text", "needle");
    ASSERT_TRUE(result.content.has_value()) << text;
    EXPECT_EQ(result.content->text, text);
    EXPECT_EQ(result.path, shown);
    EXPECT_EQ(result.path_bytes, path(name));
  }
  write_file(folder_ / "nul\xe9.txt", "written since with a needle");
  const DetailResult read = extract_match_context(index(), path("nul\uFFFD.txt"), path("nul\xe9.txt"),
                                                  "nul\uFFFD.txt", "text", "needle");
  ASSERT_TRUE(read.content.has_value()) << read.error.value_or("");
  EXPECT_EQ(read.content->text, "written since with a needle");
}

TEST_F(MatchContextIndexTest, UnreadableFileGivesItsError) {
  const DetailResult missing =
      extract_match_context(index(), path("gone.txt"), path("gone.txt"), "gone.txt", "text", "x");
  EXPECT_EQ(missing.path, path("gone.txt"));
  EXPECT_EQ(missing.filename, "gone.txt");
  EXPECT_EQ(missing.file_type, "text");
  EXPECT_FALSE(missing.content.has_value());
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_FALSE(missing.error->empty());
}

}  // namespace
}  // namespace nimbat::extractor
