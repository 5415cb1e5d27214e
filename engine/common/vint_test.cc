/*
 * Checks the VInt byte format, its length steps, and which damaged inputs the readers refuse. The
 * helpers wrap the pointer interface in byte vectors, so a case can be written as a value beside
 * its expected bytes. The last test uses read_u32 as the reference for try_read_u32, so the limits
 * tested for the former also hold the latter to account.
 */
#include "engine/common/vint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(uint64_t v) {
  Bytes out;
  VInt::serialize_into_vec(v, out);
  return out;
}

Bytes encode128(u128 v) {
  Bytes out;
  VInt::serialize_u128_into_vec(v, out);
  return out;
}

// Reads one u64 from `bytes`; also returns how many bytes it consumed.
Result<uint64_t, IoError> read64(const Bytes& bytes, size_t* consumed = nullptr) {
  // Because a failed read leaves p in place, *consumed becomes 0 on error.
  const uint8_t* p = bytes.data();
  auto r = VInt::read_u64(&p, bytes.data() + bytes.size());
  if (consumed) *consumed = static_cast<size_t>(p - bytes.data());
  return r;
}

// The text is compared as well as the kind, since both truncated and corrupted input have kind
// kInvalidData and only the message tells them apart.
void expect_invalid_data(const IoError& e, const std::string& message) {
  EXPECT_EQ(e.kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ(e.message(), message);
}

TEST(VIntTest, ExactBytes) {
  // The rows sit on the edges of the format: 300 is 2 * 128 + 44, so 44 (0x2C) comes first and 2 |
  // 0x80 (0x82) ends it. The last two rows need a tenth byte, which holds bit 63 alone.
  const struct {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {(uint64_t{1} << 63) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {uint64_t{1} << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {UINT64_MAX, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode(c.value), c.bytes);
    uint8_t buf[VInt::kMaxLen64];
    const size_t n = VInt::serialize_into(c.value, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    EXPECT_EQ(VInt::encoded_len(c.value), c.bytes.size());
    size_t consumed = 0;
    auto r = read64(c.bytes, &consumed);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.value);
    EXPECT_EQ(consumed, c.bytes.size());
  }
}

TEST(VIntTest, SizeBoundariesRoundTrip) {
  // Around each 2^(7k) the length steps from k to k + 1 bytes.
  for (size_t k = 1; k <= 9; ++k) {
    // k ends at 9 because 7 * 9 = 63 is the largest multiple of seven that is a valid shift for 64
    // bits.
    const uint64_t edge = uint64_t{1} << (7 * k);
    for (uint64_t v : {edge - 1, edge, edge + 1}) {
      SCOPED_TRACE(v);
      // For k = 1 the edge is 128: 127 takes one byte, 128 and 129 take two.
      const size_t len = v < edge ? k : k + 1;
      EXPECT_EQ(VInt::encoded_len(v), len);
      const Bytes bytes = encode(v);
      ASSERT_EQ(bytes.size(), len);
      // Only the last byte carries the stop bit.
      for (size_t i = 0; i + 1 < len; ++i) EXPECT_EQ(bytes[i] & 0x80, 0);
      EXPECT_EQ(bytes.back() & 0x80, 0x80);
      auto r = read64(bytes);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), v);
    }
  }
}

TEST(VIntTest, ReadsConsecutiveValuesAndStopsAtTheStopByte) {
  Bytes bytes;
  const uint64_t values[] = {0, 300, UINT64_MAX, 127, uint64_t{1} << 35};
  for (uint64_t v : values) VInt::serialize_into_vec(v, bytes);
  // This byte has no stop bit, so a reader that ran past the last value would take it in and p
  // would no longer end just before it.
  bytes.push_back(0x01);  // the start of a value that is never read
  const uint8_t* p = bytes.data();
  const uint8_t* end = bytes.data() + bytes.size();
  for (uint64_t v : values) {
    auto r = VInt::read_u64(&p, end);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), v);
  }
  EXPECT_EQ(p, end - 1);
}

TEST(VIntTest, TruncatedInputFailsWithoutMoving) {
  // No case has a stop bit and each is shorter than five bytes, so even the 32-bit reader meets
  // the end of the buffer before its own length limit.
  const Bytes cases[] = {{}, {0x05}, {0x7F, 0x7F, 0x7F}};
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    const uint8_t* p = bytes.data();
    const uint8_t* end = bytes.data() + bytes.size();
    auto r64 = VInt::read_u64(&p, end);
    ASSERT_FALSE(r64.ok());
    expect_invalid_data(r64.error(), "Reach end of buffer while reading VInt");
    EXPECT_EQ(p, bytes.data());
    // p is reused without a reset, which works only because the failed read before it did not move
    // it.
    auto r32 = VInt::read_u32(&p, end);
    ASSERT_FALSE(r32.ok());
    expect_invalid_data(r32.error(), "Reach end of buffer while reading VInt");
    auto r128 = VInt::read_u128(&p, end);
    ASSERT_FALSE(r128.ok());
    expect_invalid_data(r128.error(), "Reach end of buffer while reading VInt");
    EXPECT_EQ(p, bytes.data());
  }
}

