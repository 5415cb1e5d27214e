/*
 * Tests the token, stream, filter and analyser plumbing on a space-splitting tokenizer and two
 * filters defined here. make_chain stacks them: split, drop "the", capitalise. An advance on the
 * top stream runs down to the tokenizer, which overwrites its own current token, and the filters
 * test or change that token on the way back up. Tests therefore copy the token values they
 * collect, and interleave streams only across separate analyser copies.
 */
#include "engine/tokenizer/token_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/thread.h"

namespace quillon {
namespace {

// Splits on single spaces, the way the engine's own tokenizers work: one
// current token, reset at the start of each stream, and each step empties
// the text and adds 1 to the position.
class SpaceTokenizer final : public BoxableTokenizer {
 public:
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    // Without this reset a second stream would go on counting from the position the previous one
    // reached.
    token_.reset();
    return std::make_unique<Stream>(text, token_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override { return std::make_unique<SpaceTokenizer>(*this); }

 private:
  class Stream final : public TokenStream {
   public:
    // The token is held by reference: the stream writes into the tokenizer's own member, so the
    // tokenizer must outlive it.
    Stream(std::string_view text, Token& token) : text_(text), token_(token) {}
    bool advance() override {
      token_.text.clear();
      ++token_.position;
      while (cursor_ < text_.size() && text_[cursor_] == ' ') ++cursor_;
      // By now the text is cleared and the position has moved on, so after the end the current
      // token is no longer the last one found. The cursor stays at the end, which keeps later
      // calls returning false.
      if (cursor_ == text_.size()) return false;
      // find gives npos when no space follows, and min turns that into the text's end: in " cat
      // the sat" the last token starts at 9 and ends at 12.
      const size_t end = std::min(text_.find(' ', cursor_), text_.size());
      token_.offset_from = cursor_;
      token_.offset_to = end;
      token_.text.assign(text_.substr(cursor_, end - cursor_));
      // The cursor stops on the space itself; the skipping loop of the next call steps over it.
      cursor_ = end;
      return true;
    }
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

   private:
    std::string_view text_;
    Token& token_;
    size_t cursor_ = 0;
  };

  Token token_;
};

// Drops the tokens equal to a word; a dropped token keeps its position used.
class DropWordFilter final : public TokenFilter {
 public:
  DropWordFilter(std::unique_ptr<BoxableTokenizer> inner, std::string word)
      : TokenFilter(std::move(inner)), word_(std::move(word)) {}
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    return std::make_unique<Stream>(inner_token_stream(text), word_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override { return std::make_unique<DropWordFilter>(*this); }

 private:
  class Stream final : public FilterTokenStream {
   public:
    Stream(std::unique_ptr<TokenStream> inner, const std::string& word)
        : FilterTokenStream(std::move(inner)), word_(word) {}
    bool advance() override {
      // Dropped tokens have already been counted by the tokenizer, so the next kept token shows a
      // gap in positions.
      while (inner().advance()) {
        if (token().text != word_) return true;
      }
      return false;
    }

   private:
    // Refers to the filter's own word, so the filter, like the tokenizer, must outlive the stream.
    const std::string& word_;
  };

  std::string word_;
};

// Rewrites the token text in place: ASCII capitals.
class UpperFilter final : public TokenFilter {
 public:
  using TokenFilter::TokenFilter;
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    return std::make_unique<Stream>(inner_token_stream(text));
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override { return std::make_unique<UpperFilter>(*this); }

