/*
 * Checks that a tokenizer manager hands out independent analysers while copies of the manager
 * share one map. A test tokenizer does the measuring: its token carries a label, telling which
 * registration answered, and a stream number, telling whether the object is fresh. A shared
 * counter of living instances shows when a replaced or looked-up analyser is gone. The tests go
 * from plain lookup through sharing and copying to four threads that register and look up at once.
 */
#include "engine/src/tokenizer/tokenizer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/thread.h"

namespace quillon {
namespace {

// Yields one token naming its label and how many streams this very object
// has started, and counts its living instances.
class LabelTokenizer final : public BoxableTokenizer {
 public:
  LabelTokenizer(std::string label, std::shared_ptr<std::atomic<int>> alive)
      : label_(std::move(label)), alive_(std::move(alive)) {
    ++*alive_;
  }
  // Declaring this constructor and the destructor leaves the class without an implicit move, so a
  // moved LabelTokenizer is copied and counted too. started_ goes along with the copy, while
  // token_ does not.
  LabelTokenizer(const LabelTokenizer& other)
      : BoxableTokenizer(other), label_(other.label_), alive_(other.alive_), started_(other.started_) {
    ++*alive_;
  }
  ~LabelTokenizer() override { --*alive_; }

  // Counts the stream before naming the token, so the first one from a fresh object says "#1". The
  // input text is ignored.
  std::unique_ptr<TokenStream> box_token_stream(std::string_view) override {
    ++started_;
    token_.reset();
    token_.text = label_ + "#" + std::to_string(started_);
    return std::make_unique<Stream>(token_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override { return std::make_unique<LabelTokenizer>(*this); }

 private:
  // Lends out the tokenizer's own token_ by reference: the tokenizer must outlive the stream, and
  // starting another stream on the same object rewrites the token under the first.
  class Stream final : public TokenStream {
   public:
    explicit Stream(Token& token) : token_(token) {}
    bool advance() override {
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

// Takes the temporary that *manager.get(...) gives. The named parameter is an lvalue, so the inner
// call picks the overload above instead of recursing.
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
  // The last name is four bytes with a NUL at the end, which a comparison that stopped at the NUL
  // would take for "raw".
  for (std::string_view missing : kMissing) {
    EXPECT_FALSE(manager.get(missing).has_value()) << missing;
  }
}

TEST(TokenizerManagerTest, CopiesShareOneMap) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  const TokenizerManager original = TokenizerManager::make_default();
  TokenizerManager copy = original;
  TokenizerManager assigned = TokenizerManager::make_default();
  assigned = copy;
  const TokenizerManager separate = TokenizerManager::make_default();

  copy.register_analyzer("label", LabelTokenizer("first", alive));
  EXPECT_EQ(first_text(*original.get("label")), "first#1");
  EXPECT_EQ(first_text(*assigned.get("label")), "first#1");
  EXPECT_FALSE(separate.get("label").has_value()) << "another default manager has a map of its own";

  // Registering again under a name replaces, through every copy, and
  // destroys the analyser it replaces.
  EXPECT_EQ(*alive, 1);
  assigned.register_analyzer("label", LabelTokenizer("second", alive));
  // Still 1: the copies made by the lookups above were temporaries that died with their
  // statements, and "first" died when it was replaced.
  EXPECT_EQ(*alive, 1);
  EXPECT_EQ(first_text(*original.get("label")), "second#1");
  EXPECT_EQ(first_text(*copy.get("label")), "second#1");

  // Replacing a registration the default construction made.
  copy.register_analyzer("raw", LabelTokenizer("not raw", alive));
  EXPECT_EQ(first_text(*original.get("raw")), "not raw#1");
  EXPECT_EQ(first_text(*separate.get("raw"), "still raw"), "still raw");
}

TEST(TokenizerManagerTest, EveryLookupHandsOutTheCallersOwnCopy) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  TokenizerManager manager = TokenizerManager::make_default();
  manager.register_analyzer("label", LabelTokenizer("l", alive));

  auto a = manager.get("label");
  auto b = manager.get("label");
  ASSERT_TRUE(a && b);
  // The registered analyser plus a and b.
  EXPECT_EQ(*alive, 3);
  // Each copy counts its own streams; the registered one never starts any.
  EXPECT_EQ(first_text(*a), "l#1");
  auto stream_a = a->token_stream("x");
  auto stream_b = b->token_stream("y");
  ASSERT_TRUE(stream_a->advance());
  ASSERT_TRUE(stream_b->advance());
  EXPECT_EQ(stream_a->token().text, "l#2");
  EXPECT_EQ(stream_b->token().text, "l#1");
  // A fresh lookup says 1 again, though a has started two streams: the count lives in the copy,
  // not in the map.
  EXPECT_EQ(first_text(*manager.get("label")), "l#1");
  // Streams go first, since each refers to a token inside its analyser.
  stream_a.reset();
  stream_b.reset();
  a.reset();
  b.reset();
  EXPECT_EQ(*alive, 1) << "only the registered analyser is left";
}

TEST(TokenizerManagerTest, LookupsAndRegistrationsFromManyThreads) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  const TokenizerManager manager = TokenizerManager::make_default();
  std::vector<JoinHandle> threads;
  for (int t = 0; t < 4; ++t) {
    TokenizerManager mine = manager;  // each thread holds its own copy of the manager
    auto spawned = spawn_thread("lookup-" + std::to_string(t), [mine, t, alive]() mutable {
      const std::string own = "own-" + std::to_string(t);
      // Each round replaces the thread's own entry while the other threads use the same map; "#1"
      // every time shows that the lookup got an unused copy.
      for (int i = 0; i < 300; ++i) {
        mine.register_analyzer(own, LabelTokenizer(own, alive));
        auto raw = mine.get("raw");
        if (!raw) panic("raw vanished");
        const std::string text = "text " + std::to_string(t) + " " + std::to_string(i);
        if (first_text(*raw, text) != text) panic("raw analysed another text");
        auto label = mine.get(own);
        if (!label || first_text(*label) != own + "#1") panic("lost registration " + own);
      }
    });
    ASSERT_TRUE(spawned.ok());
    threads.push_back(std::move(spawned).value());
  }
  for (JoinHandle& thread : threads) {
    EXPECT_TRUE(thread.join()) << (thread.panic() ? thread.panic()->message : "");
  }
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(first_text(*manager.get("own-" + std::to_string(t))), "own-" + std::to_string(t) + "#1");
  }
  // 1200 registrations under four names leave one instance per name; the raw analyser is not a
  // LabelTokenizer and does not count.
  EXPECT_EQ(*alive, 4);
}

}  // namespace
}  // namespace quillon