TEST(VIntTest, U32ReaderLimits) {
  // Four full groups give 28 bits and the fifth adds 0x0F, the top four, for 32 set bits.
  const Bytes max_u32 = {0x7F, 0x7F, 0x7F, 0x7F, 0x8F};
  const uint8_t* p = max_u32.data();
  auto ok = VInt::read_u32(&p, max_u32.data() + max_u32.size());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), UINT32_MAX);
  EXPECT_EQ(p, max_u32.data() + 5);

  // The first row fails on length, inside read_generic. The other two decode as 64-bit values
  // (2^32 and 2^35 - 1) and are refused by the range check in read_u32. The message must be the
  // same on both paths.
  const Bytes bad[] = {
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x81},  // no stop bit within 5 bytes
      {0x00, 0x00, 0x00, 0x00, 0x90},        // 2^32: a fifth byte above 4 bits
      {0x7F, 0x7F, 0x7F, 0x7F, 0xFF},
  };
  for (const Bytes& bytes : bad) {
    SCOPED_TRACE(bytes.back());
    const uint8_t* q = bytes.data();
    auto r = VInt::read_u32(&q, bytes.data() + bytes.size());
    ASSERT_FALSE(r.ok());
    expect_invalid_data(r.error(), "Corrupted data. Invalid VInt 32");
    EXPECT_EQ(q, bytes.data());
  }
}

TEST(VIntTest, U64OverflowIsRejected) {
  // A tenth byte may carry only bit 63; anything more used to wrap silently.
  const Bytes nine_zero_groups(9, 0x00);
  // 0x82 is group 2 at shift 63, which would be bit 64. 0x83 also sets the valid bit 63, so it
  // shows that one good bit does not excuse an extra one.
  for (uint8_t last : {0x82, 0x83, 0xC0, 0xFF}) {
    SCOPED_TRACE(last);
    Bytes bytes = nine_zero_groups;
    bytes.push_back(last);
    auto r = read64(bytes);
    ASSERT_FALSE(r.ok());
    expect_invalid_data(r.error(), "Corrupted data. Invalid VInt 64");
  }
  // Ten bytes without a stop bit use up the length limit, so the eleventh is refused unread even
  // though it would end the value.
  Bytes eleven(10, 0x00);
  eleven.push_back(0x80);
  auto r = read64(eleven);
  ASSERT_FALSE(r.ok());
  expect_invalid_data(r.error(), "Corrupted data. Invalid VInt 64");
}

TEST(VIntTest, U128RoundTripAndOverflow) {
  const u128 max = ~u128{0};
  // 2^64 is the first value the 64-bit form cannot hold, and 2^126 the first to need a nineteenth
  // byte, as eighteen groups cover bits 0 to 125.
  const u128 values[] = {0, 300, u128{UINT64_MAX}, u128{1} << 64, u128{1} << 126, max};
  for (u128 v : values) {
    const Bytes bytes = encode128(v);
    const uint8_t* p = bytes.data();
    auto r = VInt::read_u128(&p, bytes.data() + bytes.size());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value() == v);
    EXPECT_EQ(p, bytes.data() + bytes.size());
  }
  // Below 2^64 the 128-bit form is the 64-bit form.
  EXPECT_EQ(encode128(300), encode(300));
  EXPECT_EQ(encode128(UINT64_MAX), encode(UINT64_MAX));

  // Eighteen full groups hold 126 bits; bits 126 and 127 remain, giving 3 | 0x80 = 0x83.
  Bytes max_bytes(18, 0x7F);
  max_bytes.push_back(0x83);
  EXPECT_EQ(encode128(max), max_bytes);

  Bytes over = max_bytes;
  over.back() = 0x84;  // bit 128
  const uint8_t* p = over.data();
  auto r = VInt::read_u128(&p, over.data() + over.size());
  ASSERT_FALSE(r.ok());
  expect_invalid_data(r.error(), "Corrupted data. Invalid VInt 128");

  Bytes too_long(19, 0x00);
  too_long.push_back(0x80);
  p = too_long.data();
  r = VInt::read_u128(&p, too_long.data() + too_long.size());
  ASSERT_FALSE(r.ok());
  expect_invalid_data(r.error(), "Corrupted data. Invalid VInt 128");
}

// The loop reader must accept and refuse exactly what read_u32 does, and
// consume the same bytes: every string of up to five bytes (a sixth is never
// read) over the values that matter at each position (stop bit or not,
// group 0, the 4-bit limit of the fifth byte, all bits).
TEST(VIntTest, TryReadU32AgreesWithReadU32) {
  const uint8_t kBytes[] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0xFF};
  // Starting from the empty string puts the empty input among the cases and gives the first round
  // a prefix to extend.
  std::vector<Bytes> inputs = {{}};
  for (size_t len = 1; len <= 5; ++len) {
    std::vector<Bytes> longer;
    for (const Bytes& prefix : inputs) {
      // inputs keeps the shorter strings too. Extending only those of the previous length builds
      // each string once: 1 + 10 + 100 + 1000 + 10000 + 100000 in total.
      if (prefix.size() != len - 1) continue;
      for (uint8_t b : kBytes) {
        Bytes next = prefix;
        next.push_back(b);
        longer.push_back(std::move(next));
      }
    }
    // Added only after the loop over inputs, because growing the vector inside it would invalidate
    // the iterators and prefix.
    inputs.insert(inputs.end(), longer.begin(), longer.end());
  }
  for (const Bytes& bytes : inputs) {
    const uint8_t* end = bytes.data() + bytes.size();
    const uint8_t* p = bytes.data();
    const uint8_t* q = bytes.data();
    auto expected = VInt::read_u32(&p, end);
    uint32_t value = 12345;
    const bool ok = VInt::try_read_u32(&q, end, &value);
    ASSERT_EQ(ok, expected.ok()) << ::testing::PrintToString(bytes);
    // Holds for refusals too: both cursors must then still be at the start.
    EXPECT_EQ(q, p);
    // try_read_u32 writes its output only on success, so there is no value to compare after a
    // refusal.
    if (ok) {
      EXPECT_EQ(value, expected.value());
    }
  }
}

}  // namespace
}  // namespace quillon
