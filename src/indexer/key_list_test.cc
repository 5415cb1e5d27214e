/*
 * Fills KeyList the two ways it allows and compares the result with orders spelled out by hand.
 * One test appends in mixed order and sorts once with finish(); the other feeds the same pairs to
 * insert_or_assign and to append, and expects equal lists. Both read lists back through
 * contents(), so the iterator is exercised too.
 */
#include "src/indexer/key_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nimbat::indexer {
namespace {

// Copies each key, because the iterator yields views into the list's own buffer.
std::vector<std::pair<std::string, int>> contents(const KeyList<int>& list) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [key, value] : list) out.emplace_back(std::string(key), value);
  return out;
}

// Built in any order, as a manifest is read: sorted by bytes (a prefix
// first, bytes above 0x7F after ASCII, NUL-led keys first), and of equal
// keys the one appended last stays.
TEST(KeyListTest, AppendedKeysAreSortedOnceAndTheLastDuplicateWins) {
  KeyList<int> list;
  list.append("/d/b", 1);
  list.append("/d/\xc3\xa9", 2);
  list.append("/d/a", 3);
  // The length is given because a plain literal would stop at the leading NUL and yield an empty
  // key.
  list.append(std::string("\0/d/x", 5), 4);
  list.append("/d/b", 5);
  list.append("/d/a/", 6);
  list.append("/d/", 7);
  list.finish();
  EXPECT_EQ(contents(list), (std::vector<std::pair<std::string, int>>{{std::string("\0/d/x", 5), 4},
                                                                       {"/d/", 7},
                                                                       {"/d/a", 3},
                                                                       {"/d/a/", 6},
                                                                       {"/d/b", 5},
                                                                       {"/d/\xc3\xa9", 2}}));
  EXPECT_EQ(list.find("/d/a/"), std::optional<size_t>(3));
  EXPECT_EQ(list.at("/d/b"), 5);
  // The last one is a prefix of a stored key: the binary search lands on that key, and only the
  // equality check after it says no.
  for (const std::string_view missing : {"", "/d", "/d/c", "/d/a//", "/d/\xc3"}) {
    EXPECT_FALSE(list.contains(missing)) << missing;
  }
}

TEST(KeyListTest, InsertedKeysKeepTheOrderAndReplaceTheirValue) {
  KeyList<int> inserted;
  KeyList<int> appended;
  const std::vector<std::pair<std::string, int>> keys = {{"m", 1}, {"b", 2}, {"z", 3}, {"b", 4}, {"a", 5}};
  for (const auto& [key, value] : keys) {
    inserted.insert_or_assign(key, value);
    appended.append(key, value);
  }
  appended.finish();
  EXPECT_EQ(contents(inserted), (std::vector<std::pair<std::string, int>>{{"a", 5}, {"b", 4}, {"m", 1}, {"z", 3}}));
  EXPECT_TRUE(inserted == appended);
  inserted.value(*inserted.find("m")) = 9;
  EXPECT_FALSE(inserted == appended);
}

}  // namespace
}  // namespace nimbat::indexer
