// TermInfoStore: the TermInfo of every term of a field, indexed by term
// ordinal, bit-packed in blocks of 256.
//
// Layout: u64 M (length of the block metadata), u64 N (number of terms),
// M bytes of 39-byte TermInfoBlockMeta (one per block), then the records of
// all blocks. A block's records hold, for terms 1 to n-1 of the block,
// [postings start - ref: P bits][positions start - ref: Q bits][doc_freq: D
// bits], then the end record [last postings end - ref: P][last positions end
// - ref: Q], packed least-significant bit first; each block starts on a byte.
// The block's first term is kept whole in its metadata.
//
// The store is opened in place; the block metadata is checked once when it is
// opened (O(N / 256)), so that every lookup stays within the bytes.
//
// Thread safety: TermInfoStore is immutable; the writer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/termdict/term_info.h"

namespace quillon {

inline constexpr uint64_t kTermInfoBlockLen = 256;

struct TermInfoBlockMeta {
  static constexpr size_t kSize = 39;

  uint64_t offset = 0;  // of the block's records within the records area
  TermInfo ref_term_info;
  uint8_t doc_freq_nbits = 0;  // D
  uint8_t postings_offset_nbits = 0;  // P
  uint8_t positions_offset_nbits = 0;  // Q

  void serialize_into(std::vector<uint8_t>& out) const;
  // REQUIRES: bytes.size() >= kSize.
  static TermInfoBlockMeta deserialize(const uint8_t* bytes);
  uint32_t record_bits() const {
    return uint32_t{doc_freq_nbits} + postings_offset_nbits + positions_offset_nbits;
  }
};

class TermInfoStore {
 public:
  TermInfoStore() = default;
  // Short headers give the I/O error "failed to fill whole buffer"; metadata
  // that does not fit the bytes gives DataCorruption.
  static Result<TermInfoStore> open(const FileSlice& slice);
  static Result<TermInfoStore> open_bytes(OwnedBytes bytes);

  uint64_t num_terms() const { return num_terms_; }
  // The TermInfo of ordinal `ord`; DataCorruption when ord >= num_terms()
  // (ordinals come from the dictionary's bytes).
  Result<TermInfo> get(uint64_t ord) const;

 private:
  uint64_t num_terms_ = 0;
  OwnedBytes block_meta_;
  OwnedBytes records_;
};

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter();

  void write_term_info(const TermInfo& info);
  // Packs the pending TermInfos (at least one) into a block.
  void flush_block();
  // Flushes a partial block and appends the whole store to `out`.
  void serialize_into(std::vector<uint8_t>& out);

  uint64_t num_terms() const { return num_terms_; }
  const std::vector<uint8_t>& block_meta_bytes() const { return block_meta_; }
  const std::vector<uint8_t>& records_bytes() const { return records_; }

 private:
  uint64_t num_terms_ = 0;
  std::vector<TermInfo> pending_;
  std::vector<uint8_t> block_meta_;
  std::vector<uint8_t> records_;
};

// The number of significant bits of `v` (0 for 0).
inline uint8_t term_info_num_bits(uint64_t v) {
  return v == 0 ? 0 : static_cast<uint8_t>(64 - __builtin_clzll(v));
}

}  // namespace quillon
