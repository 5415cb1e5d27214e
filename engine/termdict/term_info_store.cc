/*
 * Stores the TermInfo of each term by ordinal, in blocks of kTermInfoBlockLen terms. A block's
 * metadata holds its first TermInfo in full and three bit widths; the other terms are bit-packed
 * as differences from that first one. The writer collects a block, packs it in flush_block and
 * joins metadata and records in serialize_into. On reading, open_bytes checks every block's
 * metadata against the records, which lets get go straight to a record. Only range starts are
 * packed and an end is the next term's start, so ranges within a block must follow each other
 * without gaps.
 */
#include "engine/termdict/term_info_store.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"

namespace quillon {
namespace {

// The `nbits`-wide value at bit `pos` of [data, data + len); bytes beyond the
// end count as 0. Widths up to 64 are read, since the writer uses 64 for
// offset differences of 2^56 or more.
uint64_t read_bits(const uint8_t* data, size_t len, uint64_t pos, uint8_t nbits) {
  if (nbits == 0) return 0;
  const uint64_t byte = pos / 8;
  const unsigned shift = static_cast<unsigned>(pos % 8);
  uint64_t word = 0;
  if (byte + 8 <= len) {
    std::memcpy(&word, data + byte, 8);
  } else {
    for (uint64_t k = 0; k < 8 && byte + k < len; ++k) word |= uint64_t{data[byte + k]} << (8 * k);
  }
  uint64_t v = word >> shift;
  // The value reaches into a ninth byte. With shift 5 and width 64, the word gives 59 bits and the
  // ninth byte the top 5. The shift is at least 1 here, so 64 - shift stays below 64.
  if (shift + nbits > 64) {
    const uint64_t high = byte + 8 < len ? data[byte + 8] : 0;
    v |= high << (64 - shift);
  }
  // Width 64 needs no mask, and shifting by 64 to build one would be undefined.
  return nbits == 64 ? v : v & ((uint64_t{1} << nbits) - 1);
}

// Packs values least-significant bit first, 64 bits at a time.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void write(uint64_t value, uint8_t nbits) {
    if (nbits == 0) return;
    // Bits above the width would spill into the values written next.
    if (nbits < 64) value &= (uint64_t{1} << nbits) - 1;
    if (used_ + nbits >= 64) {
      buffer_ |= used_ == 64 ? 0 : value << used_;
      put_u64_le(out_, buffer_);
      const unsigned spill = used_ + nbits - 64;
      // Keeps the bits that did not fit. With 60 bits used and a width of 7, the low 4 fill the
      // word and value >> 4 leaves 3. With no bits used the shift would be 64, which is undefined,
      // and nothing is left over.
      buffer_ = (used_ == 0 || spill == 0) ? 0 : value >> (64 - used_);
      used_ = spill;
    } else {
      buffer_ |= value << used_;
      used_ += nbits;
    }
  }
  // Writes the bytes that hold the remaining bits.
  void close() {
    // Rounds up to whole bytes: 9 bits take 2 bytes, 0 bits take none. The next block therefore
    // starts on a byte boundary, as its byte offset requires.
    const unsigned nbytes = (used_ + 7) / 8;
    for (unsigned k = 0; k < nbytes; ++k) out_.push_back(static_cast<uint8_t>(buffer_ >> (8 * k)));
    buffer_ = 0;
    used_ = 0;
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t buffer_ = 0;
  unsigned used_ = 0;
};

QuillonError corrupt(std::string what) { return DataCorruption::comment_only("Term info store: " + what); }

}  // namespace

// Writes 39 bytes: starts as u64, but the first term's lengths as u32, so a longer one panics
// instead of being cut. Other terms have no such limit, since their offsets may be 64 bits wide.
void TermInfoBlockMeta::serialize_into(std::vector<uint8_t>& out) const {
  put_u64_le(out, offset);
  put_u32_le(out, ref_term_info.doc_freq);
  put_u64_le(out, ref_term_info.postings_range.start);
  const uint64_t postings_len = ref_term_info.postings_range.len();
  const uint64_t positions_len = ref_term_info.positions_range.len();
  if (postings_len > UINT32_MAX) panic("assertion failed: postings length of a block's first term fits in u32");
  if (positions_len > UINT32_MAX) panic("assertion failed: positions length of a block's first term fits in u32");
  put_u32_le(out, static_cast<uint32_t>(postings_len));
  put_u64_le(out, ref_term_info.positions_range.start);
  put_u32_le(out, static_cast<uint32_t>(positions_len));
  out.push_back(doc_freq_nbits);
  out.push_back(postings_offset_nbits);
  out.push_back(positions_offset_nbits);
}

