/*
 * Reads a finite-state transducer in place: the bytes are checked once at the header and footer,
 * and each node is then decoded on demand, backwards from its state byte. Decoding a node checks
 * that its fields lie inside the bytes and records their positions, which the node's methods later
 * use without checking again. A node therefore holds a bare pointer into the bytes and is usable
 * only while they live. The exact lookup repeats the same layout arithmetic without building
 * nodes, so a change to the format or its checks has to be made in both places and in the
 * builder's encoder.
 */
#include "engine/fst/fst.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <string>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"

namespace quillon {

// The position of a byte here is stored in the low six bits of a one-transition state byte, so the
// order is part of the file format and must not change. For example 't' has index 1, and a chained
// node on 't' is the single byte 0xC1. Index 0 means that the input follows as a byte of its own.
const std::array<uint8_t, 64> FST_COMMON_INPUT_BYTES = {
    0x00, 't', 'e', '/', 'o', 'a', 's', 'r', 'i', 'p', 'c', 'n', 'w', '.', 'h', 'l', 'm',
    '-',  'd', 'u', '0', '1', '2', 'g', '=', ':', 'b', 'f', '3', 'y', '5', '&', '_',
    '4',  'v', '9', '6', '7', '8', 'k', '%', '?', 'x', 'C', 'D', 'A', 'S', 'F', 'I',
    'B',  'E', 'j', 'P', 'T', 'z', 'R', 'N', 'M', '+', 'L', 'O', 'q', 'H', 'G',
};

namespace {

// Repeats the table above because a plain const array object cannot be read in a constant
// expression; the two lists must stay identical. Unlisted bytes keep the value 0, and the loop
// starts at 1 so that slot 0 does not count as a listed byte.
constexpr std::array<uint8_t, 256> make_common_input_index() {
  std::array<uint8_t, 256> index{};
  constexpr uint8_t bytes[64] = {
      0x00, 't', 'e', '/', 'o', 'a', 's', 'r', 'i', 'p', 'c', 'n', 'w', '.', 'h', 'l', 'm',
      '-',  'd', 'u', '0', '1', '2', 'g', '=', ':', 'b', 'f', '3', 'y', '5', '&', '_',
      '4',  'v', '9', '6', '7', '8', 'k', '%', '?', 'x', 'C', 'D', 'A', 'S', 'F', 'I',
      'B',  'E', 'j', 'P', 'T', 'z', 'R', 'N', 'M', '+', 'L', 'O', 'q', 'H', 'G',
  };
  for (int i = 1; i < 64; ++i) index[bytes[i]] = static_cast<uint8_t>(i);
  return index;
}

QuillonError corrupt(uint64_t address, const char* what) {
  return DataCorruption::comment_only("Fst data is corrupted: " + std::string(what) + " in the node at address " +
                                      std::to_string(address));
}



}  // namespace

// The initializer is a constant expression, so the table is ready before any dynamic
// initialization runs.
const std::array<uint8_t, 256> FST_COMMON_INPUT_INDEX = make_common_input_index();

// Reads the fixed fields at both ends and leaves the nodes alone. The root address is not
// range-checked here; decode() does that when the root is first visited. The bytes are moved into
// the result last, after the fields have been read through the raw pointer.
Result<Fst, FstError> Fst::open(OwnedBytes bytes) {
  // The 16 header bytes and 16 footer bytes are the least an FST can have, and this check keeps
  // the reads at len - 8 and len - 16 in range.
  if (bytes.len() < 32) return FstError::not_an_fst();
  const uint8_t* d = bytes.data();
  const size_t len = bytes.len();
  const uint64_t version = get_u64_le(d);
  if (version != 1 && version != 2) return FstError::bad_version(FST_API_VERSION, version);
  const uint64_t root = get_u64_le(d + len - 8);
  // A root at address 0 means a map whose one key is the empty key with output 0. Nothing is
  // written for that node, so such an FST is exactly header plus footer.
  if (root == FST_EMPTY_FINAL_ADDRESS && len != 32) return FstError::not_an_fst();
  Fst fst;
  fst.version_ = version;
  fst.type_ = get_u64_le(d + 8);
  fst.num_keys_ = get_u64_le(d + len - 16);
  fst.root_address_ = root;
  fst.bytes_ = std::move(bytes);
  return fst;
}

// The data pointer stays null here. With no transitions, transition() panics and find_input()
// returns before either would read through it.
FstNode FstNode::empty_final() {
  FstNode n;
  n.kind_ = FstNodeKind::kEmptyFinal;
  n.final_ = true;
  return n;
}

// Lowest byte first: the bytes 0x34 0x12 with size 2 give 0x1234. Size 0 reads nothing and gives
// 0.
uint64_t FstNode::read_packed(uint64_t at, uint8_t size) const {
  // Sizes and positions were checked when the node was decoded.
  uint64_t v = 0;
  for (uint8_t k = 0; k < size; ++k) v |= uint64_t{data_[at + k]} << (8 * k);
  return v;
}

Result<FstNode> Fst::node(uint64_t address) const {
  FstNode n;
  if (const char* why = decode(address, n)) return corrupt(address, why);
  return n;
}

// Walks down from the state byte, lowering `below` past each field only after checking that the
// field fits. When a reason is returned, the output node may be partly filled and must not be
// used.
const char* Fst::decode(uint64_t address, FstNode& n) const {
  if (address == FST_EMPTY_FINAL_ADDRESS) {
    n = FstNode::empty_final();
    return nullptr;
  }
  const uint8_t* d = bytes_.data();
  const uint64_t len = bytes_.len();
  if (address >= len) return "address beyond the end of the FST";
  n = FstNode();
  n.data_ = d;
  n.address_ = address;
  const uint8_t state = d[address];
  if (state >= 0x80) {
    // One transition: chained (0b11) or single (0b10).
    const uint8_t index = state & 0x3F;
    uint64_t below = address;  // everything under `below` is still unread
    if (index != 0) {
      n.single_input_ = FST_COMMON_INPUT_BYTES[index];
    } else {
      if (below < 1) return "missing input byte";
      --below;
      n.single_input_ = d[below];
    }
    n.ntrans_ = 1;
    n.final_ = false;
    // A chained node stores neither target nor output: its target is the node that ends right
    // below its own first byte. A node 0xC1 at address 40 has no separate input byte, so it leads
    // on 't' to address 39.
    if (state >= 0xC0) {
      n.kind_ = FstNodeKind::kChained;
      n.first_ = below;
      if (below < 1) return "chained target below the first byte";
      n.single_target_ = below - 1;
      n.single_output_ = 0;
      return nullptr;
    }
    n.kind_ = FstNodeKind::kSingle;
    if (below < 1) return "missing pack-size byte";
    --below;
    const uint8_t sizes = d[below];
    const uint8_t tsize = sizes >> 4;
    const uint8_t osize = sizes & 0x0F;
    if (tsize < 1 || tsize > 8 || osize > 8) return "invalid pack size";
    // One check covers both packed fields, so the two reads below need none of their own.
    if (below < uint64_t{tsize} + osize) return "node runs below the first byte";
    below -= tsize;
    const uint64_t delta = n.read_packed(below, tsize);
    below -= osize;
    n.single_output_ = osize == 0 ? 0 : n.read_packed(below, osize);
    n.first_ = below;
    n.tsize_ = tsize;
    n.osize_ = osize;
    // Deltas count back from the node's first byte. A real target is at least one byte lower,
    // which leaves 0 free to mean the empty final node. With first byte 50, a delta of 10 gives
    // address 40.
    if (delta == 0) {
      n.single_target_ = FST_EMPTY_FINAL_ADDRESS;
    } else {
      if (delta > n.first_) return "transition target before the start of the FST";
      n.single_target_ = n.first_ - delta;
    }
    return nullptr;
  }

  n.kind_ = FstNodeKind::kMulti;
  n.final_ = (state & 0x40) != 0;
  uint64_t below = address;
  uint32_t ntrans = state & 0x3F;
  // Zero in the low six bits means that the count has its own byte. There 1 stands for 256, which
  // does not fit in a byte, while a true count of 1 would have fitted in the state.
  if (ntrans == 0) {
    if (below < 1) return "missing transition count";
    --below;
    ntrans = d[below];
    if (ntrans == 1) ntrans = 256;
  }
  if (below < 1) return "missing pack-size byte";
  --below;
  const uint8_t sizes = d[below];
  const uint8_t tsize = sizes >> 4;
  const uint8_t osize = sizes & 0x0F;
  // A target size of 0 is accepted for a node without transitions, which has no targets to store.
  if (tsize > 8 || osize > 8 || (ntrans > 0 && tsize == 0)) return "invalid pack size";
  // Version 1 nodes have no index table whatever their size, so the version decides whether 256
  // bytes are skipped here.
  n.index_table_ = ntrans > FST_INDEX_TABLE_THRESHOLD && version_ >= 2;
  if (n.index_table_) {
    if (below < 256) return "node runs below the first byte";
    below -= 256;
  }
  n.top_ = below;
  // From the top down the body holds inputs, target deltas, outputs and, for a final node, its
  // final output. At most this is 256 * 17 + 8 = 4360 bytes, so the sum cannot overflow.
  const uint64_t body = uint64_t{ntrans} * (1 + tsize + osize) + (n.final_ ? osize : 0);
  if (below < body) return "node runs below the first byte";
  n.first_ = below - body;
  n.ntrans_ = ntrans;
  n.tsize_ = tsize;
  n.osize_ = osize;
  // The final output is the lowest field, so it starts at the node's first byte. Output size 0
  // means every output in the node is 0.
  n.final_output_ = (n.final_ && osize > 0) ? n.read_packed(n.first_, osize) : 0;
  return nullptr;
}

namespace {

// A packed little-endian integer of `size` (0 to 8) bytes at d[at]; the
// caller has checked that the bytes lie inside the FST.
inline uint64_t packed_at(const uint8_t* d, uint64_t at, uint8_t size) {
  uint64_t v = 0;
  for (uint8_t k = 0; k < size; ++k) v |= uint64_t{d[at + k]} << (8 * k);
  return v;
}

}  // namespace

// The index of the first of `bytes[0, n)` equal to `value`, n when none;
// `limit` is the end of the readable bytes. Up to 32 bytes are compared 16
// at a time where 32 bytes can be read.
inline uint32_t first_equal_byte(const uint8_t* bytes, uint32_t n, uint8_t value, const uint8_t* limit) {
#if defined(__SSE2__)
  // Both loads read the full 32 bytes whatever n is, hence the test against `limit` as well as n.
  if (n <= 32 && limit - bytes >= 32) {
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
    const uint32_t low = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), wanted)));
    const uint32_t high = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16)), wanted)));
    uint32_t hits = low | high << 16;
    // Drops matches in bytes beyond the inputs. For n = 3 the mask is 0b111; n = 32 is left out
    // because shifting a 32-bit value by 32 is undefined.
    if (n < 32) hits &= (uint32_t{1} << n) - 1;
    return hits == 0 ? n : static_cast<uint32_t>(__builtin_ctz(hits));
  }
