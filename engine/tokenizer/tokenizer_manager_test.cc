/*
 * Checks the registry of analysers from the caller's side: which names resolve, who shares a map,
 * who owns a looked-up analyser, and which exact tokens the default analysers produce. A labelled
 * tokenizer serves as a probe: its token text shows which registration answered and how many
 * streams that object has started, while a shared atomic counter shows how many instances are
 * alive. Most ownership checks read one of those two values after registering through one manager
 * and looking up through another. The threaded tests report trouble by panicking inside the
 * worker; the main thread sees it when it joins.
 */
#include "engine/tokenizer/tokenizer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/thread.h"
#include "engine/tokenizer/facet_tokenizer.h"
#include "engine/tokenizer/tokenizer_test_util.h"

namespace quillon {
namespace {

// Yields one token naming its label and how many streams this very object
// has started, and counts its living instances.
class LabelTokenizer final : public BoxableTokenizer {
 public:
  // The counter belongs to the test and is shared by pointer, so the test can still read it after
  // the tokenizers that changed it are gone.
  LabelTokenizer(std::string label, std::shared_ptr<std::atomic<int>> alive)
      : label_(std::move(label)), alive_(std::move(alive)) {
    ++*alive_;
  }
  // Declaring a copy constructor suppresses the implicit move, so moving a LabelTokenizer copies
  // it too. Each instance therefore adds one here or in the constructor above and the destructor
  // takes one away, which keeps the count exact through temporaries. The stream count is carried
  // over, but token_ starts fresh.
  LabelTokenizer(const LabelTokenizer& other)
      : BoxableTokenizer(other), label_(other.label_), alive_(other.alive_), started_(other.started_) {
    ++*alive_;
  }
  ~LabelTokenizer() override { --*alive_; }

  std::unique_ptr<TokenStream> box_token_stream(std::string_view) override {
    // Counted before the text is built, so an object's first stream yields "label#1".
    ++started_;
    token_.reset();
    token_.text = label_ + "#" + std::to_string(started_);
    // The stream refers to this object's own token_, so it must not outlive the tokenizer, and
    // starting another stream on the same object overwrites the token an earlier one shows.
    return std::make_unique<Stream>(token_);
  }
  // Cloning runs the copy constructor, so a clone raises the living count and continues from the
  // source's started_ value.
  std::unique_ptr<BoxableTokenizer> box_clone() const override { return std::make_unique<LabelTokenizer>(*this); }

 private:
  class Stream final : public TokenStream {
   public:
    explicit Stream(Token& token) : token_(token) {}
    bool advance() override {
      // The first call yields the token; later calls return false and leave the position alone.
      if (done_) return false;
      done_ = true;
      ++token_.position;
      return true;
    }
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

   private:
    Token& token_;
    bool done_ = false;
  };

  std::string label_;
  std::shared_ptr<std::atomic<int>> alive_;
  int started_ = 0;
  Token token_;
};

std::string first_text(TextAnalyzer& analyzer, std::string_view text = "x") {
  auto stream = analyzer.token_stream(text);
  const Token* token = stream->next();
  return token ? token->text : "<none>";
}

// Accepts the temporary that `*manager.get(name)` yields. The named parameter is an lvalue, so the
// call goes to the overload above and not back to this one.
std::string first_text(TextAnalyzer&& analyzer, std::string_view text = "x") { return first_text(analyzer, text); }

TEST(TokenizerManagerTest, DefaultManagerServesRawAndNothingUnknown) {
  const TokenizerManager manager = TokenizerManager::make_default();
  auto raw = manager.get("raw");
  ASSERT_TRUE(raw.has_value());
  auto stream = raw->token_stream("Exact Match");
  const Token* token = stream->next();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->text, "Exact Match");
  EXPECT_EQ(token->position, 0u);
  EXPECT_EQ(stream->next(), nullptr);

  // Byte-for-byte names: no case folding, no trimming, no prefix match.
  const std::string_view kMissing[] = {"", "Raw", "raw ", "ra", "no such analyser", std::string_view("raw\0", 4)};
  // The last name has an explicit length of 4, so its trailing NUL is part of the name; built from
  // the literal alone it would stop at "raw" and be found.
  for (std::string_view missing : kMissing) {
    EXPECT_FALSE(manager.get(missing).has_value()) << missing;
  }
}

TEST(TokenizerManagerTest, CopiesShareOneMap) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  const TokenizerManager original = TokenizerManager::make_default();
  TokenizerManager copy = original;
  TokenizerManager assigned = TokenizerManager::make_default();
  // Assignment drops the map this manager was created with and joins the one that original and
  // copy share.
  assigned = copy;
  const TokenizerManager separate = TokenizerManager::make_default();

