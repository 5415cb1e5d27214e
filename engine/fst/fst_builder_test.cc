/*
 * Builds small FSTs in memory, opens the finished bytes again and checks both the lookups and the
 * layout of the nodes. The registry and its hash are also driven directly, without a builder, and
 * two tests swap the memory output for a writer that has a byte limit. A builder is used in a
 * fixed order: create writes the header, insert takes keys in increasing order, and finish
 * consumes the builder.
 */
#include "engine/fst/fst_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/fst/fst_stream.h"

namespace quillon {
namespace {

// Consumes the builder, since finish() can only be called on an rvalue. The checks are EXPECT
// because ASSERT returns without a value and so needs a void function; a failure here is recorded
// and the code still goes on to value().
Fst finish_and_open(FstMemoryBuilder&& b) {
  auto out = std::move(b).finish();
  EXPECT_TRUE(out.ok());
  auto fst = Fst::open(OwnedBytes::from_vec(std::move(out).value()));
  EXPECT_TRUE(fst.ok());
  return std::move(fst).value();
}

TEST(FstBuilder, RefusedKeysLeaveTheBuilderUnchanged) {
  auto b = FstMemoryBuilder::create({});
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->insert("a", 1).ok());
  auto dup = b->insert("a", 2);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), FstError::Kind::kDuplicateKey);
  EXPECT_EQ(dup.error().to_string(), "Error inserting duplicate key: a.");
  ASSERT_TRUE(b->insert("b", 2).ok());
  // "a" was accepted earlier, but only the last key is compared: after "b" it is out of order, not
  // a duplicate.
  auto order = b->insert("a", 3);
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().kind(), FstError::Kind::kKeyOutOfOrder);
  EXPECT_EQ(order.error().to_string(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
  // The empty key sorts before all others, so it is valid only as the first key.
  auto empty = b->insert("", 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), FstError::Kind::kKeyOutOfOrder);
  ASSERT_TRUE(b->insert("c", 3).ok());
  // Six inserts were tried and three accepted; refused keys are not counted.
  EXPECT_EQ(b->len(), 3u);
  const Fst fst = finish_and_open(std::move(b.value()));
  FstMap map(fst);
  // Still 1: the refused duplicate with value 2 did not overwrite it.
  EXPECT_EQ(map.get("a").value(), 1u);
  EXPECT_EQ(map.get("b").value(), 2u);
  EXPECT_EQ(map.get("c").value(), 3u);
  EXPECT_EQ(fst.len(), 3u);
}

TEST(FstBuilder, KeysThatAreNotUtf8AreShownAsByteLists) {
  auto b = FstMemoryBuilder::create({});
  ASSERT_TRUE(b.ok());
  // The explicit length builds the string from exactly two bytes. 0xff never occurs in UTF-8, so
  // the message falls back to the list form.
  const std::string key("\x01\xff", 2);
  ASSERT_TRUE(b->insert(key, 0).ok());
  auto dup = b->insert(key, 0);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "Error inserting duplicate key: [1, 255].");
}