 private:
  class Stream final : public FilterTokenStream {
   public:
    using FilterTokenStream::FilterTokenStream;
    bool advance() override {
      if (!inner().advance()) return false;
      for (char& c : token_mut().text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return true;
    }
  };
};

// The order matters: the drop filter compares before capitals are made. The other way round it
// would meet "THE", which differs from "the", and drop nothing.
TextAnalyzer make_chain() {
  return TextAnalyzerBuilder(std::make_unique<SpaceTokenizer>())
      .filter<DropWordFilter>("the")
      .filter<UpperFilter>()
      .build();
}

std::vector<Token> collect(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> out;
  // push_back copies the token, which the next advance overwrites.
  analyzer.token_stream(text)->process([&](const Token& token) { out.push_back(token); });
  return out;
}

Token token(uint64_t from, uint64_t to, uint64_t position, std::string text) {
  Token t;
  t.offset_from = from;
  t.offset_to = to;
  t.position = position;
  t.text = std::move(text);
  return t;
}

TEST(TokenTest, ResetValueWrapsToPositionZeroOnFirstStep) {
  Token fresh;
  EXPECT_EQ(fresh.offset_from, 0u);
  EXPECT_EQ(fresh.offset_to, 0u);
  EXPECT_EQ(fresh.position, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(fresh.text, "");
  EXPECT_EQ(fresh.position_length, 1u);
  ++fresh.position;
  EXPECT_EQ(fresh.position, 0u);

  // With position_length set below, every field differs from its default, so a field that reset
  // missed would fail the comparison with Token().
  Token used = token(3, 9, 7, "some longer token text that owns a heap buffer");
  used.position_length = 4;
  // Token equality ignores capacity, so it is noted before the reset and compared separately.
  const size_t capacity = used.text.capacity();
  used.reset();
  EXPECT_EQ(used, Token());
  EXPECT_EQ(used.text.capacity(), capacity) << "the text storage is kept for reuse";
}

TEST(TokenStreamTest, FiltersWorkOnTheTokenizersCurrentTokenInPlace) {
  TextAnalyzer analyzer = make_chain();
  // "the" takes position 1 and bytes 5 to 8 before it is dropped, hence the step from position 0
  // to 2.
  const std::vector<Token> expected = {token(1, 4, 0, "CAT"), token(9, 12, 2, "SAT")};
  EXPECT_EQ(collect(analyzer, " cat the sat"), expected);
  // A second stream starts again from the reset token.
  EXPECT_EQ(collect(analyzer, "the dog"), std::vector<Token>{token(4, 7, 1, "DOG")});
}

TEST(TokenStreamTest, NextAndProcessAtTheEndGiveNothing) {
  TextAnalyzer analyzer = make_chain();
  auto stream = analyzer.token_stream("a the");
  const Token* first = stream->next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, token(0, 1, 0, "A"));
  EXPECT_EQ(first, &stream->token()) << "next hands out the current token, not a copy";
  // The first of these calls reads "the", drops it and runs on to the end; the others start at the
  // end.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream->next(), nullptr);
  EXPECT_FALSE(stream->advance());
  int calls = 0;
  stream->process([&](const Token&) { ++calls; });
  EXPECT_EQ(calls, 0);

  // An empty text: next gives nothing at once; token() is the reset token.
  auto empty = analyzer.token_stream("");
  EXPECT_EQ(empty->next(), nullptr);
  EXPECT_EQ(empty->next(), nullptr);
}

TEST(TokenStreamTest, ProcessHandsOverTheRemainingTokensOnly) {
  TextAnalyzer analyzer = make_chain();
  auto stream = analyzer.token_stream("a b c");
  // Uses up "a", so process begins with the second token.
  ASSERT_NE(stream->next(), nullptr);
  std::vector<std::string> rest;
  stream->process([&](const Token& t) { rest.push_back(t.text); });
  EXPECT_EQ(rest, (std::vector<std::string>{"B", "C"}));
}

TEST(TextAnalyzerTest, CopiesOwnIndependentChains) {
  TextAnalyzer original = make_chain();
  TextAnalyzer copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  TextAnalyzer assigned = TextAnalyzerBuilder(std::make_unique<SpaceTokenizer>()).build();
  assigned = original;
  TextAnalyzer cloned = original.clone();

  // Interleave streams of all four: had any two shared a tokenizer (its
  // current token) or a filter's inner chain, the tokens would mix.
  auto s1 = original.token_stream("one two");
  auto s2 = copy.token_stream("three four");
  auto s3 = assigned.token_stream("five six");
  auto s4 = cloned.token_stream("seven the eight");
  std::vector<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    for (TokenStream* s : {s1.get(), s2.get(), s3.get(), s4.get()}) {
      ASSERT_TRUE(s->advance());
      seen.push_back(s->token().text + "@" + std::to_string(s->token().position));
    }
  }
  // One row of four per round, in stream order. "eight" is at 2 because the dropped "the" used
  // position 1.
  EXPECT_EQ(seen, (std::vector<std::string>{"ONE@0", "THREE@0", "FIVE@0", "SEVEN@0", "TWO@1", "FOUR@1", "SIX@1",
                                            "EIGHT@2"}));
}

TEST(TextAnalyzerTest, AStreamSurvivesMovingItsAnalyzer) {
  TextAnalyzer analyzer = make_chain();
  auto stream = analyzer.token_stream("x y");
  ASSERT_TRUE(stream->advance());
  // The move hands over the pointer to the chain, while the chain stays at its address, so the
  // references inside the stream still hold.
  TextAnalyzer moved = std::move(analyzer);
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(stream->token(), token(2, 3, 1, "Y"));
}

TEST(TextAnalyzerTest, TwoCopiesStreamConcurrentlyOnTwoThreads) {
  const TextAnalyzer registered = make_chain();
  // Each thread checks every token against its own text; copies sharing a
  // current token would show foreign or torn tokens.
  auto body = [&registered](std::string word) {
    return [&registered, word] {
      // The copy is made on the new thread, so both threads may be cloning `registered` at once;
      // cloning only reads it.
      TextAnalyzer analyzer = registered;
      std::string text;
      // Fifty words, each followed by a "the" that gets dropped, so the words sit at positions 0,
      // 2, 4 up to 98.
      for (int i = 0; i < 50; ++i) text += word + " the ";
      for (int round = 0; round < 200; ++round) {
        auto stream = analyzer.token_stream(text);
        uint64_t count = 0;
        while (const Token* t = stream->next()) {
          // The two words differ in length, 5 and 9 bytes, so offsets written by the other thread
          // would show up as well as its text. Both are already capitals, which the upper-casing
          // filter leaves alone.
          if (t->text != word || t->position != 2 * count || t->offset_to - t->offset_from != word.size()) {
            panic("foreign token " + t->text + " at " + std::to_string(t->position));
          }
          ++count;
        }
        if (count != 50) panic("lost tokens");
      }
    };
  };
  auto left = spawn_thread("tokens-left", body("ALPHA"));
  auto right = spawn_thread("tokens-right", body("OMEGABETA"));
  ASSERT_TRUE(left.ok());
  ASSERT_TRUE(right.ok());
  // A mismatch found on the thread panics there; join and the stored panic message bring it back
  // to the test.
  EXPECT_TRUE(left->join()) << (left->panic() ? left->panic()->message : "");
  EXPECT_TRUE(right->join()) << (right->panic() ? right->panic()->message : "");
}

}  // namespace
}  // namespace quillon