  copy.register_analyzer("label", LabelTokenizer("first", alive));
  // Both lookups expect "#1" because each gets a new copy of a registered object that has started
  // no streams.
  EXPECT_EQ(first_text(*original.get("label")), "first#1");
  EXPECT_EQ(first_text(*assigned.get("label")), "first#1");
  EXPECT_FALSE(separate.get("label").has_value()) << "another default manager has a map of its own";

  // Registering again under a name replaces, through every copy, and
  // destroys the analyser it replaces.
  EXPECT_EQ(*alive, 1);
  assigned.register_analyzer("label", LabelTokenizer("second", alive));
  // One new instance was stored and the old one destroyed, so the count is still 1. A replaced
  // analyser that lingered would make it 2.
  EXPECT_EQ(*alive, 1);
  EXPECT_EQ(first_text(*original.get("label")), "second#1");
  EXPECT_EQ(first_text(*copy.get("label")), "second#1");

  // Replacing a registration the default construction made.
  copy.register_analyzer("raw", LabelTokenizer("not raw", alive));
  EXPECT_EQ(first_text(*original.get("raw")), "not raw#1");
  // The raw analyser returns the whole text as one token, so getting the input back shows that the
  // other map kept its original entry.
  EXPECT_EQ(first_text(*separate.get("raw"), "still raw"), "still raw");
}

TEST(TokenizerManagerTest, EveryLookupHandsOutTheCallersOwnCopy) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  TokenizerManager manager = TokenizerManager::make_default();
  manager.register_analyzer("label", LabelTokenizer("l", alive));

  auto a = manager.get("label");
  auto b = manager.get("label");
  ASSERT_TRUE(a && b);
  // One instance in the map plus one in each of the two results.
  EXPECT_EQ(*alive, 3);
  // Each copy counts its own streams; the registered one never starts any.
  EXPECT_EQ(first_text(*a), "l#1");
  // This is the second stream started by a, after the first_text call, while b has started none;
  // hence "l#2" against "l#1" below.
  auto stream_a = a->token_stream("x");
  auto stream_b = b->token_stream("y");
  ASSERT_TRUE(stream_a->advance());
  ASSERT_TRUE(stream_b->advance());
  EXPECT_EQ(stream_a->token().text, "l#2");
  EXPECT_EQ(stream_b->token().text, "l#1");
  // A new lookup still starts at 1, so the streams of a and b left the registered object's count
  // at zero.
  EXPECT_EQ(first_text(*manager.get("label")), "l#1");
  // The streams go first because they refer to tokens held inside a and b.
  stream_a.reset();
  stream_b.reset();
  a.reset();
  b.reset();
  EXPECT_EQ(*alive, 1) << "only the registered analyser is left";
}

// Four threads each replace their own name 300 times while reading "raw", which mixes write locks
// with shared locks on one map.
TEST(TokenizerManagerTest, LookupsAndRegistrationsFromManyThreads) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  const TokenizerManager manager = TokenizerManager::make_default();
  std::vector<JoinHandle> threads;
  for (int t = 0; t < 4; ++t) {
    TokenizerManager mine = manager;  // each thread holds its own copy of the manager
    // The lambda is mutable because register_analyzer is not const, and a by-value capture is
    // const otherwise.
    auto spawned = spawn_thread("lookup-" + std::to_string(t), [mine, t, alive]() mutable {
      const std::string own = "own-" + std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        mine.register_analyzer(own, LabelTokenizer(own, alive));
        auto raw = mine.get("raw");
        if (!raw) panic("raw vanished");
        const std::string text = "text " + std::to_string(t) + " " + std::to_string(i);
        if (first_text(*raw, text) != text) panic("raw analysed another text");
        auto label = mine.get(own);
        // No other thread writes this name, so the lookup must find the registration made earlier
        // in the same round, with its stream count still at zero.
        if (!label || first_text(*label) != own + "#1") panic("lost registration " + own);
      }
    });
    ASSERT_TRUE(spawned.ok());
    threads.push_back(std::move(spawned).value());
  }
  for (JoinHandle& thread : threads) {
    // A false join means the worker panicked; its message is added to the failure.
    EXPECT_TRUE(thread.join()) << (thread.panic() ? thread.panic()->message : "");
  }
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(first_text(*manager.get("own-" + std::to_string(t))), "own-" + std::to_string(t) + "#1");
  }
  // Of the 1200 registrations only the last one under each of the four names survives. The count
  // is steady here because the workers have been joined.
  EXPECT_EQ(*alive, 4);
}

