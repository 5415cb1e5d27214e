// The finite-state transducer (FST): an immutable map from byte strings to
// u64 values, read in place from its bytes.
//
// Layout: u64 API version, u64 type, the nodes (every node after the nodes
// it points to), u64 number of keys, u64 root address. A node's address is
// the offset of its last byte (its state byte) from the FST's first byte;
// nodes are decoded backwards from there. Address 0 is the empty final node,
// which is never written.
//
// Decoding distrusts the bytes: any field that would lie outside the FST, a
// packed integer of an impossible size or a target that does not lie below
// its node gives DataCorruption, never an out-of-range read. Every target lies
// strictly below the node that points to it, so walks always end.
//
// Thread safety: Fst and FstNode are immutable values; share freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/fst/fst_error.h"
#include "engine/ownedbytes/owned_bytes.h"

namespace quillon {

inline constexpr uint64_t FST_API_VERSION = 2;
inline constexpr uint64_t FST_HEADER_SIZE = 16;
inline constexpr uint64_t FST_EMPTY_FINAL_ADDRESS = 0;
inline constexpr uint64_t FST_NO_ADDRESS = 1;
inline constexpr uint32_t FST_INDEX_TABLE_THRESHOLD = 32;

// Index (1 to 63) to input byte; entry 0 is unused.
extern const std::array<uint8_t, 64> FST_COMMON_INPUT_BYTES;
// Input byte to index, 0 for the bytes without one.
extern const std::array<uint8_t, 256> FST_COMMON_INPUT_INDEX;

// The number of bytes (1 to 8) that hold `v`.
inline uint8_t fst_pack_size(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && v >= (uint64_t{1} << (8 * n))) ++n;
  return n;
}

// Byte-wise comparison, a proper prefix first: <0, 0 or >0.
inline int fst_compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

enum class FstNodeKind : uint8_t { kEmptyFinal, kChained, kSingle, kMulti };

struct FstTransition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t target = 0;

  bool operator==(const FstTransition&) const = default;
};

// One decoded node: positions and sizes, never a copy of its bytes.
class FstNode {
 public:
  uint64_t address() const { return address_; }
  FstNodeKind kind() const { return kind_; }
  // The offset of the node's lowest byte (its own address for address 0).
  uint64_t first_byte() const { return first_; }
  bool is_final() const { return final_; }
  uint64_t final_output() const { return final_output_; }
  uint32_t transition_count() const { return ntrans_; }
  uint8_t transition_pack_size() const { return tsize_; }
  uint8_t output_pack_size() const { return osize_; }
  bool has_index_table() const { return index_table_; }

  // Transition i; panics with "assertion failed: i < node.ntrans" unless
  // i < transition_count().
  FstTransition transition(uint32_t i) const;
  uint8_t transition_input(uint32_t i) const;
  // The number of the transition for `input`, if any.
  std::optional<uint32_t> find_input(uint8_t input) const;
  // The number of the first transition whose input is greater than `input`,
  // or transition_count() when there is none.
  uint32_t first_input_greater_than(uint8_t input) const;

 private:
  friend class Fst;
  static FstNode empty_final();
  uint64_t read_packed(uint64_t at, uint8_t size) const;

  const uint8_t* data_ = nullptr;
  uint64_t address_ = 0;
  uint64_t first_ = 0;
  // For multi nodes: the offset just above the inputs.
  uint64_t top_ = 0;
  uint64_t final_output_ = 0;
  // For the one-transition kinds.
  uint64_t single_output_ = 0;
  uint64_t single_target_ = 0;
  uint32_t ntrans_ = 0;
  FstNodeKind kind_ = FstNodeKind::kEmptyFinal;
  uint8_t tsize_ = 0;
  uint8_t osize_ = 0;
  uint8_t single_input_ = 0;
  bool final_ = true;
  bool index_table_ = false;
};

class Fst {
 public:
  // Checks the header and footer and keeps the bytes.
  static Result<Fst, FstError> open(OwnedBytes bytes);

  // The root node; DataCorruption when it cannot be decoded.
  Result<FstNode> root() const { return node(root_address_); }
  // The node at `address` (0 gives the empty final node).
  Result<FstNode> node(uint64_t address) const;
  // The same without building an error: nullptr on success, else why the
  // bytes do not decode (for the hot loops of lookups and streams).
  const char* decode(uint64_t address, FstNode& out) const;

  // An exact lookup walking the nodes without building them, for the term
  // dictionary's hot path. kDamaged where node() would give an error on the
  // way (the caller walks again with node() for the error's text); every
  // other answer equals the one a walk with node() gives.
  enum class Lookup : uint8_t { kFound, kAbsent, kDamaged };
  Lookup find(std::span<const uint8_t> key, uint64_t* value) const;

  // Number of keys, as the footer states it.
  uint64_t len() const { return num_keys_; }
  uint64_t version() const { return version_; }
  uint64_t fst_type() const { return type_; }
  uint64_t root_address() const { return root_address_; }
  const OwnedBytes& as_bytes() const { return bytes_; }
  size_t size_in_bytes() const { return bytes_.len(); }

 private:
  Fst() = default;
  OwnedBytes bytes_;
  uint64_t version_ = 0;
  uint64_t type_ = 0;
  uint64_t root_address_ = 0;
  uint64_t num_keys_ = 0;
};

}  // namespace quillon
