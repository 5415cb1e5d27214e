#include "engine/postings/block_segment_postings.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "engine/common/vint.h"

namespace quillon {

namespace {

QuillonError corrupt(std::string comment) { return DataCorruption::comment_only("postings: " + std::move(comment)); }

}  // namespace

BlockSegmentPostings::BlockSegmentPostings() {
  std::fill(std::begin(docs_), std::end(docs_), TERMINATED);
  std::fill(std::begin(freqs_), std::end(freqs_), 1u);
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings postings;
  postings.block_loaded_ = true;
  return postings;
}

Result<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq, const FileSlice& data,
                                                        IndexRecordOption record_option,
                                                        IndexRecordOption requested_option, uint32_t max_doc) {
  BlockSegmentPostings postings;
  QUILLON_TRY(open_into(postings, doc_freq, data, record_option, requested_option, max_doc));
  return postings;
}

Result<void> BlockSegmentPostings::open_into(BlockSegmentPostings& postings, uint32_t doc_freq, const FileSlice& data,
                                             IndexRecordOption record_option, IndexRecordOption requested_option,
                                             uint32_t max_doc) {
  postings.doc_limit_ = std::min(max_doc, TERMINATED);
  if (doc_freq > postings.doc_limit_) {
    return corrupt(std::to_string(doc_freq) + " documents in a segment of " + std::to_string(postings.doc_limit_));
  }
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, data.read_bytes());
  OwnedBytes skip_data;
  IndexRecordOption term_option = record_option;
  const uint64_t num_blocks = doc_freq / POSTINGS_BLOCK_LEN;
  if (num_blocks > 0) {
    const uint8_t* pos = bytes.begin();
    auto skip_len = VInt::read_u64(&pos, bytes.end());
    if (!skip_len.ok()) return QuillonError::from_io_error(std::move(skip_len).error());
    bytes.advance(static_cast<size_t>(pos - bytes.begin()));
    if (skip_len.value() > bytes.len()) {
      return corrupt("skip length " + std::to_string(skip_len.value()) + " beyond the " +
                     std::to_string(bytes.len()) + " bytes of the list");
    }
    // Entries of fewer than 8 bytes: a term written without frequencies in
    // a field that has them (the non-text terms of a JSON field).
    if (skip_len.value() < 8 * num_blocks) term_option = IndexRecordOption::kBasic;
    if (skip_len.value() != skip_entry_size(term_option) * num_blocks) {
      return corrupt("skip length " + std::to_string(skip_len.value()) + " does not fit " +
                     std::to_string(num_blocks) + " blocks");
    }
    std::tie(skip_data, bytes) = bytes.split(static_cast<size_t>(skip_len.value()));
  }

  postings.doc_freq_ = doc_freq;
  if (term_option == IndexRecordOption::kBasic) {
    postings.freq_reading_option_ = FreqReadingOption::kNoFreq;
  } else if (has_freq(requested_option)) {
    postings.freq_reading_option_ = FreqReadingOption::kReadFreq;
  } else {
    postings.freq_reading_option_ = FreqReadingOption::kSkipFreq;
  }
  postings.data_ = std::move(bytes);
  // The reader keeps these bytes alive.
  const uint8_t* entry = skip_data.data();
  postings.skip_reader_ = SkipReader(std::move(skip_data), doc_freq, term_option);

  // Every skip entry, without decoding its block, straight from the entry
  // bytes (the layout SkipReader reads): a long list has many.
  const size_t entry_size = skip_entry_size(term_option);
  uint32_t previous = 0;
  uint64_t byte_offset = 0;
  for (uint64_t block = 0; block < num_blocks; ++block, entry += entry_size) {
    const uint32_t last_doc = static_cast<uint32_t>(entry[0]) | static_cast<uint32_t>(entry[1]) << 8 |
                              static_cast<uint32_t>(entry[2]) << 16 | static_cast<uint32_t>(entry[3]) << 24;
    const bool strict_delta = (entry[4] & 0x40) != 0;
    const uint32_t doc_bits = entry[4] & 0x1F;
    const uint32_t tf_bits = term_option == IndexRecordOption::kBasic ? 0 : entry[5];
    // Strictly increasing documents: a block ends at least 128 after the
    // previous one (at 127 for the first).
    const uint32_t lowest = strict_delta ? (block == 0 ? 127 : previous + 128) : previous;
    if (last_doc >= postings.doc_limit_ || last_doc < lowest) {
      return corrupt("block " + std::to_string(block) + " ends at document " + std::to_string(last_doc));
    }
    if (tf_bits > 32) return corrupt("frequency width " + std::to_string(tf_bits));
    byte_offset += 16 * static_cast<uint64_t>(doc_bits + tf_bits);
    if (byte_offset > postings.data_.len()) {
      return corrupt("block " + std::to_string(block) + " runs past the end of the list");
    }
    previous = last_doc;
  }
  const uint32_t tail_len = static_cast<uint32_t>(doc_freq - num_blocks * POSTINGS_BLOCK_LEN);
  if (tail_len > 0 && !postings.decode_tail(byte_offset, tail_len, previous)) {
    return corrupt("the documents after the last full block are damaged or reach beyond the segment's " +
                   std::to_string(postings.doc_limit_) + " documents");
  }
  // The first block is decoded here, where its damage can still be
  // returned; a tail first block was decoded by the check above.
  if (num_blocks > 0 && !postings.decode_bitpacked()) {
    return corrupt("the first block's documents do not end at its skip entry's last document");
  }
  postings.block_loaded_ = true;
  return {};
}