using tokenizer_testing::collect_tokens;
using tokenizer_testing::make_token;

// The engine's analysers on the texts that pin their behaviour down. The facet
// tokenizer is in no manager; it is named "<facet>" here.
TEST(TokenizerManagerTest, AnalyserTable) {
  using namespace std::string_literals;
  // One byte below the limit of 40, so this token is kept while the 40-byte one in the table is
  // dropped.
  const std::string a39(39, 'a');
  struct Case {
    std::string analyzer;
    std::string text;
    std::vector<Token> tokens;
  };
  // Offsets are bytes of the original text, even where the token's text changes: "ÉCOLE" spans 0
  // to 6 because É takes two bytes. A dropped token still uses up a position: after "a " and 45
  // x's, "b" lies at bytes 48 to 49 with position 2. The segmenting rows count positions in
  // characters and list shorter words before the longer one covering them, as with "清华大学" at
  // position 5 and length 4.
  const Case cases[] = {
      {"raw", "", {make_token(0, 0, 0, "")}},
      {"default", "Hello, World!", {make_token(0, 5, 0, "hello"), make_token(7, 12, 1, "world")}},
      {"default", std::string(40, 'a'), {}},
      {"default", a39, {make_token(0, 39, 0, a39)}},
      {"default", "a " + std::string(45, 'x') + " b", {make_token(0, 1, 0, "a"), make_token(48, 49, 2, "b")}},
      {"default", "ÉCOLE", {make_token(0, 6, 0, "école")}},
      {"default", "ΟΔΟΣ", {make_token(0, 8, 0, "οδο\u03C3")}},
      {"default",
       "e-mail 2024年",
       {make_token(0, 1, 0, "e"), make_token(2, 6, 1, "mail"), make_token(7, 14, 2, "2024年")}},
      {"en_stem", "Running runners", {make_token(0, 7, 0, "run"), make_token(8, 15, 1, "runner")}},
      {"whitespace", "  A\vB\tC ", {make_token(2, 5, 0, "A\vB"), make_token(6, 7, 1, "C")}},
      // Segmenting analysers: byte offsets, character positions, nothing
      // dropped or lower-cased; both cut in search mode.
      {"jieba_nohmm",
       "hello world report2024 测试文件.pdf",
       {make_token(0, 5, 0, "hello", 5), make_token(5, 6, 5, " "), make_token(6, 11, 6, "world", 5),
        make_token(11, 12, 11, " "), make_token(12, 22, 12, "report2024", 10), make_token(22, 23, 22, " "),
        make_token(23, 29, 23, "测试", 2), make_token(29, 35, 25, "文件", 2), make_token(35, 36, 27, "."),
        make_token(36, 39, 28, "pdf", 3)}},
      {"jieba_nohmm",
       "我来到北京清华大学",
       {make_token(0, 3, 0, "我"), make_token(3, 9, 1, "来到", 2), make_token(9, 15, 3, "北京", 2),
        make_token(15, 21, 5, "清华", 2), make_token(18, 24, 6, "华大", 2), make_token(21, 27, 7, "大学", 2),
        make_token(15, 27, 5, "清华大学", 4)}},
      {"jieba",
       "中华人民共和国",
       {make_token(0, 6, 0, "中华", 2), make_token(3, 9, 1, "华人", 2), make_token(6, 12, 2, "人民", 2),
        make_token(12, 18, 4, "共和", 2), make_token(12, 21, 4, "共和国", 3),
        make_token(0, 21, 0, "中华人民共和国", 7)}},
      // Only the hidden-Markov-model step tells them apart: it joins the name.
      {"jieba", "小明硕士", {make_token(0, 6, 0, "小明", 2), make_token(6, 12, 2, "硕士", 2)}},
      {"jieba_nohmm",
       "小明硕士",
       {make_token(0, 3, 0, "小"), make_token(3, 6, 1, "明"), make_token(6, 12, 2, "硕士", 2)}},
      {"jieba", "", {}},
      {"<facet>", "a", {make_token(0, 0, 0, ""), make_token(0, 0, 0, "a")}},
      {"<facet>", "", {make_token(0, 0, 0, "")}},
  };
  const TokenizerManager manager = TokenizerManager::make_default();
  for (const Case& c : cases) {
    // Both branches are given the type optional, so the facet tokenizer, built directly, runs
    // through the same checks as a looked-up analyser.
    std::optional<TextAnalyzer> analyzer =
        c.analyzer == "<facet>" ? std::optional<TextAnalyzer>(FacetTokenizer()) : manager.get(c.analyzer);
    ASSERT_TRUE(analyzer.has_value()) << c.analyzer;
    EXPECT_EQ(collect_tokens(*analyzer, c.text), c.tokens) << c.analyzer << " on " << c.text;
  }
}

