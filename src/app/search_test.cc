// The search page's plain parts: query checks, history, filters, result
// cards, the export's bytes, the launcher's argument vectors.
#include "src/app/search.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "engine/common/testing/test_util.h"
#include "engine/common/utf8.h"
#include "src/app/export.h"
#include "src/app/launcher.h"
#include "src/app/panels.h"
#include "src/app/result_cards.h"
#include "src/main/ui_state.h"

namespace nimbat::app {
namespace {

using quillon::testing_util::EnvScope;
using quillon::testing_util::read_file;

class LanguageScope {
 public:
  explicit LanguageScope(uint8_t language) { UI_LANGUAGE = language; }
  ~LanguageScope() { UI_LANGUAGE = 0; }
};

TEST(SearchQueryTest, ChecksOfTheTrimmedQuery) {
  const std::pair<std::string, QueryCheck> cases[] = {
      {"", QueryCheck::kEmpty},
      {"!?", QueryCheck::kOnlyPunctuation},
      {"-- //", QueryCheck::kOnlyPunctuation},
      {"!", QueryCheck::kOnlyPunctuation},  // punctuation, not length
      {"a!", QueryCheck::kAccepted},
      {"a", QueryCheck::kTooShort},
      {"中", QueryCheck::kTooShort},
      {"中文", QueryCheck::kAccepted},
      {"\xEF\xBC\x81\xEF\xBC\x9F", QueryCheck::kAccepted},  // full-width ！？ is no ASCII punctuation
      {"!\v!", QueryCheck::kAccepted},                      // the vertical tab is no blank here
      {"!\t!", QueryCheck::kOnlyPunctuation},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(check_query(query), expected) << query;
}

TEST(SearchQueryTest, HistoryKeepsTwentyDistinctEntriesNewestFirst) {
  std::vector<std::string> history = {"x", "abc", "y"};
  remember_query(history, "abc");
  EXPECT_EQ(history, (std::vector<std::string>{"abc", "x", "y"}));
  remember_query(history, "Abc");  // case counts
  EXPECT_EQ(history, (std::vector<std::string>{"Abc", "abc", "x", "y"}));

  history.clear();
  for (int i = 0; i < 21; ++i) remember_query(history, "q" + std::to_string(i));
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front(), "q20");
  EXPECT_EQ(history.back(), "q1");
}

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SearchQueryTest, AQuotedQueryIsCutAfterSixtyCharacters) {
  static_assert(kMaxQuotedQueryChars == 60);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"kernel AND", "kernel AND"},
      {std::string(60, 'x'), std::string(60, 'x')},
      {std::string(61, 'x'), std::string(60, 'x') + "…"},
      {std::string(5000, 'x'), std::string(60, 'x') + "…"},
      // Counted in characters: 60 of three bytes each are kept whole.
      {repeated("中", 60), repeated("中", 60)},
      {repeated("中", 3000), repeated("中", 60) + "…"},
      // One byte ahead, so that the 60th byte falls inside a character.
      {"a" + repeated("中", 100), "a" + repeated("中", 59) + "…"},
      {std::string(59, 'x') + "🎉🎉", std::string(59, 'x') + "🎉…"},
      // A byte that is no UTF-8 counts as one character.
      {std::string(70, '\xff'), std::string(60, '\xff') + "…"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 12));
    const std::string cut = quoted_query_text(text);
    EXPECT_EQ(cut, expected);
    if (quillon::is_valid_utf8(text)) {
      EXPECT_TRUE(quillon::is_valid_utf8(cut));
    }
  }
}

TEST(SearchQueryTest, ARefusalQuotesALongQueryCut) {
  const LanguageScope english(1);
  const std::string pasted = repeated("lorem ipsum ", 400) + "\"";
  EXPECT_EQ(query_error_text(quillon::QueryParserError::syntax_error(pasted)),
            "check that quotes and brackets are paired and that AND, OR and NOT have words beside them: " +
                pasted.substr(0, 60) + "…");
  EXPECT_EQ(query_error_text(quillon::QueryParserError::field_does_not_exist(std::string(4000, 'f'))),
            "there is no field named \"" + std::string(60, 'f') + "…\" (use content: or filename:)");
  EXPECT_EQ(query_error_text(quillon::QueryParserError::phrase_needs_two_terms(repeated("长", 500), "jieba_nohmm")),
            "the phrase " + repeated("长", 60) + "… needs at least two words");
  // A short query is quoted whole.
  EXPECT_EQ(query_error_text(quillon::QueryParserError::syntax_error("(linux")),
            "check that quotes and brackets are paired and that AND, OR and NOT have words beside them: (linux");
}