namespace {

constexpr uint64_t kStopBits = 0x8080808080808080ull;

// The next 8 bytes when each is a whole one-byte VInt (stop bit set), the
// values in the low 7 bits of each byte; nothing otherwise.
inline bool eight_one_byte_vints(const uint8_t* pos, const uint8_t* end, uint64_t* values) {
  if (end - pos < 8) return false;
  uint64_t word;
  std::memcpy(&word, pos, sizeof(word));
  if ((word & kStopBits) != kStopBits) return false;
  *values = word & ~kStopBits;
  return true;
}

// Whether one of the 8 bytes is 0 (bytes below 0x80 only).
inline bool has_zero_byte(uint64_t bytes) { return ((bytes - 0x0101010101010101ull) & ~bytes & kStopBits) != 0; }

}  // namespace

bool BlockSegmentPostings::decode_tail(uint64_t offset, uint32_t num_docs, uint32_t start_doc) {
  if (offset > data_.len()) return false;
  const uint8_t* pos = data_.begin() + offset;
  const uint8_t* end = data_.end();
  uint64_t doc = start_doc;
  uint32_t i = 0;
  while (i < num_docs) {
    // Dense lists: 8 one-byte deltas, none of them 0, at a time. Anything
    // else takes the one-value path below, which applies every rule.
    uint64_t deltas;
    if (num_docs - i >= 8 && eight_one_byte_vints(pos, end, &deltas) && !has_zero_byte(deltas)) {
      for (uint32_t k = 0; k < 8; ++k, deltas >>= 8) {
        doc += deltas & 0x7F;
        docs_[i + k] = static_cast<uint32_t>(doc);
      }
      // Documents only grow: the last one decides.
      if (doc >= doc_limit_) return false;
      pos += 8;
      i += 8;
      continue;
    }
    uint32_t delta;
    if (!VInt::try_read_u32(&pos, end, &delta)) return false;
    // Only the first document of a list without full blocks may repeat its
    // base (document 0); every later one comes strictly after.
    if (delta == 0 && (i > 0 || start_doc != 0)) return false;
    doc += delta;
    if (doc >= doc_limit_) return false;
    docs_[i] = static_cast<uint32_t>(doc);
    ++i;
  }
  std::fill(docs_ + num_docs, std::end(docs_), TERMINATED);
  freqs_decoded_ = false;
  if (freq_reading_option_ == FreqReadingOption::kReadFreq && pos != end) {
    std::fill(freqs_ + num_docs, std::end(freqs_), TERMINATED);
    i = 0;
    while (i < num_docs) {
      uint64_t freqs;
      if (num_docs - i >= 8 && eight_one_byte_vints(pos, end, &freqs)) {
        for (uint32_t k = 0; k < 8; ++k, freqs >>= 8) freqs_[i + k] = static_cast<uint32_t>(freqs & 0x7F);
        pos += 8;
        i += 8;
        continue;
      }
      if (!VInt::try_read_u32(&pos, end, &freqs_[i])) return false;
      ++i;
    }
    freqs_decoded_ = true;
  }
  block_len_ = num_docs;
  return true;
}

