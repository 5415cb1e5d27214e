/*
 * Checks the segmenter against its built-in dictionary: exact word lists for chosen texts,
 * properties that hold for whatever text is cut, and the agreement of the cursor with the whole
 * cut. The tables of cases run through one parameterized test, which reduces each token to its
 * text and character span and compares the lists in order. Tests that care about bytes, views or a
 * reused output vector call the segmenter directly. They all share the one process-wide instance,
 * so the test that races to build it has to stay first.
 */
#include "engine/jieba/jieba.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <ostream>
#include <string>
#include <vector>

#include "engine/common/thread.h"

namespace quillon {
namespace {

// A word with its character span, the form the expectations are written in.
struct Word {
  // An owned copy, unlike JiebaToken::word, so a result stays valid after the cut text is gone.
  std::string text;
  // Counted in characters, not bytes: 中文 at the start of a text spans 0 to 2 although it takes 6
  // bytes.
  std::size_t start;
  std::size_t end;

  friend bool operator==(const Word&, const Word&) = default;
  // gtest prints mismatches through this operator. The form is half-open, like the span itself:
  // "中华"[0,2).
  friend std::ostream& operator<<(std::ostream& os, const Word& w) {
    return os << '"' << w.text << "\"[" << w.start << ',' << w.end << ')';
  }
};

// Drops the byte offsets, so the tables need to state character spans only; tests further down
// check the bytes.
std::vector<Word> cut(std::string_view text, CutMode mode, bool hmm) {
  std::vector<Word> words;
  for (const JiebaToken& t : Jieba::default_instance().cut(text, mode, hmm)) {
    words.push_back({std::string(t.word), t.start, t.end});
  }
  return words;
}

// Runs first so that, when the whole binary runs at once, it still sees the
// segmenter built by concurrent callers rather than by an earlier test.
TEST(JiebaTest, ConcurrentFirstUseBuildsOneInstance) {
  constexpr int kThreads = 8;
  // Holds every thread back until all eight have arrived, so that their first calls to
  // default_instance() overlap as much as possible.
  std::latch start(kThreads);
  // One slot per thread, allocated before the first thread starts. Each thread writes only the
  // slot of its own index, so no lock is needed, and the slots are read after the joins.
  std::vector<const Jieba*> seen(kThreads, nullptr);
  std::vector<std::size_t> words(kThreads, 0);
  std::vector<JoinHandle> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs; the
    // latch and the vectors are shared by reference.
    auto spawned = spawn_thread("jieba-" + std::to_string(i), [&, i] {
      start.arrive_and_wait();
      const Jieba& jieba = Jieba::default_instance();
      seen[i] = &jieba;
      words[i] = jieba.cut("我来到北京清华大学", CutMode::kSearch, false).size();
    });
    ASSERT_TRUE(spawned.ok());
    threads.push_back(std::move(spawned.value()));
  }
  for (JoinHandle& t : threads) EXPECT_TRUE(t.join());
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], &Jieba::default_instance());
    // Seven words: 我, 来到, 北京, then the sub-words 清华, 华大 and 大学 before 清华大学 itself.
    EXPECT_EQ(words[i], 7u);
  }
}

TEST(JiebaTest, BuiltInDictionary) {
  const Jieba& jieba = Jieba::default_instance();
  // Pins the size of the compiled-in dictionary. A new dictionary changes this number and the one
  // quoted in jieba.h.
  EXPECT_EQ(jieba.word_count(), 349045u);
  EXPECT_TRUE(jieba.contains("中华人民共和国"));
  EXPECT_TRUE(jieba.contains("B超"));  // the entry listed twice in the source
  EXPECT_TRUE(jieba.contains("C++"));
  EXPECT_TRUE(jieba.contains("的"));
  // The trie has a node for this prefix of 中华人民共和国, so reaching a node is not enough: a word must
  // also end there, which is_word reads from log_prob_.
  EXPECT_FALSE(jieba.contains("中华人"));  // only a prefix of words
  EXPECT_FALSE(jieba.contains("b超"));     // case matters
  EXPECT_FALSE(jieba.contains(""));
  EXPECT_FALSE(jieba.contains("\xe4\xb8"));  // truncated 中
}

