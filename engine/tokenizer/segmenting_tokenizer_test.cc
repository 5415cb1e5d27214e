#include "engine/tokenizer/segmenting_tokenizer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tokenizer/tokenizer_test_util.h"

namespace quillon {
namespace {

using tokenizer_testing::collect_tokens;
using tokenizer_testing::make_token;

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(SegmentingTokenStreamTest, OnTheFirstWordBeforeTheFirstAdvance) {
  const std::string_view text = "ab cd";
  SegmentingTokenStream stream(Jieba::default_instance(), text, CutMode::kDefault, false);
  const Token first = make_token(0, 2, 0, "ab", 2);

  // Already on the first word before the first advance, which sets it again.
  EXPECT_EQ(stream.token(), first);
  stream.token_mut().text = "changed by a filter";
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), first);

  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), make_token(2, 3, 2, " ", 1));
  const Token* last = stream.next();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last, make_token(3, 5, 3, "cd", 2));

  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_EQ(stream.next(), nullptr);
  int handed_out = 0;
  stream.process([&](const Token&) { ++handed_out; });
  EXPECT_EQ(handed_out, 0);
}

TEST(SegmentingTokenStreamTest, EmptyTextStartsFromTheResetToken) {
  SegmentingTokenStream stream(Jieba::default_instance(), "", CutMode::kSearch, true);
  EXPECT_EQ(stream.token(), Token());
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_EQ(stream.token(), Token());
}

// Regression: the whole word list of a text was cut before its first token
// was handed out (about 48 bytes a word, 26 bytes per byte of a 200 MB log),
// out of sight of the writer's memory budget. The stream holds a bounded
// number of words however long the text, one huge block included, and still
// gives exactly the words of the whole cut.
TEST(SegmentingTokenStreamTest, BufferedWordsDoNotGrowWithTheText) {
  const std::string sentence =
      "2024-05-01 12:00:01 INFO 搜索引擎支持中文分词 request=4711 path=/var/log/x.log 小明硕士毕业于中国科学院计算所，"
      "后在日本京都大学深造。 ";
  std::string blob(3 * Jieba::kMaxBlockChars + 17, 'a');  // one block, cut in pieces
  for (size_t i = 0; i < blob.size(); i += 7) blob[i] = '9';
  std::string chinese_blob;
  for (size_t i = 0; i < 2 * Jieba::kMaxBlockChars + 5; ++i) chinese_blob += (i % 3 == 0) ? "中" : "华人";
  struct Case {
    const char* name;
    std::string text;
  };
  std::string long_text;
  while (long_text.size() < (size_t{1} << 20)) long_text += sentence;
  const Case cases[] = {
      {"a short text", sentence},
      {"a long text", long_text},
      {"one long ASCII block", blob + " " + sentence},
      {"one long Chinese block", chinese_blob + sentence + chinese_blob},
  };
  for (const Case& c : cases) {
    for (const bool search : {false, true}) {
      for (const bool hmm : {false, true}) {
        const CutMode mode = search ? CutMode::kSearch : CutMode::kDefault;
        const std::vector<JiebaToken> whole = Jieba::default_instance().cut(c.text, mode, hmm);
        SegmentingTokenStream stream(Jieba::default_instance(), c.text, mode, hmm);
        size_t i = 0;
        bool same = true;
        while (stream.advance()) {
          same = same && i < whole.size() && stream.token().offset_from == whole[i].byte_start &&
                 stream.token().offset_to == whole[i].byte_end && stream.token().position == whole[i].start;
          ++i;
        }
        EXPECT_TRUE(same && i == whole.size()) << c.name << " search " << search << " hmm " << hmm;
        EXPECT_LE(stream.peak_buffered_words_for_testing(), SegmentingTokenStream::kMaxBufferedWords) << c.name;
      }
    }
  }
}