#endif
  // Also serves nodes with more than 32 inputs, which version 1 stores without an index table.
  uint32_t j = 0;
  while (j < n && bytes[j] != value) ++j;
  return j;
}

// The checks are those of decode() and transition(), in a form that keeps
// nothing but the walk's address and output sum.
Fst::Lookup Fst::find(std::span<const uint8_t> key, uint64_t* value) const {
  const uint8_t* d = bytes_.data();
  const uint64_t len = bytes_.len();
  uint64_t address = root_address_;
  uint64_t sum = 0;
  size_t k = 0;
  // At the top of each pass, `sum` holds the outputs of the first k key bytes and `address` is the
  // node they lead to. The value is written just before kFound is returned and is left alone
  // otherwise.
  while (true) {
    if (address == FST_EMPTY_FINAL_ADDRESS) {
      if (k != key.size()) return Lookup::kAbsent;
      *value = sum;
      return Lookup::kFound;
    }
    if (address >= len) return Lookup::kDamaged;
    const uint8_t state = d[address];
    uint64_t below = address;
    if (state >= 0x80) {
      const uint8_t index = state & 0x3F;
      uint8_t input;
      if (index != 0) {
        input = FST_COMMON_INPUT_BYTES[index];
      } else {
        if (below < 1) return Lookup::kDamaged;
        input = d[--below];
      }
      uint64_t target;
      uint64_t output = 0;
      if (state >= 0xC0) {
        if (below < 1) return Lookup::kDamaged;
        target = below - 1;
      } else {
        if (below < 1) return Lookup::kDamaged;
        const uint8_t sizes = d[--below];
        const uint8_t tsize = sizes >> 4;
        const uint8_t osize = sizes & 0x0F;
        if (tsize < 1 || tsize > 8 || osize > 8) return Lookup::kDamaged;
        if (below < uint64_t{tsize} + osize) return Lookup::kDamaged;
        below -= tsize;
        const uint64_t delta = packed_at(d, below, tsize);
        below -= osize;
        output = packed_at(d, below, osize);
        if (delta == 0) {
          target = FST_EMPTY_FINAL_ADDRESS;
        } else {
          if (delta > below) return Lookup::kDamaged;
          target = below - delta;
        }
      }
      // A one-transition node is never final.
      if (k == key.size()) return Lookup::kAbsent;
      if (key[k] != input) return Lookup::kAbsent;
      ++k;
      sum += output;
      address = target;
      continue;
    }
    const bool final = (state & 0x40) != 0;
    uint32_t ntrans = state & 0x3F;
    if (ntrans == 0) {
      if (below < 1) return Lookup::kDamaged;
      ntrans = d[--below];
      if (ntrans == 1) ntrans = 256;
    }
    if (below < 1) return Lookup::kDamaged;
    const uint8_t sizes = d[--below];
    const uint8_t tsize = sizes >> 4;
    const uint8_t osize = sizes & 0x0F;
    if (tsize > 8 || osize > 8 || (ntrans > 0 && tsize == 0)) return Lookup::kDamaged;
    const bool index_table = ntrans > FST_INDEX_TABLE_THRESHOLD && version_ >= 2;
    if (index_table) {
      if (below < 256) return Lookup::kDamaged;
      below -= 256;
    }
    const uint64_t top = below;
    const uint64_t body = uint64_t{ntrans} * (1 + tsize + osize) + (final ? osize : 0);
    if (below < body) return Lookup::kDamaged;
    const uint64_t first = below - body;
    // Tested after the node's size checks, so a damaged node gives kDamaged even when the key ends
    // on it, as a walk with node() would.
    if (k == key.size()) {
      if (!final) return Lookup::kAbsent;
      *value = sum + (osize > 0 ? packed_at(d, first, osize) : 0);
      return Lookup::kFound;
    }
    const uint8_t input = key[k];
    uint32_t i;
    if (index_table) {
      // Slots of absent inputs hold 0xFF, which is at least ntrans for any count up to 255. With
      // 256 transitions every slot is in use and 255 is a real number. The comparison also keeps a
      // damaged slot from indexing outside the node.
      i = d[top + input];
      if (i >= ntrans) return Lookup::kAbsent;
    } else {
      // Inputs lie in [top - n, top), transition 0 highest.
      const uint8_t* inputs = d + (top - ntrans);
      uint32_t j = first_equal_byte(inputs, ntrans, input, d + len);
      if (j == ntrans) return Lookup::kAbsent;
      // The inputs are stored in reverse: for transitions a, b, c the bytes read c, b, a, so
      // finding 'a' at j = 2 gives transition 0.
      i = ntrans - 1 - j;
    }
    const uint64_t n = ntrans;
    // Take top = 100, two transitions and sizes of 1: inputs fill 98 to 99, deltas 96 to 97 and
    // outputs 94 to 95. Transition 0 then has its input at 99, its delta at 97 and its output at
    // 95.
    const uint64_t delta = packed_at(d, top - n - (uint64_t{i} + 1) * tsize, tsize);
    sum += osize == 0 ? 0 : packed_at(d, top - n - n * tsize - (uint64_t{i} + 1) * osize, osize);
    if (delta == 0) {
      address = FST_EMPTY_FINAL_ADDRESS;
    } else {
      if (delta > first) return Lookup::kDamaged;
      address = first - delta;
    }
    ++k;
  }
}

