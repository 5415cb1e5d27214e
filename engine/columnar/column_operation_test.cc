/*
 * Pins down the byte form of each kind of column operation and checks that logs survive a round
 * trip. The first test compares single encoded records with literal bytes; the next two append
 * records to one log, as a column under construction would, and decode it in one call. The last
 * one feeds the decoders logs that break the format and expects a panic for each.
 */
#include "engine/columnar/column_operation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

std::vector<uint8_t> to_vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ColumnOperationTest, EncodesExactBytes) {
  std::array<uint8_t, 16> ip{};
  // Sixteen different bytes, so a reversed or shifted address would show. The expected metadata
  // byte 0x50 is the value bit 0x40 plus the length 16.
  for (size_t i = 0; i < ip.size(); ++i) ip[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> ip_expected{0x50};
  ip_expected.insert(ip_expected.end(), ip.begin(), ip.end());
  struct Case {
    std::string name;
    EncodedColumnOperation op;
    std::vector<uint8_t> bytes;
  };
  // The low six bits of the first byte are the payload length. For u64 300 that is 0x40 + 3: type
  // code 1, then 0x2C, 0x01. A numerical zero still carries its type code, while term 0 has no
  // payload at all. The smallest i64 zigzags to all ones and so needs all eight value bytes.
  const std::vector<Case> cases = {
      {"row 0", encode_new_row(0), {0x00}},
      {"row 255", encode_new_row(255), {0x01, 0xFF}},
      {"row 256", encode_new_row(256), {0x02, 0x00, 0x01}},
      {"row 16777216", encode_new_row(16777216), {0x04, 0x00, 0x00, 0x00, 0x01}},
      {"i64 0", encode_numerical_value(NumericalValue::i64(0)), {0x41, 0x00}},
      {"i64 -1", encode_numerical_value(NumericalValue::i64(-1)), {0x42, 0x00, 0x01}},
      {"i64 1", encode_numerical_value(NumericalValue::i64(1)), {0x42, 0x00, 0x02}},
      {"i64 min",
       encode_numerical_value(NumericalValue::i64(std::numeric_limits<int64_t>::min())),
       {0x49, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"u64 300", encode_numerical_value(NumericalValue::u64(300)), {0x43, 0x01, 0x2C, 0x01}},
      {"u64 0", encode_numerical_value(NumericalValue::u64(0)), {0x41, 0x01}},
      {"f64 1.0",
       encode_numerical_value(NumericalValue::f64(1.0)),
       {0x49, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"f64 0.0", encode_numerical_value(NumericalValue::f64(0.0)), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"false", encode_bool_value(false), {0x41, 0x00}},
      {"true", encode_bool_value(true), {0x41, 0x01}},
      {"term 0", encode_term_id_value(0), {0x40}},
      {"term 65536", encode_term_id_value(65536), {0x43, 0x00, 0x00, 0x01}},
      {"ip", encode_ip_addr_value(std::span<const uint8_t, 16>(ip)), ip_expected},
  };
  for (const auto& c : cases) EXPECT_EQ(to_vec(c.op.bytes()), c.bytes) << c.name;
}

TEST(ColumnOperationTest, NumericalLogRoundTripsEveryTypeAndExtreme) {
  const std::vector<NumericalValue> values = {
      NumericalValue::i64(0),
      NumericalValue::i64(-1),
      NumericalValue::i64(std::numeric_limits<int64_t>::min()),
      NumericalValue::i64(std::numeric_limits<int64_t>::max()),
      NumericalValue::u64(0),
      NumericalValue::u64(std::numeric_limits<uint64_t>::max()),
      NumericalValue::f64(-0.0),
      NumericalValue::f64(-1.5e300),
      NumericalValue::f64(std::numeric_limits<double>::infinity()),
  };
  const std::vector<uint32_t> rows = {0, 1, 255, 65536, std::numeric_limits<uint32_t>::max()};
  std::vector<uint8_t> log;
  for (size_t i = 0; i < values.size(); ++i) {
    // The record needs a name: bytes() is a view into the object, and begin() and end() must come
    // from the same one. Two temporaries would give iterators into different arrays.
    const EncodedColumnOperation r = encode_new_row(rows[i % rows.size()]);
    log.insert(log.end(), r.bytes().begin(), r.bytes().end());
    const EncodedColumnOperation v = encode_numerical_value(values[i]);
    log.insert(log.end(), v.bytes().begin(), v.bytes().end());
  }
  std::vector<NumericalColumnOperation> ops;
  decode_numerical_operations(log, ops);
  ASSERT_EQ(ops.size(), 2 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(ops[2 * i].kind, NumericalColumnOperation::Kind::kNewRow);
    EXPECT_EQ(ops[2 * i].row, rows[i % rows.size()]);
    EXPECT_EQ(ops[2 * i + 1].kind, NumericalColumnOperation::Kind::kValue);
    EXPECT_EQ(ops[2 * i + 1].value.to_string(), values[i].to_string()) << i;
    // The type is compared as well as the text, so that a zero read back as u64 instead of i64
    // would not go unnoticed.
    EXPECT_EQ(ops[2 * i + 1].value.type(), values[i].type());
  }
  // -0.0 keeps its sign bit through the log.
  EXPECT_TRUE(std::signbit(std::get<double>(ops[13].value.value)));
}

TEST(ColumnOperationTest, TermIdLogRoundTrips) {
  std::vector<uint8_t> log;
  // Row 0 and term 0 have equal, empty payloads and differ only in the kind bit, 0x00 against
  // 0x40. The last term id fills the four bytes that a u32 payload may have.
  for (const auto& op : {encode_new_row(0), encode_term_id_value(0), encode_term_id_value(70000),
                         encode_new_row(3), encode_term_id_value(0xFFFFFFFF)}) {
    log.insert(log.end(), op.bytes().begin(), op.bytes().end());
  }
  std::vector<TermIdOperation> ops;
  decode_term_id_operations(log, ops);
  ASSERT_EQ(ops.size(), 5u);
  const std::vector<std::pair<TermIdOperation::Kind, uint32_t>> expected = {
      {TermIdOperation::Kind::kNewRow, 0}, {TermIdOperation::Kind::kValue, 0},
      {TermIdOperation::Kind::kValue, 70000}, {TermIdOperation::Kind::kNewRow, 3},
      {TermIdOperation::Kind::kValue, 0xFFFFFFFF}};
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].kind, expected[i].first) << i;
    EXPECT_EQ(ops[i].id, expected[i].second) << i;
  }
}