TEST(SearchFiltersTest, SizeAndTimeBoundsOfTheChoices) {
  const time_t now = 1'700'000'000;
  EXPECT_FALSE(has_any_filter(build_search_filters("全部", SizeRange::kAny, ModifiedRange::kAny, now)));

  const std::tuple<SizeRange, std::optional<uint64_t>, std::optional<uint64_t>> sizes[] = {
      {SizeRange::kUnder1Mb, std::nullopt, 1048576},
      {SizeRange::kFrom1To10Mb, 1048576, 10485760},
      {SizeRange::kFrom10To100Mb, 10485760, 104857600},
      {SizeRange::kOver100Mb, 104857600, std::nullopt},
  };
  for (const auto& [range, min, max] : sizes) {
    const SearchFilters f = build_search_filters("全部", range, ModifiedRange::kAny, now);
    EXPECT_EQ(f.min_size, min);
    EXPECT_EQ(f.max_size, max);
    EXPECT_TRUE(has_any_filter(f));
  }

  const SearchFilters pdf = build_search_filters("pdf", SizeRange::kAny, ModifiedRange::kLast7Days, now);
  EXPECT_EQ(pdf.file_type, "pdf");
  EXPECT_EQ(pdf.modified_after, now - 604800);
  EXPECT_FALSE(pdf.modified_before);
  EXPECT_EQ(build_search_filters("全部", SizeRange::kAny, ModifiedRange::kLast30Days, now).modified_after,
            now - 2592000);
  EXPECT_EQ(build_search_filters("全部", SizeRange::kAny, ModifiedRange::kLastYear, now).modified_after,
            now - 31536000);
  // Early clocks give 0, not a wrapped bound.
  EXPECT_EQ(build_search_filters("全部", SizeRange::kAny, ModifiedRange::kLastYear, 1000).modified_after, 0u);
}

TEST(SearchFiltersTest, TodayStartsAtLocalMidnightOrIsZeroWhenMidnightIsSkipped) {
  {
    EnvScope zone("TZ", "UTC");
    const time_t now = 1'700'000'123;
    EXPECT_EQ(local_midnight(now), static_cast<uint64_t>(now - now % 86400));
  }
  {
    // Berlin in summer: midnight is 22:00 UTC of the day before.
    EnvScope zone("TZ", "Europe/Berlin");
    const time_t noon = 1'719'835'200;  // 2024-07-01 12:00 UTC
    EXPECT_EQ(local_midnight(noon), 1'719'784'800u);  // 2024-06-30 22:00 UTC
  }
  {
    // São Paulo's clocks went from 00:00 to 01:00 on 2018-11-04: that
    // midnight never happened, and no file is left out by time.
    EnvScope zone("TZ", "America/Sao_Paulo");
    const time_t noon = 1'541'343'600;  // 2018-11-04 15:00 UTC, 13:00 local
    EXPECT_EQ(local_midnight(noon), 0u);
    EXPECT_EQ(build_search_filters("全部", SizeRange::kAny, ModifiedRange::kToday, noon).modified_after, 0u);
  }
}

TEST(SearchFiltersTest, SummaryAndLabels) {
  LanguageScope english(1);
  EXPECT_EQ(filter_summary("pdf", SizeRange::kFrom1To10Mb, ModifiedRange::kLast7Days),
            "Type pdf · 1–10 MB · Last 7 days");
  EXPECT_EQ(filter_summary("全部", SizeRange::kAny, ModifiedRange::kToday), "Today");
  EXPECT_EQ(size_range_label(SizeRange::kAny), "Any size");
  EXPECT_EQ(size_range_label(SizeRange::kOver100Mb), "> 100 MB");
  UI_LANGUAGE = 0;
  EXPECT_EQ(filter_summary("log", SizeRange::kUnder1Mb, ModifiedRange::kAny), "类型 log · < 1 MB");
  EXPECT_EQ(time_range_label(ModifiedRange::kLastYear), "最近 1 年");
  EXPECT_EQ(file_type_options().size(), 12u);
  EXPECT_EQ(file_type_options().front(), "全部");
}

TEST(SearchFiltersTest, PageSizeFieldValues) {
  EXPECT_EQ(page_size_of(123.9), 123u);
  EXPECT_EQ(page_size_of(500), 500u);
  EXPECT_EQ(page_size_of(-5), 0u);
  EXPECT_EQ(page_size_of(std::nan("")), 0u);
  EXPECT_EQ(page_size_of(1e30), std::numeric_limits<uint64_t>::max());
}

TEST(SearchFiltersTest, CheckedIndexesStillRegistered) {
  std::map<std::string, IndexInfo> registry;
  registry["a"].id = "a";
  registry["b"].id = "b";
  const auto infos = checked_index_infos({"a", "gone", "b"}, registry);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id, "a");
  EXPECT_EQ(infos[1].id, "b");
}