bool BlockSegmentPostings::decode_bitpacked() {
  const BlockInfo& info = skip_reader_.block_info();
  const uint8_t* in = data_.data() + skip_reader_.byte_offset();
  const uint32_t previous = skip_reader_.last_doc_in_previous_block();
  if (info.strict_delta) {
    codec_.decompress_strictly_sorted(previous == 0 ? UINT32_MAX : previous, in, info.doc_bits, docs_);
  } else {
    codec_.decompress_sorted(previous, in, info.doc_bits, docs_);
  }
  // The block must end on its skip entry's last document. Below 24 bits the
  // 128 deltas cannot wrap around 2^32, so the documents then also increase
  // from `previous`; wider blocks are checked one by one.
  bool intact = docs_[POSTINGS_BLOCK_LEN - 1] == skip_reader_.last_doc_in_block();
  if (intact && info.doc_bits >= 24) {
    const uint32_t step = info.strict_delta ? 1 : 0;
    if (previous != 0 && docs_[0] < previous + step) intact = false;
    for (size_t i = 1; i < POSTINGS_BLOCK_LEN; ++i) {
      if (docs_[i] < docs_[i - 1] + step) intact = false;
    }
  }
  if (!intact) return false;
  freqs_decoded_ = false;
  if (freq_reading_option_ == FreqReadingOption::kReadFreq) {
    codec_.decompress(in + compressed_block_size(info.doc_bits), info.tf_bits, freqs_);
    if (info.strict_delta) {
      for (uint32_t& freq : freqs_) freq += 1;
    }
    freqs_decoded_ = true;
  }
  block_len_ = POSTINGS_BLOCK_LEN;
  return true;
}

void BlockSegmentPostings::load_block() {
  if (block_loaded_) return;
  ++block_generation_;
  block_loaded_ = true;
  if (damaged_) return;
  const BlockInfo& info = skip_reader_.block_info();
  if (info.kind == BlockInfo::Kind::kBitPacked) {
    // Seen only now, where no error can be returned: the list ends here
    // rather than hand out documents outside it.
    if (!decode_bitpacked()) stop_at_damage();
  } else if (info.num_docs == 0) {
    std::fill(std::begin(docs_), std::end(docs_), TERMINATED);
    block_len_ = 0;
    freqs_decoded_ = false;
  } else if (!decode_tail(skip_reader_.byte_offset(), info.num_docs, skip_reader_.last_doc_in_previous_block())) {
    // Checked when the list was opened: the mapped file changed since.
    stop_at_damage();
  }
}

void BlockSegmentPostings::stop_at_damage() {
  damaged_ = true;
  std::fill(std::begin(docs_), std::end(docs_), TERMINATED);
  std::fill(std::begin(freqs_), std::end(freqs_), 1u);
  block_len_ = 0;
  freqs_decoded_ = false;
  block_max_score_cache_.reset();
  // The skip entries were all checked at opening: walking them is safe, and
  // leaves the reader where an exhausted list's stands.
  while (skip_reader_.byte_offset() != UINT64_MAX) skip_reader_.advance();
}

void BlockSegmentPostings::advance() {
  skip_reader_.advance();
  block_max_score_cache_.reset();
  block_loaded_ = false;
  load_block();
}

size_t BlockSegmentPostings::seek_other_block(uint32_t target) {
  if (skip_reader_.seek(target)) {
    block_max_score_cache_.reset();
    block_loaded_ = false;
  }
  load_block();
  return search_block(target);
}

}  // namespace quillon