// Reads the fields at the fixed positions serialize_into gives them, so the two must change
// together. `b` must have a full record behind it; the widths are taken as they are and are
// checked in open_bytes.
TermInfoBlockMeta TermInfoBlockMeta::deserialize(const uint8_t* b) {
  TermInfoBlockMeta m;
  m.offset = get_u64_le(b);
  m.ref_term_info.doc_freq = get_u32_le(b + 8);
  m.ref_term_info.postings_range.start = get_u64_le(b + 12);
  m.ref_term_info.postings_range.end = m.ref_term_info.postings_range.start + get_u32_le(b + 20);
  m.ref_term_info.positions_range.start = get_u64_le(b + 24);
  m.ref_term_info.positions_range.end = m.ref_term_info.positions_range.start + get_u32_le(b + 32);
  m.doc_freq_nbits = b[36];
  m.postings_offset_nbits = b[37];
  m.positions_offset_nbits = b[38];
  return m;
}

// ---- reading ----------------------------------------------------------------

Result<TermInfoStore> TermInfoStore::open(const FileSlice& slice) {
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, slice.read_bytes());
  return open_bytes(std::move(bytes));
}

Result<TermInfoStore> TermInfoStore::open_bytes(OwnedBytes bytes) {
  // The header is two u64 values, metadata length and term count; fewer bytes are reported as an
  // unexpected end of input.
  if (bytes.len() < 16) return QuillonError::from_io_error(unexpected_eof());
  const uint64_t meta_len = get_u64_le(bytes.data());
  const uint64_t num_terms = get_u64_le(bytes.data() + 8);
  bytes.advance(16);
  if (meta_len > bytes.len()) {
    return corrupt("block metadata of " + std::to_string(meta_len) + " bytes exceeds the " +
                   std::to_string(bytes.len()) + " bytes of the store");
  }
  // Rounds up without adding to num_terms first, which could overflow for a damaged count.
  const uint64_t num_blocks = num_terms / kTermInfoBlockLen + (num_terms % kTermInfoBlockLen != 0 ? 1 : 0);
  // Divides rather than multiplying num_blocks by the record size, so a huge count cannot wrap
  // around and pass.
  if (num_blocks > meta_len / TermInfoBlockMeta::kSize) {
    return corrupt("block metadata of " + std::to_string(meta_len) + " bytes cannot describe " +
                   std::to_string(num_terms) + " terms");
  }
  TermInfoStore store;
  store.num_terms_ = num_terms;
  auto [meta, records] = bytes.split(meta_len);
  store.block_meta_ = std::move(meta);
  store.records_ = std::move(records);
  const uint64_t records_len = store.records_.len();
  for (uint64_t b = 0; b < num_blocks; ++b) {
    const TermInfoBlockMeta m = TermInfoBlockMeta::deserialize(store.block_meta_.data() + b * TermInfoBlockMeta::kSize);
    // read_bits handles widths up to 64 only; a larger one would shift out of range.
    if (m.doc_freq_nbits > 64 || m.postings_offset_nbits > 64 || m.positions_offset_nbits > 64) {
      return corrupt("bit width above 64 in block " + std::to_string(b));
    }
    const uint64_t n = std::min<uint64_t>(kTermInfoBlockLen, num_terms - b * kTermInfoBlockLen);
    // The first term has no record, and a closing pair of end offsets follows the last one. Three
    // terms with widths 7, 5 and 4 need 2 * 16 + 7 + 5 = 44 bits, so 6 bytes. n is at least 1, so
    // n - 1 cannot wrap.
    const uint64_t bits = (n - 1) * m.record_bits() + m.postings_offset_nbits + m.positions_offset_nbits;
    const uint64_t need = (bits + 7) / 8;
    // The offset is tested first, so the subtraction cannot go below zero.
    if (m.offset > records_len || need > records_len - m.offset) {
      return corrupt("records of block " + std::to_string(b) + " lie beyond the store");
    }
  }
  return store;
}