TEST(FstBuilder, OutputsMoveTowardsTheRoot) {
  {
    auto b = FstMemoryBuilder::create({});
    ASSERT_TRUE(b->insert("ab", 5).ok());
    // The shared edge 'a' keeps the smaller value, min(5, 3) = 3, and the rest moves down: 'b'
    // gets 5 - 3 = 2 and 'c' gets 3 - 3 = 0. Summing along a path gives back 3 + 2 = 5 and 3 + 0 =
    // 3.
    ASSERT_TRUE(b->insert("ac", 3).ok());
    const Fst fst = finish_and_open(std::move(b.value()));
    auto root = fst.root();
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(root->transition_count(), 1u);
    const FstTransition a = root->transition(0);
    EXPECT_EQ(a.input, 'a');
    EXPECT_EQ(a.output, 3u);
    auto below = fst.node(a.target);
    ASSERT_TRUE(below.ok());
    ASSERT_EQ(below->transition_count(), 2u);
    EXPECT_EQ(below->transition(0).input, 'b');
    EXPECT_EQ(below->transition(0).output, 2u);
    EXPECT_EQ(below->transition(1).input, 'c');
    EXPECT_EQ(below->transition(1).output, 0u);
    FstMap map(fst);
    EXPECT_EQ(map.get("ab").value(), 5u);
    EXPECT_EQ(map.get("ac").value(), 3u);
    // "a" is only a prefix of keys. The lookup itself succeeds, so the outer value() is valid and
    // the optional inside it is empty.
    EXPECT_FALSE(map.get("a").value().has_value());
  }
  {
    auto b = FstMemoryBuilder::create({});
    ASSERT_TRUE(b->insert("a", 7).ok());
    // The edge 'a' can carry only min(7, 2) = 2, so the node behind it keeps 5 as its final
    // output: "a" reads 2 + 5 = 7, while "ab" passes through that node and reads 2.
    ASSERT_TRUE(b->insert("ab", 2).ok());
    const Fst fst = finish_and_open(std::move(b.value()));
    auto root = fst.root();
    ASSERT_TRUE(root.ok());
    const FstTransition a = root->transition(0);
    EXPECT_EQ(a.output, 2u);
    auto below = fst.node(a.target);
    ASSERT_TRUE(below.ok());
    EXPECT_TRUE(below->is_final());
    EXPECT_EQ(below->final_output(), 5u);
    FstMap map(fst);
    EXPECT_EQ(map.get("a").value(), 7u);
    EXPECT_EQ(map.get("ab").value(), 2u);
  }
}

TEST(FstBuilder, EqualSuffixesShareNodes) {
  auto b = FstMemoryBuilder::create({});
  ASSERT_TRUE(b->insert("axyz", 0).ok());
  ASSERT_TRUE(b->insert("bxyz", 0).ok());
  const Fst fst = finish_and_open(std::move(b.value()));
  auto root = fst.root();
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->transition_count(), 2u);
  // Both edges lead to the same suffix "xyz" with outputs of 0, so the nodes are equal from the
  // last one upwards and a single chain is written.
  EXPECT_EQ(root->transition(0).target, root->transition(1).target);
}

// A node without transitions; two of them differ only in their final output, which makes it easy
// to search for hash collisions.
FstUnfinishedNode final_node(uint64_t output) {
  FstUnfinishedNode n;
  n.is_final = true;
  n.final_output = output;
  return n;
}

TEST(FstRegistry, KeepsTheTwoMostRecentNodesOfABucket) {
  // Three different nodes that fall into one bucket.
  std::vector<uint64_t> same;
  const uint64_t bucket = FstRegistry::hash(final_node(1)) % FstRegistry::kBuckets;
  // The search starts at the value that defined the bucket, so same[0] is 1 and the loop only has
  // to find two more.
  for (uint64_t v = 1; same.size() < 3; ++v) {
    if (FstRegistry::hash(final_node(v)) % FstRegistry::kBuckets == bucket) same.push_back(v);
  }
  FstRegistry reg;
  const auto a = final_node(same[0]), b = final_node(same[1]), c = final_node(same[2]);
  auto e = reg.entry(a);
  ASSERT_FALSE(e.found);
  // A miss hands out a cell that has no address for the new node yet; it must be set before a
  // later lookup can return it.
  reg.set_address(e.cell, 100);
  e = reg.entry(b);
  ASSERT_FALSE(e.found);
  reg.set_address(e.cell, 200);
  e = reg.entry(a);  // moves a to the front
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.address, 100u);
  e = reg.entry(c);  // evicts b, the older one
  ASSERT_FALSE(e.found);
  reg.set_address(e.cell, 300);
  e = reg.entry(a);
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.address, 100u);
  e = reg.entry(b);  // written again
  EXPECT_FALSE(e.found);
}

