/*
 * Tests cuts and reads over short in-memory buffers whose expected bytes are easy to see. Broken
 * ranges run through panic_message and are compared by their text, while a read past the end is
 * checked as a returned error. Another test watches a buffer's owner through a weak pointer to see
 * when it is released.
 */
#include "engine/ownedbytes/owned_bytes.h"

#include <gtest/gtest.h>

#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

FileSlice slice_of(std::string_view s) { return FileSlice::from_bytes(OwnedBytes::from_string(s)); }

std::string read_all(const FileSlice& s) { return std::string(s.read_bytes().value().as_string_view()); }

TEST(FileSliceTest, SplitsAndSubSlices) {
  const FileSlice s = slice_of("abcdefgh");
  // Cuts at 0 and at the length are both valid; one part is empty and the other is the whole.
  auto [a, b] = s.split(0);
  EXPECT_EQ(a.len(), 0u);
  EXPECT_EQ(read_all(b), "abcdefgh");
  auto [c, d] = s.split(8);
  EXPECT_EQ(read_all(c), "abcdefgh");
  EXPECT_TRUE(d.is_empty());
  // A slice of a slice reads as the single equivalent cut.
  EXPECT_EQ(read_all(s.slice(2, 7).slice(1, 4)), read_all(s.slice(3, 6)));
  // The literal keeps the comparison above from passing with both sides wrong.
  EXPECT_EQ(read_all(s.slice(3, 6)), "def");
  // The handle is shown with all its 8 bytes; only the range reflects the cut.
  EXPECT_EQ(s.slice(2, 7).debug_string(), "FileSlice(OwnedBytes([97, 98, 99, 100, 101, 102, 103, 104], len=8), 2..7)");
}

TEST(FileSliceTest, RangeViolationsPanicWithFixedMessages) {
  const FileSlice s = slice_of("abcd");
  // Each call is wrapped in a lambda so that it panics inside panic_message, not while the table
  // is built. Where a range breaks several rules, as slice(5, 6) does on 4 bytes, the message
  // shows which check runs first.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { (void)s.split(5); }, "assertion failed: end <= orig_range.end"},
      {[&] { (void)s.slice(5, 6); }, "assertion failed: start <= orig_range.end"},
      {[&] { (void)s.slice(3, 2); }, "assertion failed: end >= start"},
      {[&] { (void)s.slice(1, SIZE_MAX); }, "assertion failed: end <= orig_range.end"},
      {[&] { (void)s.read_bytes_slice(0, 5); }, "end of requested range exceeds the fileslice length (5 > 4)"},
      {[&] { (void)s.slice(1, 3).read_bytes_async(0, 3); }, "`to` exceeds the fileslice length"},
      {[&] { (void)OwnedBytes::from_string("ab").split(3); }, "mid > len"},
      {[&] {
         OwnedBytes b = OwnedBytes::from_string("ab");
         b.advance(3);
       },
       "mid > len"},
  };
  for (const auto& [f, message] : cases) EXPECT_EQ(panic_message(f), message);
  // A range that ends exactly at the length is still allowed.
  EXPECT_EQ(std::string(s.read_bytes_slice(0, 4).value().as_string_view()), "abcd");
}

TEST(FileSliceTest, EmptySlice) {
  const FileSlice e = FileSlice::empty();
  EXPECT_EQ(e.len(), 0u);
  EXPECT_TRUE(e.is_empty());
  EXPECT_EQ(e.read_bytes().value().len(), 0u);
}

TEST(OwnedBytesTest, ViewsShareTheOwner) {
  std::weak_ptr<const void> watch;
  OwnedBytes tail;
  {
    auto owner = std::make_shared<const std::string>("hello world");
    watch = owner;
    OwnedBytes all(reinterpret_cast<const uint8_t*>(owner->data()), owner->size(), owner);
    tail = all.split(6).second;
  }
  // owner and all are gone by now, so only tail, cut from all, keeps the string alive.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(tail.as_string_view(), "world");
  // Assigning an empty view drops the last reference.
  tail = OwnedBytes();
  EXPECT_TRUE(watch.expired());
}

TEST(OwnedBytesTest, RecordForm) {
  EXPECT_EQ(OwnedBytes::from_vec({1, 2, 3}).debug_string(), "OwnedBytes([1, 2, 3], len=3)");
  // With twenty bytes the list stops after ten, while len still gives the full count.
  std::vector<uint8_t> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(OwnedBytes::from_vec(twenty).debug_string(),
            "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=20)");
}

TEST(OwnedBytesTest, CursorReads) {
  // The first eight bytes read as 1 in little-endian order and the next as 7. The 9 left over is
  // too short for a u64, and the failed read drops it, so the length ends at 0.
  OwnedBytes b = OwnedBytes::from_vec({1, 0, 0, 0, 0, 0, 0, 0, 7, 9});
  EXPECT_EQ(b.read_u64_le().value(), 1u);
  EXPECT_EQ(b.read_u8().value(), 7u);
  auto short_read = b.read_u64_le();
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(short_read.error().to_string(), "failed to fill whole buffer");
  EXPECT_EQ(b.len(), 0u);
}

}  // namespace
}  // namespace quillon