Result<TermInfo> TermInfoStore::get(uint64_t ord) const {
  if (ord >= num_terms_) {
    return corrupt("term ordinal " + std::to_string(ord) + " is beyond the " + std::to_string(num_terms_) +
                   " terms of the dictionary");
  }
  const uint64_t block = ord / kTermInfoBlockLen;
  const uint64_t i = ord % kTermInfoBlockLen;
  // In range: open() checked the metadata of every block.
  const TermInfoBlockMeta m = TermInfoBlockMeta::deserialize(block_meta_.data() + block * TermInfoBlockMeta::kSize);
  if (i == 0) return m.ref_term_info;
  const uint8_t* data = records_.data() + m.offset;
  // Runs to the end of all records, not of the block; bits of a following block that get loaded
  // are masked off.
  const size_t len = records_.len() - m.offset;
  const uint64_t w = m.record_bits();
  const uint8_t p = m.postings_offset_nbits, q = m.positions_offset_nbits, d = m.doc_freq_nbits;
  // Record i - 1 belongs to term i. With widths 7, 5 and 4, term 2 starts at bit 16: postings at
  // 16, positions at 23, doc_freq at 28, and its ends at 32 and 39.
  const uint64_t at = (i - 1) * w;
  const uint64_t postings_ref = m.ref_term_info.postings_range.start;
  const uint64_t positions_ref = m.ref_term_info.positions_range.start;
  TermInfo info;
  info.postings_range.start = postings_ref + read_bits(data, len, at, p);
  info.positions_range.start = positions_ref + read_bits(data, len, at + p, q);
  info.doc_freq = static_cast<uint32_t>(read_bits(data, len, at + p + q, d));
  // The end is the start field one record further on; for the block's last term this is the
  // closing pair.
  info.postings_range.end = postings_ref + read_bits(data, len, at + w, p);
  info.positions_range.end = positions_ref + read_bits(data, len, at + w + p, q);
  return info;
}

// ---- writing ----------------------------------------------------------------

TermInfoStoreWriter::TermInfoStoreWriter() { pending_.reserve(kTermInfoBlockLen); }

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  ++num_terms_;
  pending_.push_back(info);
  if (pending_.size() == kTermInfoBlockLen) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  // Happens when the term count is a multiple of the block length, or zero, and serialize_into
  // flushes again.
  if (pending_.empty()) return;
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  // With consecutive ranges the last end is the largest difference in the block, so its width fits
  // all the starts too.
  const uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
  const uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
  uint32_t max_doc_freq = 0;
  // Starts at 1 because the first doc_freq is kept whole in the metadata and should not widen the
  // records.
  for (size_t k = 1; k < pending_.size(); ++k) max_doc_freq = std::max(max_doc_freq, pending_[k].doc_freq);
  constexpr uint64_t kWide = uint64_t{1} << 56;
  TermInfoBlockMeta meta;
  // Taken before any record is appended, so it is the byte where this block begins.
  meta.offset = records_.size();
  meta.ref_term_info = ref;
  meta.doc_freq_nbits = term_info_num_bits(max_doc_freq);
  meta.postings_offset_nbits = postings_end >= kWide ? 64 : term_info_num_bits(postings_end);
  meta.positions_offset_nbits = positions_end >= kWide ? 64 : term_info_num_bits(positions_end);
  meta.serialize_into(block_meta_);

  BitWriter bits(records_);
  for (size_t k = 1; k < pending_.size(); ++k) {
    const TermInfo& t = pending_[k];
    bits.write(t.postings_range.start - ref.postings_range.start, meta.postings_offset_nbits);
    bits.write(t.positions_range.start - ref.positions_range.start, meta.positions_offset_nbits);
    bits.write(t.doc_freq, meta.doc_freq_nbits);
  }
  // Closes the last range. For postings 10..15, 15..22 and 22..30 the starts give 5 and 12 and
  // this adds 20, so the last term reads back as 22..30.
  bits.write(postings_end, meta.postings_offset_nbits);
  bits.write(positions_end, meta.positions_offset_nbits);
  bits.close();
  pending_.clear();
}

// Packs the last, possibly short, block and appends the whole store to `out`. No term may be
// written afterwards: get finds blocks by dividing the ordinal, so only the final block may be
// short.
void TermInfoStoreWriter::serialize_into(std::vector<uint8_t>& out) {
  flush_block();
  put_u64_le(out, block_meta_.size());
  put_u64_le(out, num_terms_);
  out.insert(out.end(), block_meta_.begin(), block_meta_.end());
  out.insert(out.end(), records_.begin(), records_.end());
}

}  // namespace quillon