TEST(ColumnOperationTest, MalformedLogsPanicWithoutReadingPastTheEnd) {
  std::vector<NumericalColumnOperation> num_ops;
  std::vector<TermIdOperation> term_ops;
  const std::vector<uint8_t> high_bit = {0x80};
  EXPECT_EQ(panic_message([&] { decode_numerical_operations(high_bit, num_ops); }), "Invalid op metadata byte");
  EXPECT_EQ(panic_message([&] { decode_term_id_operations(high_bit, term_ops); }), "Invalid op metadata byte");
  // Each entry breaks one rule. The first announces three payload bytes but only two follow; the
  // fourth has a length of ten, one more than a type code and eight value bytes; the last is a row
  // start, since its kind bit is 0, with five bytes.
  const std::vector<std::vector<uint8_t>> numerical_bad = {
      {0x43, 0x01, 0x2C},                               // truncated payload
      {0x40},                                           // value without type code
      {0x42, 0x03, 0x01},                               // unknown type code
      {0x4A, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9},          // nine value bytes
      {0x05, 1, 2, 3, 4, 5},                            // row wider than u32
  };
  for (const auto& bad : numerical_bad) {
    // num_ops is shared by all the cases and never looked at; only the panic matters.
    EXPECT_THROW(decode_numerical_operations(bad, num_ops), Panic) << testing::PrintToString(bad);
  }
  const std::vector<uint8_t> wide_term = {0x45, 1, 2, 3, 4, 5};
  EXPECT_THROW(decode_term_id_operations(wide_term, term_ops), Panic);
}

}  // namespace
}  // namespace quillon