// One row of a case table. `name` becomes part of the gtest name, so it must consist of letters,
// digits or underscores and be unique within its suite.
struct CutCase {
  const char* name;
  std::string text;
  CutMode mode;
  bool hmm;
  std::vector<Word> words;
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of a
// dump of the struct's bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class JiebaCutTest : public testing::TestWithParam<CutCase> {};

TEST_P(JiebaCutTest, Words) {
  const CutCase& c = GetParam();
  EXPECT_EQ(cut(c.text, c.mode, c.hmm), c.words);
}

constexpr CutMode kDefault = CutMode::kDefault;
constexpr CutMode kSearch = CutMode::kSearch;

// The rows fix the order of the sub-words as well as their offsets, since the lists are compared
// element by element. The lambda at the end names each test after its row instead of its index, as
// in Search/JiebaCutTest.Words/LongWord.
INSTANTIATE_TEST_SUITE_P(
    Search, JiebaCutTest,
    testing::Values(
        // 2-character sub-words left to right, then 3-character ones, then
        // the word; a 5-character sub-word (人民共和国) is never emitted.
        CutCase{"LongWord",
                "中华人民共和国",
                kSearch,
                false,
                {{"中华", 0, 2},
                 {"华人", 1, 3},
                 {"人民", 2, 4},
                 {"共和", 4, 6},
                 {"共和国", 4, 7},
                 {"中华人民共和国", 0, 7}}},
        CutCase{"Sentence",
                "我来到北京清华大学",
                kSearch,
                false,
                {{"我", 0, 1},
                 {"来到", 1, 3},
                 {"北京", 3, 5},
                 {"清华", 5, 7},
                 {"华大", 6, 8},
                 {"大学", 7, 9},
                 {"清华大学", 5, 9}}},
        CutCase{"SentenceHmm",
                "我来到北京清华大学",
                kSearch,
                true,
                {{"我", 0, 1},
                 {"来到", 1, 3},
                 {"北京", 3, 5},
                 {"清华", 5, 7},
                 {"华大", 6, 8},
                 {"大学", 7, 9},
                 {"清华大学", 5, 9}}},
        // 中小 and 企业 at offsets 0 and 2, 小企业 at offset 1; the word
        // starts at character 2, so do its sub-words.
        CutCase{
            "FourCharacterWord",
            "扶持中小企业",
            kSearch,
            false,
            {{"扶持", 0, 2}, {"中小", 2, 4}, {"企业", 4, 6}, {"小企业", 3, 6}, {"中小企业", 2, 6}}},
        CutCase{"ThreeCharacterWord",
                "第一次",
                kSearch,
                false,
                {{"第一", 0, 2}, {"一次", 1, 3}, {"第一次", 0, 3}}},
        CutCase{"DefaultModeHasNoSubWords",
                "我来到北京清华大学",
                kDefault,
                false,
                {{"我", 0, 1}, {"来到", 1, 3}, {"北京", 3, 5}, {"清华大学", 5, 9}}}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// What ends a block and what does not. A space does, a dot does not: 测试文件.pdf is one block, yet
// its dot stays alone because only letters and digits are joined into runs. In the CR LF row the
// CR at 7 is followed by another CR and stands alone, while the one at 8 pairs with the LF after
// it.
INSTANTIATE_TEST_SUITE_P(
    Blocks, JiebaCutTest,
    testing::Values(
        CutCase{"AsciiRunsAndPunctuation",
                "hello world report2024 测试文件.pdf",
                kSearch,
                false,
                {{"hello", 0, 5},
                 {" ", 5, 6},
                 {"world", 6, 11},
                 {" ", 11, 12},
                 {"report2024", 12, 22},
                 {" ", 22, 23},
                 {"测试", 23, 25},
                 {"文件", 25, 27},
                 {".", 27, 28},
                 {"pdf", 28, 31}}},
        CutCase{"AsciiRunsWithHmm",
                "hello world report2024 测试文件.pdf",
                kDefault,
                true,
                {{"hello", 0, 5},
                 {" ", 5, 6},
                 {"world", 6, 11},
                 {" ", 11, 12},
                 {"report2024", 12, 22},
                 {" ", 22, 23},
                 {"测试", 23, 25},
                 {"文件", 25, 27},
                 {".", 27, 28},
                 {"pdf", 28, 31}}},
        // Symbols of a block split letter runs but join dictionary words.
        CutCase{"BlockSymbols",
                "a+b 学习C++语言 3.14%",
                kDefault,
                false,
                {{"a", 0, 1},
                 {"+", 1, 2},
                 {"b", 2, 3},
                 {" ", 3, 4},
                 {"学习", 4, 6},
                 {"C++", 6, 9},
                 {"语言", 9, 11},
                 {" ", 11, 12},
                 {"3", 12, 13},
                 {".", 13, 14},
                 {"14", 14, 16},
                 {"%", 16, 17}}},
        CutCase{"CapitalsKept", "ABC中文", kDefault, false, {{"ABC", 0, 3}, {"中文", 3, 5}}},
        CutCase{"CrLfIsOneWord",
                "a\r\nb\rc\n\r\r\n",
                kDefault,
                false,
                {{"a", 0, 1},
                 {"\r\n", 1, 3},
                 {"b", 3, 4},
                 {"\r", 4, 5},
                 {"c", 5, 6},
                 {"\n", 6, 7},
                 {"\r", 7, 8},
                 {"\r\n", 8, 10}}},
        CutCase{"CrAtEnd", "\r", kSearch, true, {{"\r", 0, 1}}},
        CutCase{"SpacesAndPunctuationAreSingleWords",
                "你好，  世界！\t",
                kDefault,
                false,
                {{"你好", 0, 2},
                 {"，", 2, 3},
                 {" ", 3, 4},
                 {" ", 4, 5},
                 {"世界", 5, 7},
                 {"！", 7, 8},
                 {"\t", 8, 9}}},
        // U+20000 and U+2A6DF are ideographs of a block; the emoji is not.
        // Both take four bytes and count as one character.
        CutCase{"OutsideBmp",
                "中\U00020000国\U0001F600\U0002A6DFa",
                kDefault,
                true,
                {{"中", 0, 1},
                 {"\U00020000", 1, 2},
                 {"国", 2, 3},
                 {"\U0001F600", 3, 4},
                 {"\U0002A6DF", 4, 5},
                 {"a", 5, 6}}},
        CutCase{"Empty", "", kSearch, true, {}}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// The same texts with the model off and on. 小 and 明 form a run of two lone characters, which the
// model joins into 小明, and 杭 and 研 become 杭研 likewise. 了 is a run of one between dictionary words,
// so the flag does not touch it.
INSTANTIATE_TEST_SUITE_P(
    Hmm, JiebaCutTest,
    testing::Values(
        CutCase{"NameStaysApartWithout",
                "小明硕士",
                kSearch,
                false,
                {{"小", 0, 1}, {"明", 1, 2}, {"硕士", 2, 4}}},
        CutCase{"NameJoinedWith", "小明硕士", kSearch, true, {{"小明", 0, 2}, {"硕士", 2, 4}}},
        CutCase{"UnknownWordWithout",
                "他来到了网易杭研大厦",
                kDefault,
                false,
                {{"他", 0, 1},
                 {"来到", 1, 3},
                 {"了", 3, 4},
                 {"网易", 4, 6},
                 {"杭", 6, 7},
                 {"研", 7, 8},
                 {"大厦", 8, 10}}},
        CutCase{"UnknownWordWith",
                "他来到了网易杭研大厦",
                kDefault,
                true,
                {{"他", 0, 1},
                 {"来到", 1, 3},
                 {"了", 3, 4},
                 {"网易", 4, 6},
                 {"杭研", 6, 8},
                 {"大厦", 8, 10}}},
        // Search mode works on the words the model found as well.
        CutCase{"SearchOverModelWords",
                "小明硕士毕业于中国科学院计算所",
                kSearch,
                true,
                {{"小明", 0, 2},
                 {"硕士", 2, 4},
                 {"毕业", 4, 6},
                 {"于", 6, 7},
                 {"中国", 7, 9},
                 {"科学", 9, 11},
                 {"学院", 10, 12},
                 {"科学院", 9, 12},
                 {"中国科学院", 7, 12},
                 {"计算", 12, 14},
                 {"计算所", 12, 15}}}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(JiebaTest, ByteOffsetsAndViews) {
  // 7 characters in 11 bytes. The two counts part at the ideographs, which take 3 bytes each: 中文
  // is characters 3 to 5 but bytes 3 to 9, and CR LF is characters 5 to 7 but bytes 9 to 11. The
  // text needs a name because the tokens view into it.
  const std::string text = "ab 中文\r\n";
  const std::vector<JiebaToken> tokens =
      Jieba::default_instance().cut(text, CutMode::kDefault, false);
  const std::vector<JiebaToken> expected = {
      {std::string_view(text).substr(0, 2), 0, 2, 0, 2},
      {std::string_view(text).substr(2, 1), 2, 3, 2, 3},
      {std::string_view(text).substr(3, 6), 3, 5, 3, 9},
      {std::string_view(text).substr(9, 2), 5, 7, 9, 11},
  };
  // ASSERT rather than EXPECT, since tokens[2] is read next and a shorter list would not have it.
  // Comparing views compares their characters, not their addresses, which is why the pointer gets
  // a check of its own.
  ASSERT_EQ(tokens, expected);
  // Views point into the text itself, not into copies.
  EXPECT_EQ(tokens[2].word.data(), text.data() + 3);
}

// Code points of a valid UTF-8 text: the bytes that are not continuation bytes.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them and something else
  // for a first byte: 中 (e4 b8 ad) adds 1 + 0 + 0.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Default mode must cover every text exactly, whatever it contains.
TEST(JiebaTest, DefaultModeCoversTheText) {
  struct Case {
    std::string text;
    std::size_t chars;  // 0: valid UTF-8, count its code points
  };
  // The row of code points holds ends of ideograph ranges, such as U+3400 and U+4DBF, and an emoji
  // between them. The 16 of the malformed row adds up in text order as 1 + 1 + 2 + 2 + 1 + 3 + 1 +
  // 4 + 1.
  const Case cases[] = {
      {"小明硕士毕业于中国科学院计算所，后在日本京都大学深造。\r\n第二行\r第三行\n", 0},
      {"Mixed 中英文 text: v2.0-beta_1 #tag 100% & more… «quotes» 「引号」", 0},
      {"\U00020000\U0002B740\U0002EBEF\U0002EBF0\U0002F800\U0001F600\u3400\u4DBF\uF900\uFAFF\u9FFF",
       0},
      {"\r\n\r\n\r", 0},
      // Malformed, each byte one character: a stray continuation byte, a
      // truncated sequence, an overlong form, an encoded surrogate and bytes
      // past U+10FFFF; the three ideographs are whole.
      {"\x80中\xe4\xb8\xc0\xaf文\xed\xa0\x80字\xf5\x80\x80\x80\xff", 16},
      {"\xe4\xb8", 2},
  };
  for (const Case& c : cases) {
    const std::string& text = c.text;
    const bool valid = c.chars == 0;
    for (bool hmm : {false, true}) {
      SCOPED_TRACE(testing::Message() << "hmm=" << hmm << " text=" << text);
      // Where the next token has to begin, in bytes and in characters. Each token must start
      // exactly where the last one ended, so a gap fails as surely as an overlap.
      std::size_t bytes = 0;
      std::size_t chars = 0;
      for (const JiebaToken& t : Jieba::default_instance().cut(text, CutMode::kDefault, hmm)) {
        ASSERT_EQ(t.byte_start, bytes);
        ASSERT_EQ(t.start, chars);
        // An empty word would fit the chain of offsets without covering anything, so it is ruled
        // out here.
        ASSERT_GT(t.end, t.start);
        ASSERT_EQ(t.byte_end, t.byte_start + t.word.size());
        ASSERT_EQ(t.word.data(), text.data() + t.byte_start);
        // count_code_points passes over continuation bytes while the segmenter counts a stray one
        // as a character, so the two agree on valid text only.
        if (valid) {
          ASSERT_EQ(t.end - t.start, count_code_points(t.word));
        }
        bytes = t.byte_end;
        chars = t.end;
      }
      // The loop cannot notice a cut that stops early, as its tokens would still join up;
      // comparing the last offsets with the whole text does.
      EXPECT_EQ(bytes, text.size());
      EXPECT_EQ(chars, valid ? count_code_points(text) : c.chars);
    }
  }
}

TEST(JiebaTest, MalformedBytesAreSingleCharacters) {
  // 0xff never starts a sequence, and e4 announces three bytes where only two are left. Neither of
  // those two is merged with its neighbour, even with the model and search mode on.
  EXPECT_EQ(cut("\xff中\xe4\xb8", CutMode::kSearch, true),
            (std::vector<Word>{{"\xff", 0, 1}, {"中", 1, 2}, {"\xe4", 2, 3}, {"\xb8", 3, 4}}));
}

TEST(JiebaTest, OutputVectorIsReplaced) {
  std::vector<JiebaToken> out;
  // Fills the vector with six words first, so that a cut of the empty text that appended, or
  // returned without clearing, would show.
  Jieba::default_instance().cut("中华人民共和国", CutMode::kSearch, false, out);
  ASSERT_EQ(out.size(), 6u);
  Jieba::default_instance().cut("", CutMode::kSearch, false, out);
  EXPECT_TRUE(out.empty());
}

// A block longer than kMaxBlockChars is cut as pieces of at most that many
// characters; the cursor gives the words of the whole cut, in order, in
// stretches of whole blocks whatever the asked-for size.
TEST(JiebaTest, LongBlocksAreCutInPiecesAndTheCursorGivesTheSameWords) {
  const size_t max = Jieba::kMaxBlockChars;
  // 2 * 4096 + 10 = 8202 letters, cut as 4096, 4096 and 10. A run of letters is joined within a
  // piece only, so one run gives three words here.
  const std::string letters(2 * max + 10, 'a');
  const std::vector<Word> pieces = cut(letters, CutMode::kDefault, false);
  EXPECT_EQ(pieces, (std::vector<Word>{{std::string(max, 'a'), 0, max},
                                       {std::string(max, 'a'), max, 2 * max},
                                       {std::string(10, 'a'), 2 * max, 2 * max + 10}}));

  std::string text = "我来到北京清华大学, report2024 " + letters + "。小明硕士\r\n";
  // Four doublings give 16 copies, each with its own long run, so the cursor crosses piece and
  // block boundaries many times.
  for (int i = 0; i < 4; ++i) text += text;
  for (const CutMode mode : {CutMode::kDefault, CutMode::kSearch}) {
    for (const bool hmm : {false, true}) {
      const std::vector<JiebaToken> whole = Jieba::default_instance().cut(text, mode, hmm);
      // With 0 or 1 a call may stop after the first block that yields a word. whole.size() + 1 can
      // never be reached, so there the end of the text has to stop the call.
      for (const size_t min_words : {size_t{0}, size_t{1}, size_t{5}, size_t{1000}, whole.size() + 1}) {
        Jieba::Cursor cursor(Jieba::default_instance(), text, mode, hmm);
        std::vector<JiebaToken> stretch;
        std::vector<JiebaToken> all;
        size_t largest = 0;
        while (cursor.next_words(stretch, min_words)) {
          largest = std::max(largest, stretch.size());
          all.insert(all.end(), stretch.begin(), stretch.end());
        }
        // The call that returns false must also clear the vector, not leave the last stretch in
        // it.
        EXPECT_TRUE(stretch.empty());
        EXPECT_EQ(all, whole) << "min_words " << min_words;
        // Before its last block a call holds at most min_words - 1 words. That block adds at most
        // three per character: a word, a 2-character sub-word and a 3-character sub-word starting
        // there. A request for 0 counts as 1, because a call that returns true has still taken a
        // block.
        EXPECT_LE(largest, std::max<size_t>(min_words, 1) - 1 + 3 * max);
      }
    }
  }
}

}  // namespace
}  // namespace quillon
