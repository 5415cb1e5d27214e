/*
 * Turns a raw Deflate64 stream into bytes, block by block. inflate64 reads each block header, then
 * copies stored bytes itself or goes through fixed_block or dynamic_block, which supply two
 * Huffman tables to codes. One bit reader serves the whole stream, since a block can begin in the
 * middle of a byte. The output string is also the history window: back-references read what was
 * appended earlier, so it must not be trimmed or flushed between blocks.
 */
#include "src/zhextractor/deflate64.h"

#include <array>
#include <cstddef>

namespace nimbat::zhextractor {

namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxLiteralCodes = 286;
constexpr int kMaxDistanceCodes = 32;
// The fixed code gives lengths to 288 symbols so that it is complete, though codes() refuses 286
// and 287. As the largest alphabet here it also sizes Huffman::symbol.
constexpr int kFixedLiteralCodes = 288;

// Indexed by symbol minus 257. Symbol 266 is index 9: base 13 and one extra bit, so 13 or 14. The
// last entry starts over at 3 and takes 16 bits, reaching 65538.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<uint32_t, 32> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

class Bits {
 public:
  explicit Bits(std::string_view in) : in_(in) {}
  // `n` bits (n <= 16), least significant first; false when the input ends.
  bool take(int n, uint32_t* value) {
    // Loads a byte only when bits run short, so fewer than eight are left after a successful take.
    // With n = 0 nothing is read and the value is 0, which suits symbols without extra bits.
    while (count_ < n) {
      if (pos_ >= in_.size()) return false;
      buffer_ |= static_cast<uint32_t>(static_cast<uint8_t>(in_[pos_++])) << count_;
      count_ += 8;
    }
    *value = buffer_ & ((uint32_t{1} << n) - 1);
    buffer_ >>= n;
    count_ -= n;
    return true;
  }
  // Drops the rest of the current byte. Since take() holds back no whole byte, byte_pos() is then
  // the next byte in the input.
  void align() {
    buffer_ = 0;
    count_ = 0;
  }
  size_t byte_pos() const { return pos_; }
  void skip_bytes(size_t n) { pos_ += n; }
  std::string_view input() const { return in_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  uint32_t buffer_ = 0;
  int count_ = 0;
};

// A canonical Huffman code: how many codes of each length, and the symbols
// in code order.
struct Huffman {
  std::array<uint16_t, kMaxBits + 1> count{};
  std::array<uint16_t, kFixedLiteralCodes> symbol{};
};

// False for an over-subscribed set of lengths. An incomplete set is
// allowed (a single distance code is common); decoding a missing code fails.
bool build(Huffman& h, const uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  // No symbol is in use. A block of literals alone needs no distances, so this passes, and
  // decode() then returns -1 if asked for one.
  if (h.count[0] == n) return true;
  // Codes still free at each length. Three codes of length 1 give 2 - 3 = -1, more than one bit
  // can tell apart.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  // Start of each length's symbols, to sort them by length and then by value: lengths {2, 1, 2}
  // give the order 1, 0, 2.
  std::array<uint16_t, kMaxBits + 1> offset{};
  for (int len = 1; len < kMaxBits; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + h.count[len]);
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  return true;
}

// The next symbol, or -1 on a missing code or the end of the input.
int decode(Bits& bits, const Huffman& h) {
  // first is the lowest code of the current length, index the place of its symbol. For lengths {2,
  // 1, 2}, the bits 1, 0 miss at length 1; at length 2 code and first are both 2 and index is 1,
  // so symbol[1] = 0 is returned.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    uint32_t bit;
    if (!bits.take(1, &bit)) return -1;
    // Huffman codes arrive highest bit first, unlike the plain numbers that take() assembles.
    code |= static_cast<int>(bit);
    const int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

using Status = quillon::Result<void, std::string>;

Status codes(Bits& bits, std::string& out, uint64_t cap, const Huffman& lit, const Huffman& dist) {
  while (true) {
    const int symbol = decode(bits, lit);
    if (symbol < 0) return std::string("bad literal/length code");
    if (symbol < 256) {
      // Tested before a write, not after it: with the output exactly full, decoding goes on until
      // a further byte, the end of the block or an error.
      if (out.size() >= cap) return {};
      out += static_cast<char>(symbol);
      continue;
    }
    if (symbol == 256) return {};
    const int l = symbol - 257;
    if (l >= static_cast<int>(kLengthBase.size())) return std::string("bad length code");
    uint32_t extra;
    if (!bits.take(kLengthExtra[l], &extra)) return std::string("truncated");
    const uint64_t length = kLengthBase[l] + extra;
    const int d = decode(bits, dist);
    if (d < 0 || d >= kMaxDistanceCodes) return std::string("bad distance code");
    if (!bits.take(kDistanceExtra[d], &extra)) return std::string("truncated");
    const uint64_t distance = kDistanceBase[d] + extra;
    if (distance > out.size() || distance > 65536) return std::string("distance too far back");
    // Byte by byte, because source and destination may overlap: after "a", distance 1 and length 5
    // append five more of it.
    for (uint64_t k = 0; k < length; ++k) {
      if (out.size() >= cap) return {};
      out += out[out.size() - distance];
    }
  }
}

Status fixed_block(Bits& bits, std::string& out, uint64_t cap) {
  // Built on the first fixed block and shared by later calls. Both sets of lengths fill their code
  // space exactly, so build() cannot refuse them.
  static const auto tables = [] {
    std::pair<Huffman, Huffman> t;
    std::array<uint8_t, kFixedLiteralCodes> lengths{};
    for (int s = 0; s < kFixedLiteralCodes; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    build(t.first, lengths.data(), kFixedLiteralCodes);
    lengths.fill(5);
    build(t.second, lengths.data(), kMaxDistanceCodes);
    return t;
  }();
  return codes(bits, out, cap, tables.first, tables.second);
}

Status dynamic_block(Bits& bits, std::string& out, uint64_t cap) {
  static constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint32_t nlen, ndist, ncode;
  if (!bits.take(5, &nlen) || !bits.take(5, &ndist) || !bits.take(4, &ncode)) return std::string("truncated");
  nlen += 257;
  ndist += 1;
  ncode += 4;
  if (nlen > kMaxLiteralCodes || ndist > kMaxDistanceCodes) return std::string("bad code counts");
  std::array<uint8_t, kMaxLiteralCodes + kMaxDistanceCodes> lengths{};
  for (uint32_t i = 0; i < ncode; ++i) {
    uint32_t len;
    if (!bits.take(3, &len)) return std::string("truncated");
    lengths[kOrder[i]] = static_cast<uint8_t>(len);
  }
  Huffman lencode;
  if (!build(lencode, lengths.data(), 19)) return std::string("bad code lengths");
  lengths.fill(0);
  uint32_t index = 0;
  // Literal and distance lengths form one sequence, so a repeat may cross the boundary at nlen.
  // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 write 3 to 10 and 11 to 138
  // zeros.
  while (index < nlen + ndist) {
    const int symbol = decode(bits, lencode);
    if (symbol < 0) return std::string("bad code length code");
    if (symbol < 16) {
      lengths[index++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    uint32_t repeat;
    if (symbol == 16) {
      if (index == 0) return std::string("repeat with no first length");
      value = lengths[index - 1];
      if (!bits.take(2, &repeat)) return std::string("truncated");
      repeat += 3;
    } else if (symbol == 17) {
      if (!bits.take(3, &repeat)) return std::string("truncated");
      repeat += 3;
    } else {
      if (!bits.take(7, &repeat)) return std::string("truncated");
      repeat += 11;
    }
    if (index + repeat > nlen + ndist) return std::string("too many lengths");
    while (repeat-- > 0) lengths[index++] = value;
  }
  if (lengths[256] == 0) return std::string("no end-of-block code");
  Huffman lit, dist;
  if (!build(lit, lengths.data(), static_cast<int>(nlen)) ||
      !build(dist, lengths.data() + nlen, static_cast<int>(ndist))) {
    return std::string("bad code lengths");
  }
  return codes(bits, out, cap, lit, dist);
}

}  // namespace

quillon::Result<void, std::string> inflate64(std::string_view in, std::string& out, uint64_t cap) {
  Bits bits(in);
  while (out.size() < cap) {
    uint32_t last, type;
    if (!bits.take(1, &last) || !bits.take(2, &type)) return std::string("truncated");
    Status status;
    if (type == 0) {
      bits.align();
      const size_t at = bits.byte_pos();
      if (in.size() - at < 4) return std::string("truncated");
      const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[at + k])); };
      const uint32_t len = byte(0) | (byte(1) << 8);
      const uint32_t nlen = byte(2) | (byte(3) << 8);
      // The second field is the complement of the first: 5 comes with 0xFFFA. The mask drops the
      // upper bits that ~ sets.
      if (len != (~nlen & 0xFFFF)) return std::string("bad stored block length");
      if (in.size() - at - 4 < len) return std::string("truncated");
      const uint64_t n = std::min<uint64_t>(len, cap - out.size());
      out.append(in.substr(at + 4, n));
      bits.skip_bytes(4 + len);
    } else if (type == 1) {
      status = fixed_block(bits, out, cap);
    } else if (type == 2) {
      status = dynamic_block(bits, out, cap);
    } else {
      return std::string("bad block type");
    }
    if (!status.ok()) return status;
    if (last) return {};
  }
  // The cap ended the loop, which counts as success; input beyond that point is not examined.
  return {};
}

}  // namespace nimbat::zhextractor