TEST(SegmentingTokenizerTest, WordsBecomeTokens) {
  struct Case {
    bool search_mode;
    bool hmm;
    std::string text;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {true, true, "", {}},
      {true, false, "ab cd", {make_token(0, 2, 0, "ab", 2), make_token(2, 3, 2, " ", 1), make_token(3, 5, 3, "cd", 2)}},
      // Three bytes per ideograph; the next word starts at character 2.
      {true, false, "测试文件", {make_token(0, 6, 0, "测试", 2), make_token(6, 12, 2, "文件", 2)}},
      {false,
       false,
       "a\r\nb\rc",
       {make_token(0, 1, 0, "a"), make_token(1, 3, 1, "\r\n", 2), make_token(3, 4, 3, "b"), make_token(4, 5, 4, "\r"),
        make_token(5, 6, 5, "c")}},
      {true, true, "ABC中文", {make_token(0, 3, 0, "ABC", 3), make_token(3, 9, 3, "中文", 2)}},
      // Search mode: sub-words share positions with the word containing them.
      {true,
       false,
       "中华人民共和国",
       {make_token(0, 6, 0, "中华", 2), make_token(3, 9, 1, "华人", 2), make_token(6, 12, 2, "人民", 2),
        make_token(12, 18, 4, "共和", 2), make_token(12, 21, 4, "共和国", 3),
        make_token(0, 21, 0, "中华人民共和国", 7)}},
      {false, true, "中华人民共和国", {make_token(0, 21, 0, "中华人民共和国", 7)}},
      {true,
       true,
       "我来到北京清华大学",
       {make_token(0, 3, 0, "我"), make_token(3, 9, 1, "来到", 2), make_token(9, 15, 3, "北京", 2),
        make_token(15, 21, 5, "清华", 2), make_token(18, 24, 6, "华大", 2), make_token(21, 27, 7, "大学", 2),
        make_token(15, 27, 5, "清华大学", 4)}},
      // Four-byte characters count as one position each.
      {true,
       false,
       "\U0001F600x\U00020000",
       {make_token(0, 4, 0, "\U0001F600"), make_token(4, 5, 1, "x"), make_token(5, 9, 2, "\U00020000")}},
      // A damaged byte is a word of its own; offsets still describe the text.
      {true, true, "a\xff" "b", {make_token(0, 1, 0, "a"), make_token(1, 2, 1, "\xff"), make_token(2, 3, 2, "b")}},
      // After longer texts on this thread: nothing of theirs is left over.
      {true, false, "", {}},
  };
  for (const Case& c : cases) {
    TextAnalyzer analyzer{SegmentingTokenizer(c.search_mode, c.hmm)};
    EXPECT_EQ(collect_tokens(analyzer, c.text), c.tokens)
        << c.text << (c.search_mode ? " search" : " default") << (c.hmm ? " hmm" : " nohmm");
  }
}

// Whatever the words, a token's offsets frame its text and its position
// length is its length in characters; without search mode the tokens tile
// the text in order, bytes and positions alike.
TEST(SegmentingTokenizerTest, OffsetsAndPositionsDescribeTheText) {
  std::string text =
      "Quillon 搜索引擎\r\n支持中文分词，also ＡＢＣ e-mail: a_b@x.org 𠀀字 小明硕士研究生\n\t"
      "他来到了网易杭研大厦。2024年12月 C++ 3.14% ";
  for (int i = 0; i < 3; ++i) text += text;
  for (const bool search_mode : {false, true}) {
    for (const bool hmm : {false, true}) {
      TextAnalyzer analyzer{SegmentingTokenizer(search_mode, hmm)};
      const std::vector<Token> tokens = collect_tokens(analyzer, text);
      ASSERT_FALSE(tokens.empty());
      uint64_t next_byte = 0;
      uint64_t next_position = 0;
      for (const Token& token : tokens) {
        ASSERT_LE(token.offset_to, text.size());
        ASSERT_LT(token.offset_from, token.offset_to);
        EXPECT_EQ(token.text, text.substr(token.offset_from, token.offset_to - token.offset_from));
        EXPECT_EQ(token.position_length, char_count(token.text));
        EXPECT_EQ(token.position, char_count(std::string_view(text).substr(0, token.offset_from)));
        if (!search_mode) {
          EXPECT_EQ(token.offset_from, next_byte);
          EXPECT_EQ(token.position, next_position);
          next_byte = token.offset_to;
          next_position = token.position + token.position_length;
        }
      }
      if (!search_mode) {
        EXPECT_EQ(next_byte, text.size());
      } else {
        // Search mode adds sub-words to the default words.
        TextAnalyzer plain{SegmentingTokenizer(false, hmm)};
        EXPECT_GT(tokens.size(), collect_tokens(plain, text).size());
      }
    }
  }
}

TEST(SegmentingTokenizerTest, CopiesKeepTheFlagsAndStreamIndependently) {
  TextAnalyzer with_hmm{SegmentingTokenizer(true, true)};
  TextAnalyzer without_hmm{SegmentingTokenizer(true, false)};
  TextAnalyzer with_copy = with_hmm;
  TextAnalyzer without_copy = without_hmm.clone();
  const std::vector<Token> joined = {make_token(0, 6, 0, "小明", 2), make_token(6, 12, 2, "硕士", 2)};
  const std::vector<Token> apart = {make_token(0, 3, 0, "小"), make_token(3, 6, 1, "明"),
                                    make_token(6, 12, 2, "硕士", 2)};
  EXPECT_EQ(collect_tokens(with_copy, "小明硕士"), joined);
  EXPECT_EQ(collect_tokens(without_copy, "小明硕士"), apart);

  // Streams of the original and of its copy interleave without disturbing
  // each other.
  auto a = with_hmm.token_stream("小明硕士");
  auto b = with_copy.token_stream("ab cd");
  ASSERT_TRUE(a->advance());
  ASSERT_TRUE(b->advance());
  ASSERT_TRUE(a->advance());
  EXPECT_EQ(a->token(), joined[1]);
  EXPECT_EQ(b->token(), make_token(0, 2, 0, "ab", 2));
}

}  // namespace
}  // namespace quillon