// ---- result cards ----

// The text as shown: highlighted runs in brackets (touching highlighted
// segments show as one run). Checks that every byte is shown once.
std::vector<std::string> texts_of(const std::string& text, const std::vector<TextSegment>& segments) {
  std::vector<std::string> out;
  size_t at = 0;
  bool last_highlighted = false;
  for (const TextSegment& s : segments) {
    EXPECT_EQ(s.begin, at);
    at = s.end;
    const std::string piece = text.substr(s.begin, s.end - s.begin);
    if (s.highlighted && last_highlighted) {
      out.back().insert(out.back().size() - 1, piece);
    } else {
      out.push_back(s.highlighted ? "[" + piece + "]" : piece);
    }
    last_highlighted = s.highlighted;
  }
  EXPECT_EQ(at, text.size());
  return out;
}

// Unquoted keywords.
template <class... Texts>
std::vector<extractor::Keyword> words(Texts... texts) {
  return {extractor::Keyword{texts}...};
}

TEST(ResultCardTest, ExcerptIsTheLinesAroundTheFirstKeyword) {
  const std::string five = "one\ntwo\nthree alpha\nfour\nfive";
  CardExcerpt e = card_excerpt(five, words("alpha"));
  EXPECT_EQ(e.text, "two\nthree alpha");
  EXPECT_FALSE(e.leading_ellipsis);
  EXPECT_TRUE(e.trailing_ellipsis);
  EXPECT_EQ(card_excerpt("one\ntwo\nthree\nfour\nfive Alpha", words("alpha")).text, "four\nfive Alpha");
  EXPECT_EQ(card_excerpt("one alpha\ntwo\nthree", words("alpha")).text, "one alpha\ntwo");
  EXPECT_EQ(card_excerpt("one\ntwo\nthree", words("zulu")).text, "one\ntwo");
  EXPECT_EQ(card_excerpt("one\ntwo\nthree", words()).text, "one\ntwo");
  // CRLF line ends lose their CR; a final line feed opens no line.
  EXPECT_EQ(card_excerpt("a\r\nb\r\nc alpha\r\n", words("alpha")).text, "b\nc alpha");
  // Two lines stay whole, not cut.
  e = card_excerpt("…one\ntwo…", words("one"));
  EXPECT_EQ(e.text, "…one\ntwo…");
  EXPECT_TRUE(e.leading_ellipsis);
  EXPECT_TRUE(e.trailing_ellipsis);
  // A query's quoted text chooses the lines before its first word does.
  EXPECT_EQ(card_excerpt("kernel\ntwo\nthree\nfour positional writes\nfive",
                         extractor::extract_keywords("kernel \"Positional writes\""))
                .text,
            "three\nfour positional writes");
  // Snippets of at most 2 bytes get no ellipsis.
  e = card_excerpt("ab", words("ab"));
  EXPECT_FALSE(e.leading_ellipsis || e.trailing_ellipsis);
}

TEST(ResultCardTest, HighlightsNestAndOverlapWithoutRepeatingText) {
  CardExcerpt e = card_excerpt("查看文件名称", words("文件", "文件名"));
  EXPECT_EQ(texts_of(e.text, highlight_segments(e.text.size(), e.ranges)),
            (std::vector<std::string>{"查看", "[文件名]", "称"}));
  e = card_excerpt("xaaay", words("aa"));
  EXPECT_EQ(texts_of(e.text, highlight_segments(e.text.size(), e.ranges)),
            (std::vector<std::string>{"x", "[aaa]", "y"}));
  // Matched in a lower-cased copy, shown as written.
  e = card_excerpt("The ALPHA and Straße", words("alpha", "straße"));
  EXPECT_EQ(texts_of(e.text, highlight_segments(e.text.size(), e.ranges)),
            (std::vector<std::string>{"The ", "[ALPHA]", " and ", "[Straße]"}));
  // A quoted text is marked where it stands whole, its words nowhere else.
  e = card_excerpt("Positional writes; createWriteStream writes; positional writes",
                   extractor::extract_keywords("\"positional writes\""));
  EXPECT_EQ(texts_of(e.text, highlight_segments(e.text.size(), e.ranges)),
            (std::vector<std::string>{"[Positional writes]", "; createWriteStream writes; ", "[positional writes]"}));
  // Ranges past the end are clamped.
  EXPECT_EQ(highlight_segments(3, {{1, 10}}),
            (std::vector<TextSegment>{{0, 1, false}, {1, 3, true}}));
}