TEST(FstBuilder, HashIsFnvOverWholeWords) {
  FstUnfinishedNode n;
  n.is_final = false;
  n.transitions.push_back({'a', 3, 40});
  uint64_t h = 0xcbf29ce484222325ull;
  // One round per 64-bit word, not per byte: two zeros for the non-final flag and the final
  // output, then 97 for 'a' and the transition's other two fields. The unsigned product wraps
  // modulo 2^64.
  for (uint64_t w : {0ull, 0ull, 97ull, 3ull, 40ull}) h = (h ^ w) * 0x100000001b3ull;
  EXPECT_EQ(FstRegistry::hash(n), h);
}

TEST(FstBuilder, AddressesCountFromTheBuildersFirstByte) {
  auto fresh = FstMemoryBuilder::create({});
  std::vector<uint8_t> prefilled(13, 0xAB);
  auto shifted = FstMemoryBuilder::create(prefilled);
  for (auto* b : {&fresh.value(), &shifted.value()}) {
    for (const char* k : {"cat", "cats", "dog", "dogs", "zebra"}) ASSERT_TRUE(b->insert(k, std::strlen(k)).ok());
  }
  auto x = std::move(fresh.value()).finish();
  auto y = std::move(shifted.value()).finish();
  ASSERT_TRUE(x.ok() && y.ok());
  // Past the 13 old bytes both outputs must match byte for byte; addresses that counted the prefix
  // would differ.
  EXPECT_EQ(std::vector<uint8_t>(y->begin() + 13, y->end()), x.value());
}

// A writer that fails once it holds `limit` bytes.
struct FailingWriter {
  // Shared, so that copies of the writer, such as the one a builder holds, fill the same buffer.
  std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
  size_t limit = 0;
  Result<void, IoError> write_all(std::span<const uint8_t> b) {
    // A write that would pass the limit is refused whole and stores nothing; one that ends exactly
    // on it succeeds.
    if (bytes->size() + b.size() > limit) return IoError(IoErrorKind::kOther, "disk full");
    bytes->insert(bytes->end(), b.begin(), b.end());
    return {};
  }
};

TEST(FstBuilder, OutputErrorsAreReturned) {
  FailingWriter header_fails{.limit = 4};
  auto b0 = FstBuilder<FailingWriter>::create(header_fails);
  ASSERT_FALSE(b0.ok());
  EXPECT_EQ(b0.error().kind(), FstError::Kind::kIo);
  EXPECT_EQ(b0.error().to_string(), "disk full");

  // Enough for the header but not for the nodes and footer. Output is held back in chunks, so the
  // error may first appear in finish(); the test accepts either place.
  FailingWriter later{.limit = 20};
  auto b = FstBuilder<FailingWriter>::create(later);
  ASSERT_TRUE(b.ok());
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    // Adding 1000 keeps the numbers at four digits, "k1000" to "k1099", so byte order follows
    // numeric order.
    auto r = b->insert("k" + std::to_string(1000 + i), i);
    failed = !r.ok();
  }
  if (!failed) {
    auto f = std::move(b.value()).finish();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().tagged_string(), "Io(disk full)");
  }
}

TEST(FstBuilder, WritesThroughAPointerToAWriter) {
  FailingWriter w{.limit = 1 << 20};
  auto b = FstBuilder<FailingWriter*>::create(&w);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->insert("x", 1).ok());
  auto done = std::move(b.value()).finish();
  ASSERT_TRUE(done.ok());
  // For a pointer output, finish() gives back the same pointer; the bytes are in w, which must
  // outlive the builder.
  EXPECT_EQ(done.value(), &w);
  auto fst = Fst::open(OwnedBytes::from_vec(*w.bytes));
  ASSERT_TRUE(fst.ok());
  EXPECT_EQ(FstMap(fst.value()).get("x").value(), 1u);
}

}  // namespace
}  // namespace quillon