uint8_t FstNode::transition_input(uint32_t i) const {
  if (i >= ntrans_) panic("assertion failed: i < node.ntrans");
  if (kind_ != FstNodeKind::kMulti) return single_input_;
  return data_[top_ - 1 - i];
}

FstTransition FstNode::transition(uint32_t i) const {
  if (i >= ntrans_) panic("assertion failed: i < node.ntrans");
  if (kind_ != FstNodeKind::kMulti) return {single_input_, single_output_, single_target_};
  FstTransition t;
  t.input = data_[top_ - 1 - i];
  const uint64_t n = ntrans_;
  const uint64_t delta = read_packed(top_ - n - (uint64_t{i} + 1) * tsize_, tsize_);
  t.output = osize_ == 0 ? 0 : read_packed(top_ - n - n * tsize_ - (uint64_t{i} + 1) * osize_, osize_);
  // A delta beyond the node's first byte would point before the FST; the
  // address check of Fst::node turns such a target into an error.
  t.target = delta == 0 ? FST_EMPTY_FINAL_ADDRESS : (delta > first_ ? UINT64_MAX : first_ - delta);
  return t;
}

std::optional<uint32_t> FstNode::find_input(uint8_t input) const {
  switch (kind_) {
    case FstNodeKind::kEmptyFinal:
      return std::nullopt;
    case FstNodeKind::kChained:
    case FstNodeKind::kSingle:
      if (single_input_ == input) return 0u;
      return std::nullopt;
    case FstNodeKind::kMulti:
      break;
  }
  if (index_table_) {
    const uint32_t i = data_[top_ + input];
    if (i >= ntrans_) return std::nullopt;
    return i;
  }
  // Inputs lie in [top - n, top), transition 0 highest.
  const uint8_t* lo = data_ + (top_ - ntrans_);
  // Searches exactly the node's own inputs, so a hit always maps back to a number below the
  // transition count.
  const void* hit = std::memchr(lo, input, ntrans_);
  if (hit == nullptr) return std::nullopt;
  const uint64_t pos = static_cast<const uint8_t*>(hit) - data_;
  return static_cast<uint32_t>(top_ - 1 - pos);
}

// Relies on transitions being in ascending input order, which the builder gets from sorted keys.
// The scan is linear and does not use the index table, whose empty slots say nothing about the
// next larger input.
uint32_t FstNode::first_input_greater_than(uint8_t input) const {
  for (uint32_t i = 0; i < ntrans_; ++i) {
    if (transition_input(i) > input) return i;
  }
  return ntrans_;
}

}  // namespace quillon