TEST(ResultCardTest, PathLineAndRelevance) {
  const std::string p55(55, 'p');
  EXPECT_EQ(card_path(p55), p55);
  const std::string p56 = "0123" + std::string(52, 'q');
  EXPECT_EQ(card_path(p56), "…" + std::string(52, 'q'));
  EXPECT_EQ(card_path("/文档/" + std::string(60, 'x')), "…" + std::string(52, 'x'));

  std::vector<SearchHit> hits(3);
  hits[0].score = 2;
  hits[1].score = std::nanf("");
  hits[2].score = 8;
  EXPECT_EQ(top_score(hits), 8.f);
  EXPECT_EQ(relevance_percent(relevance_ratio(8, 8)), 100);
  EXPECT_EQ(relevance_percent(relevance_ratio(4, 8)), 50);
  // The badge rounds halves away from zero (the export to even).
  EXPECT_EQ(relevance_percent(relevance_ratio(1, 8)), 13);
  EXPECT_EQ(relevance_ratio(std::nanf(""), 8), 0.f);
  EXPECT_EQ(relevance_ratio(3, 0), 0.f);
  EXPECT_EQ(relevance_ratio(-1, 8), 0.f);
}

// ---- export ----

std::vector<SearchHit> export_hits() {
  auto hit = [](std::string name, std::string type, std::string path, uint64_t size, float score,
                std::string snippet) {
    SearchHit h;
    h.index_id = "i";
    h.filename = std::move(name);
    h.file_type = std::move(type);
    h.path = std::move(path);
    h.file_size = size;
    h.score = score;
    h.snippet = std::move(snippet);
    return h;
  };
  return {
      hit("report, final.txt", "text", "/docs/report, final.txt", 1024, 4.0f, "first line\nsecond \"quoted\" line"),
      hit("=cmd.txt", "text", "/docs/=cmd.txt", 1023, 3.5f, "@SUM(A1)+1"),  // 87.5% is written 88%
      hit("notes.md", "text", "/docs/notes.md", 1536, 3.46f, "…alpha in the middle…"),  // 86.5% is written 86%
      hit("-rf.log", "log", "/docs/-rf.log", 3145728, 3.14159f, "+plus"),
      hit("tiny.csv", "csv", "/docs/tiny.csv", 0, 0.5f, ""),  // 12.5% is written 12%
  };
}

TEST(ExportTest, FilesEqualTheGoldenFiles) {
  const std::filesystem::path dir = NIMBAT_APP_TESTDATA_DIR;
  for (uint8_t language : {uint8_t{1}, uint8_t{0}}) {
    LanguageScope scope(language);
    const std::string suffix = language == 1 ? "en" : "zh";
    EXPECT_EQ(export_content(export_hits(), "alpha report", ExportFormat::kTxt, "2025-01-02 03:04:05"),
              read_file(dir / ("export_" + suffix + ".txt")))
        << suffix;
    EXPECT_EQ(export_content(export_hits(), "alpha report", ExportFormat::kCsv, "2025-01-02 03:04:05"),
              read_file(dir / ("export_" + suffix + ".csv")))
        << suffix;
  }
}

TEST(ExportTest, ScoresOfZeroAndCellRules) {
  std::vector<SearchHit> hits(2);
  hits[0].filename = "a";
  hits[1].filename = "b";
  LanguageScope english(1);
  const std::string csv = export_content(hits, "q", ExportFormat::kCsv, "");
  EXPECT_NE(csv.find("\n1,a,,,0 B,0%,0.0000,\n2,b,,,0 B,0%,0.0000,\n"), std::string::npos) << csv;

  const std::pair<std::string, std::string> cells[] = {
      {"plain", "plain"},         {"=1+1", "'=1+1"},          {"+1", "'+1"},   {"-1", "'-1"},
      {"@x", "'@x"},              {"\tx", "'\tx"},            {"a,b", "\"a,b\""}, {"=a,b", "\"'=a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"a\rb", "\"a\rb\""}, {"", ""},
  };
  for (const auto& [value, expected] : cells) EXPECT_EQ(csv_text_cell(value), expected) << value;
  EXPECT_EQ(csv_cell("-1.5000"), "-1.5000");  // numbers of the program's own stay numbers
}