TEST(TokenizerManagerTest, RegisteringDefaultAgainReplacesItForEveryCopy) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  TokenizerManager manager = TokenizerManager::make_default();
  const TokenizerManager copy = manager;
  // Shows the built-in analyser at work before the replacement, so the change seen afterwards
  // comes from the registration.
  EXPECT_EQ(first_text(*copy.get("default"), "Word"), "word");
  manager.register_analyzer("default", LabelTokenizer("replacement", alive));
  EXPECT_EQ(first_text(*copy.get("default"), "Word"), "replacement#1");
  EXPECT_EQ(first_text(*manager.get("default"), "Word"), "replacement#1");
  // The other analysers are untouched.
  EXPECT_EQ(first_text(*copy.get("en_stem"), "Word"), "word");
}

TEST(TokenizerManagerTest, AnalyserCopiesStreamConcurrentlyOnTwoThreads) {
  const TokenizerManager manager = TokenizerManager::make_default();
  struct Job {
    std::string analyzer;
    std::string text;
  };
  const Job jobs[] = {
      {"en_stem", "Running runners caresses PONIES happily generalizations " + std::string(45, 'z') + " Größe"},
      {"en_stem", "Nationality of the dying skis; ΟΔΟΣ ÉCOLE 2024年 agreed"},
      {"default", "ΣΟΦΟΣ Москва İSTANBUL e-mail Hello, World!"},
      {"jieba_nohmm", "我来到北京清华大学，他来到了网易杭研大厦。Report 2024\r\n" + std::string(300, 'x')},
      {"jieba_nohmm", "中华人民共和国 hello world report2024 测试文件.pdf 小明硕士毕业于中国科学院计算所"},
  };
  // What each job must give, worked out here on the main thread.
  std::vector<std::vector<Token>> expected;
  // Worked out before any thread starts, so the reference results come from undisturbed
  // single-threaded runs.
  for (const Job& job : jobs) {
    auto analyzer = manager.get(job.analyzer);
    ASSERT_TRUE(analyzer.has_value());
    expected.push_back(collect_tokens(*analyzer, job.text));
    // An empty expectation would let a thread that produces nothing pass.
    ASSERT_FALSE(expected.back().empty());
  }

  std::vector<JoinHandle> threads;
  for (size_t t = 0; t < std::size(jobs); ++t) {
    // Each thread gets its own copy of the analyser; the first two, and the
    // last two, are copies of the very same analyser.
    TextAnalyzer analyzer = *manager.get(jobs[t].analyzer);
    // Everything is captured by value, so a worker shares no test data with the others. It is
    // mutable because collect_tokens needs a non-const analyser.
    auto spawned =
        spawn_thread("analyse-" + std::to_string(t), [analyzer, text = jobs[t].text, want = expected[t]]() mutable {
          // The same analyser object is reused in every round, so state left behind by one stream
          // would show up as different tokens in a later one.
          for (int round = 0; round < 500; ++round) {
            if (collect_tokens(analyzer, text) != want) panic("tokens differ in round " + std::to_string(round));
          }
        });
    ASSERT_TRUE(spawned.ok());
    threads.push_back(std::move(spawned).value());
  }
  for (JoinHandle& thread : threads) {
    EXPECT_TRUE(thread.join()) << (thread.panic() ? thread.panic()->message : "");
  }
}

}  // namespace
}  // namespace quillon
