/*
 * Packs block addresses into groups of up to 128 and reads single ones back without unpacking the
 * rest. The writer collects a group, fits one line through its byte positions and one through its
 * ordinals, and keeps only the distances from those lines, in as few bits as the largest needs.
 * The reader checks the records once on opening, then finds an address by arithmetic on the block
 * number, or a block by two binary searches. Both sides must agree on the bias, the bit order and
 * the record layout.
 */
#include "engine/sstable/block_addr_store.h"

#include <algorithm>
#include <cstring>

#include "engine/bitpacker/bitpacker.h"

namespace quillon {

namespace {

template <class T>
void put_le(T v, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

template <class T>
T get_le(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

struct Point {
  uint64_t x;
  uint64_t y;
};

// A line through the group's first block: the slopes of the point with the
// smallest and the largest y / x, averaged over their x (ties go to the
// later point).
uint32_t compute_slope(const std::vector<Point>& points) {
  // A group of one block has no ordinal points: its only ordinal is the reference itself.
  if (points.empty()) return 0;
  Point lo = points[0];
  Point hi = points[0];
  uint32_t lo_s = static_cast<uint32_t>(points[0].y / points[0].x);
  uint32_t hi_s = lo_s;
  for (size_t k = 1; k < points.size(); ++k) {
    const uint32_t s = static_cast<uint32_t>(points[k].y / points[k].x);
    if (s <= lo_s) {
      lo_s = s;
      lo = points[k];
    }
    if (s >= hi_s) {
      hi_s = s;
      hi = points[k];
    }
  }
  // Adding d / 2 rounds to the nearest. For (1, 100), (2, 220), (3, 300) the whole-number slopes
  // are 100, 110 and 100; the tie moves lo to (3, 300), hi is (2, 220), and the result is (520 +
  // 2) / 5 = 104.
  const uint64_t d = lo.x + hi.x;
  return static_cast<uint32_t>((lo.y + hi.y + d / 2) / d);
}

// One bit more than the largest distance from the line needs, to make room for the sign. With
// slope 104 the points (1, 100), (2, 220), (3, 300) deviate by -4, 12 and -12; 12 takes 4 bits, so
// the width is 5. The extra bit also keeps the width at 1 or more, which the bias shifts in
// flush_block_meta need.
uint8_t compute_width(const std::vector<Point>& points, uint32_t slope) {
  uint64_t max_dev = 0;
  for (const Point& p : points) {
    const int64_t diff = static_cast<int64_t>(p.y - static_cast<uint64_t>(slope) * p.x);
    const uint64_t dev = diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
    max_dev = std::max(max_dev, dev);
  }
  // Deviations of 2^55 or more would need widths the reader cannot take;
  // blocks that far apart do not occur in tables of this engine.
  return static_cast<uint8_t>(std::min(64, compute_num_bits(max_dev) + 1));
}

// Shifting a 64-bit value by 64 is undefined, hence the separate case.
uint64_t mask(uint8_t width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// The `width`-bit value at bit `bit` of `bytes`; missing bytes read as 0.
// REQUIRES: width <= 56.
uint64_t read_bits(std::span<const uint8_t> bytes, uint64_t bit, uint8_t width) {
  const uint64_t byte = bit / 8;
  uint8_t word[8] = {};
  if (byte < bytes.size()) std::memcpy(word, bytes.data() + byte, std::min<size_t>(8, bytes.size() - byte));
  // The shift drops up to 7 bits, and 7 + 56 still fits the 64 loaded; a wider value could lose
  // its top bits.
  return (get_le<uint64_t>(word) >> (bit % 8)) & mask(width);
}

uint64_t ceil_div8(uint64_t bits) { return (bits + 7) / 8; }

}  // namespace

// ---- BlockAddrBlockMeta --------------------------------------------------------

void BlockAddrBlockMeta::serialize(std::vector<uint8_t>& out) const {
  put_le(offset, out);
  put_le(ref_block_addr_start, out);
  put_le(ref_block_addr_first_ordinal, out);
  put_le(byte_slope, out);
  put_le(ordinal_slope, out);
  put_le(num_bits_ordinal, out);
  put_le(num_bits_byte, out);
  put_le(block_count_minus_one, out);
}

// The offsets mirror the order in serialize, ordinal width before byte width; the two must change
// together.
BlockAddrBlockMeta BlockAddrBlockMeta::deserialize(std::span<const uint8_t, kSize> b) {
  BlockAddrBlockMeta m;
  m.offset = get_le<uint64_t>(&b[0]);
  m.ref_block_addr_start = get_le<uint64_t>(&b[8]);
  m.ref_block_addr_first_ordinal = get_le<uint64_t>(&b[16]);
  m.byte_slope = get_le<uint32_t>(&b[24]);
  m.ordinal_slope = get_le<uint32_t>(&b[28]);
  m.num_bits_ordinal = b[32];
  m.num_bits_byte = b[33];
  m.block_count_minus_one = get_le<uint16_t>(&b[34]);
  return m;
}

uint64_t BlockAddrBlockMeta::num_bits() const {
  // Each block after the first has a byte and an ordinal residual, and the last end adds one byte
  // residual. With 128 blocks and widths 5 and 3 that is 127 * 8 + 5 = 1021 bits.
  return static_cast<uint64_t>(block_count_minus_one) * (num_bits_byte + num_bits_ordinal) + num_bits_byte;
}

std::optional<BlockAddr> BlockAddrBlockMeta::decode_block_addr(std::span<const uint8_t> packed,
                                                               uint64_t inner) const {
  if (inner > block_count_minus_one) return std::nullopt;
  if (num_bits_byte > 56 || num_bits_ordinal > 56) return std::nullopt;
  const uint64_t stride = static_cast<uint64_t>(num_bits_byte) + num_bits_ordinal;
  const uint64_t bias_b = num_bits_byte == 0 ? 0 : uint64_t{1} << (num_bits_byte - 1);
  const uint64_t slope_b = byte_slope;
  // Block 0's start and ordinal are in the record itself. Its end is the first packed value,
  // whether that is block 1's start or, in a group of one, the closing end residual.
  if (inner == 0) {
    const uint64_t end = ref_block_addr_start + slope_b + read_bits(packed, 0, num_bits_byte) - bias_b;
    return BlockAddr{ref_block_addr_start, end, ref_block_addr_first_ordinal};
  }
  // Covers the end residual, the furthest bits this lookup reads.
  if (packed.size() < ceil_div8(inner * stride + num_bits_byte)) return std::nullopt;
  const uint64_t at = (inner - 1) * stride;
  // Undoes the bias: with slope 104, width 5 and a reference start of 0, a stored 12 for block 1
  // gives 104 + 12 - 16 = 100.
  const uint64_t start = ref_block_addr_start + slope_b * inner + read_bits(packed, at, num_bits_byte) - bias_b;
  const uint64_t first_ordinal = ref_block_addr_first_ordinal + decode_relative_ordinal(packed, inner);
  // The next block's start residual serves as this block's end; for the last block the closing end
  // residual sits at that same position.
  const uint64_t end =
      ref_block_addr_start + slope_b * (inner + 1) + read_bits(packed, inner * stride, num_bits_byte) - bias_b;
  return BlockAddr{start, end, first_ordinal};
}

uint64_t BlockAddrBlockMeta::decode_relative_ordinal(std::span<const uint8_t> packed, uint64_t inner) const {
  const uint64_t stride = static_cast<uint64_t>(num_bits_byte) + num_bits_ordinal;
  const uint64_t bias_o = num_bits_ordinal == 0 ? 0 : uint64_t{1} << (num_bits_ordinal - 1);
  // Block 0 has no residual pair, so block 1's comes first; an inner of 0 would wrap here.
  const uint64_t at = (inner - 1) * stride + num_bits_byte;
  return static_cast<uint64_t>(ordinal_slope) * inner + read_bits(packed, at, num_bits_ordinal) - bias_o;
}

// ---- BlockAddrStoreWriter ------------------------------------------------------

void BlockAddrStoreWriter::insert(const BlockAddr& addr) {
  buffer_.push_back(addr);
  if (buffer_.size() == kBlocksPerGroup) flush_block_meta();
}

void BlockAddrStoreWriter::flush_block_meta() {
  // Makes a final flush after an exactly full group do nothing.
  if (buffer_.empty()) return;
  const size_t n = buffer_.size();
  const uint64_t start0 = buffer_[0].start;
  const uint64_t ord0 = buffer_[0].first_ordinal;

  std::vector<Point> byte_points;
  std::vector<Point> ord_points;
  for (size_t i = 1; i < n; ++i) {
    // Only starts are kept for these blocks: an end is read back as the next block's start, so
    // inserted blocks must follow each other without gaps.
    byte_points.push_back({i, buffer_[i].start - start0});
    ord_points.push_back({i, buffer_[i].first_ordinal - ord0});
  }
  // The last block has no following start, so its end becomes a point of its own at x = n.
  byte_points.push_back({n, buffer_[n - 1].end - start0});

  BlockAddrBlockMeta meta;
  // Taken before the packer appends, so it marks this group's first packed byte.
  meta.offset = packed_.size();
  meta.ref_block_addr_start = start0;
  meta.ref_block_addr_first_ordinal = ord0;
  meta.byte_slope = compute_slope(byte_points);
  meta.ordinal_slope = compute_slope(ord_points);
  meta.num_bits_byte = compute_width(byte_points, meta.byte_slope);
  meta.num_bits_ordinal = compute_width(ord_points, meta.ordinal_slope);
  meta.block_count_minus_one = static_cast<uint16_t>(n - 1);
  meta.serialize(records_);

  const uint8_t bb = meta.num_bits_byte;
  const uint8_t ob = meta.num_bits_ordinal;
  const uint64_t bias_b = uint64_t{1} << (bb - 1);
  const uint64_t bias_o = uint64_t{1} << (ob - 1);
  const uint64_t slope_b = meta.byte_slope;
  const uint64_t slope_o = meta.ordinal_slope;
  BitPacker packer;
  for (size_t i = 1; i < n; ++i) {
    // The bias makes the signed distance unsigned: 100 on slope 104 with width 5 is stored as 100
    // + 16 - 104 = 12. Wrapping in between does no harm, as the arithmetic is modulo 2^64.
    const uint64_t rb = (buffer_[i].start - start0 + bias_b - slope_b * i) & mask(bb);
    const uint64_t ro = (buffer_[i].first_ordinal - ord0 + bias_o - slope_o * i) & mask(ob);
    (void)packer.write(rb, bb, packed_);
    (void)packer.write(ro, ob, packed_);
  }
  const uint64_t re = (buffer_[n - 1].end - start0 + bias_b - slope_b * n) & mask(bb);
  (void)packer.write(re, bb, packed_);
  (void)packer.close(packed_);
  buffer_.clear();
}

void BlockAddrStoreWriter::serialize(std::vector<uint8_t>& out) const {
  put_le<uint64_t>(records_.size(), out);
  out.insert(out.end(), records_.begin(), records_.end());
  out.insert(out.end(), packed_.begin(), packed_.end());
}

// ---- BlockAddrStore ------------------------------------------------------------

std::optional<BlockAddrStore> BlockAddrStore::open(OwnedBytes bytes) {
  if (bytes.len() < 8) return std::nullopt;
  const uint64_t m = get_le<uint64_t>(bytes.data());
  // Comparing with the length less 8, which the check above keeps from wrapping, avoids an
  // overflow in 8 + m.
  if (m > bytes.len() - 8 || m % BlockAddrBlockMeta::kSize != 0) return std::nullopt;
  BlockAddrStore store(bytes.slice(8, 8 + m), bytes.slice(8 + m, bytes.len()));
  uint64_t prev_ordinal = 0;
  for (size_t g = 0; g < store.num_groups(); ++g) {
    const BlockAddrBlockMeta meta = store.meta(g);
    if (meta.num_bits_byte == 0 || meta.num_bits_byte > 56) return std::nullopt;
    if (meta.num_bits_ordinal == 0 || meta.num_bits_ordinal > 56) return std::nullopt;
    if (meta.offset > store.packed_.len()) return std::nullopt;
    // The subtraction cannot wrap because the offset was checked first.
    if (ceil_div8(meta.num_bits()) > store.packed_.len() - meta.offset) return std::nullopt;
    // binary_search_ord relies on the groups' first ordinals rising.
    if (g > 0 && meta.ref_block_addr_first_ordinal < prev_ordinal) return std::nullopt;
    prev_ordinal = meta.ref_block_addr_first_ordinal;
    // Only the last group may hold fewer than 128 blocks.
    if (meta.block_count_minus_one >= BlockAddrStoreWriter::kBlocksPerGroup) return std::nullopt;
    // Lookups turn a block number into a group by dividing by 128, so a short group in the middle
    // would shift the blocks after it.
    if (g + 1 < store.num_groups() && meta.block_count_minus_one + 1u != BlockAddrStoreWriter::kBlocksPerGroup) {
      return std::nullopt;
    }
    store.num_blocks_ += meta.block_count_minus_one + 1u;
  }
  return store;
}

BlockAddrBlockMeta BlockAddrStore::meta(size_t group) const {
  return BlockAddrBlockMeta::deserialize(
      std::span<const uint8_t, BlockAddrBlockMeta::kSize>(records_.data() + group * BlockAddrBlockMeta::kSize,
                                                          BlockAddrBlockMeta::kSize));
}

// The span runs to the end of the whole packed area, not of the group. It needs an offset inside
// that area, which open has checked.
std::span<const uint8_t> BlockAddrStore::packed_of(const BlockAddrBlockMeta& meta) const {
  return std::span<const uint8_t>(packed_.data(), packed_.len()).subspan(meta.offset);
}

// Block 300 is block 44 of group 2. A number past the end of a short last group is turned away by
// decode_block_addr.
std::optional<BlockAddr> BlockAddrStore::get(uint64_t block) const {
  const uint64_t group = block / BlockAddrStoreWriter::kBlocksPerGroup;
  if (group >= num_groups()) return std::nullopt;
  const BlockAddrBlockMeta m = meta(group);
  return m.decode_block_addr(packed_of(m), block % BlockAddrStoreWriter::kBlocksPerGroup);
}

uint64_t BlockAddrStore::binary_search_ord(uint64_t ordinal) const {
  const size_t groups = num_groups();
  if (groups == 0) return 0;
  // First group whose ordinal 0 is greater than `ordinal`, unless one equals it.
  size_t lo = 0;
  size_t hi = groups;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t ord0 = meta(mid).ref_block_addr_first_ordinal;
    if (ord0 == ordinal) return static_cast<uint64_t>(mid) * BlockAddrStoreWriter::kBlocksPerGroup;
    if (ord0 < ordinal) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo is the first group that starts after `ordinal`, so the one before it is the candidate.
  const size_t group = lo == 0 ? 0 : lo - 1;
  const BlockAddrBlockMeta m = meta(group);
  // Reached only for group 0, when the ordinal lies before the whole store.
  if (ordinal < m.ref_block_addr_first_ordinal) return static_cast<uint64_t>(group) * BlockAddrStoreWriter::kBlocksPerGroup;
  const std::span<const uint8_t> packed = packed_of(m);
  const uint64_t target = ordinal - m.ref_block_addr_first_ordinal;
  // Last block among 1 .. n-1 whose first ordinal is <= ordinal; 0 when none.
  uint64_t a = 1;
  uint64_t b = static_cast<uint64_t>(m.block_count_minus_one) + 1;
  while (a < b) {
    const uint64_t mid = a + (b - a) / 2;
    // With relative ordinals 0, 10 and 20 and target 15, mid 2 is too high and mid 1 fits, so a
    // ends at 2 and the answer is block 1. An ordinal past the last key gives the last block.
    if (m.decode_relative_ordinal(packed, mid) <= target) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return static_cast<uint64_t>(group) * BlockAddrStoreWriter::kBlocksPerGroup + (a - 1);
}

}  // namespace quillon