// A path that is not UTF-8 is shown with U+FFFD, which names no file: the
// export writes its file URI, whose escapes decode to the path's bytes. A
// UTF-8 path, whatever it holds ("%", spaces), is written as it is.
TEST(ExportTest, APathThatIsNotUtf8IsWrittenAsItsFileUri) {
  std::vector<SearchHit> hits(3);
  hits[0].filename = "caf\uFFFD.txt";
  hits[0].path = "/docs/caf\uFFFD.txt";
  hits[0].path_bytes = "/docs/caf\xE9.txt";
  hits[0].score = 1;
  hits[1].filename = "100% done.txt";
  hits[1].path = hits[1].path_bytes = "/docs/100% done.txt";
  hits[2].filename = "old.txt";
  hits[2].path = "/docs/old\uFFFD.txt";  // an index that kept the shown path only
  EXPECT_EQ(exported_path(hits[0]), "file:///docs/caf%E9.txt");
  EXPECT_EQ(exported_path(hits[1]), "/docs/100% done.txt");
  EXPECT_EQ(exported_path(hits[2]), "/docs/old\uFFFD.txt");
  EXPECT_EQ(exported_path(hits[0]), document_uri(hits[0].path_bytes));  // as Open File hands it over

  LanguageScope english(1);
  const std::string csv = export_content(hits, "q", ExportFormat::kCsv, "");
  EXPECT_NE(csv.find("\n1,caf\xEF\xBF\xBD.txt,,file:///docs/caf%E9.txt,0 B,100%,1.0000,\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n2,100% done.txt,,/docs/100% done.txt,0 B,0%,0.0000,\n"), std::string::npos) << csv;
  const std::string txt = export_content(hits, "q", ExportFormat::kTxt, "");
  EXPECT_NE(txt.find("\nPath: file:///docs/caf%E9.txt\n"), std::string::npos) << txt;
  EXPECT_NE(txt.find("\nPath: /docs/100% done.txt\n"), std::string::npos) << txt;
  // The file stays UTF-8 throughout.
  EXPECT_TRUE(quillon::is_valid_utf8(csv));
  EXPECT_TRUE(quillon::is_valid_utf8(txt));
}

TEST(ExportTest, DefaultNamesFollowTheLanguage) {
  EnvScope zone("TZ", "UTC");
  const time_t when = 1'735'787'045;  // 2025-01-02 03:04:05 UTC
  {
    LanguageScope english(1);
    EXPECT_EQ(default_export_name(ExportFormat::kCsv, when), "search_results_20250102_030405.csv");
  }
  EXPECT_EQ(default_export_name(ExportFormat::kTxt, when), "搜索结果_20250102_030405.txt");
  EXPECT_EQ(export_time_text(when), "2025-01-02 03:04:05");
}

// ---- launcher ----

TEST(LauncherTest, DocumentsGoToTheLauncherAsOneFileUriArgument) {
  EXPECT_EQ(file_uri("/docs/a b/报告.txt"), "file:///docs/a%20b/%E6%8A%A5%E5%91%8A.txt");
  EXPECT_EQ(open_file_command("/d/run me.sh"), (std::vector<std::string>{"xdg-open", "file:///d/run%20me.sh"}));
  // Shell characters stay inert inside the one argument.
  EXPECT_EQ(open_file_command("/d/$(touch x);`id`|y.txt"),
            (std::vector<std::string>{"xdg-open", "file:///d/%24%28touch%20x%29%3B%60id%60%7Cy.txt"}));
  // A desktop launcher would start its program: its folder is shown.
  EXPECT_EQ(open_file_command("/d/app.Desktop"), (std::vector<std::string>{"xdg-open", "file:///d"}));
  EXPECT_TRUE(starts_a_program("/x/y.desktop"));
  EXPECT_FALSE(starts_a_program("/x/y.sh"));
  const auto show = show_in_folder_command("/d/a b.txt");
  EXPECT_EQ(show.front(), "dbus-send");
  EXPECT_EQ(show[show.size() - 2], "array:string:file:///d/a%20b.txt");
  EXPECT_EQ(show.back(), "string:");
  EXPECT_EQ(open_folder_command("/d/a b.txt"), (std::vector<std::string>{"xdg-open", "file:///d"}));
  // A name that looks like an option cannot be read as one.
  EXPECT_TRUE(open_file_command("-v").back().starts_with("file:///"));
}

TEST(LauncherTest, ProgramsRunWithoutAShell) {
  quillon::testing_util::TempFolder dir;
  const auto marker = dir.path() / "ran";
  // The whole text is one argument: "sh" is never asked to read it.
  EXPECT_NE(run_and_wait({"true; touch " + marker.string()}), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(run_and_wait({"touch", marker.string()}), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(run_and_wait({"false"}), 1);
}

}  // namespace
}  // namespace nimbat::app
