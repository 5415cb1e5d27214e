// Reading sorted string tables: SSTableDictionary (one opened table),
// SSTableStreamer (ordered keys within bounds) and term ordinals.
//
// Versions 2 and 3 are read. Opening reads the 20-byte footer and the index;
// the data blocks stay in the file and are read only for the block range a
// request needs.
//
// Errors: opening gives the I/O errors "failed to fill whole buffer" (unexpected
// end), "SSTable corruption" (invalid data) and "Unsupported sstable version,
// expected one of [2, 3], found N" (other); reads give the block errors of
// BlockReader and DataCorruption for damaged blocks.
//
// A streamer's advance() answers only true or false, as its callers expect;
// a block that cannot be read ends the stream with a sticky error(), which
// callers must check once advance() says false, so that damage is never taken
// for the end of the table.
//
// Thread safety: an opened dictionary is immutable and may be read by any
// number of threads; each streamer belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/sstable/delta.h"
#include "engine/sstable/sstable_index.h"
#include "engine/sstable/value_codec.h"

namespace quillon {

// One end of a key range.
struct KeyBound {
  enum class Kind : uint8_t { kUnbounded, kIncluded, kExcluded };
  Kind kind = Kind::kUnbounded;
  std::vector<uint8_t> key;

  static KeyBound unbounded() { return {}; }
  static KeyBound included(std::span<const uint8_t> k) { return {Kind::kIncluded, {k.begin(), k.end()}}; }
  static KeyBound excluded(std::span<const uint8_t> k) { return {Kind::kExcluded, {k.begin(), k.end()}}; }
  static KeyBound included(std::string_view k) { return {Kind::kIncluded, {k.begin(), k.end()}}; }
  static KeyBound excluded(std::string_view k) { return {Kind::kExcluded, {k.begin(), k.end()}}; }
  bool is_unbounded() const { return kind == Kind::kUnbounded; }
};

namespace sstable {
// Whether `key` lies below the lower bound (must be skipped) / above the
// upper bound (ends the stream).
bool below_lower(const KeyBound& lower, std::span<const uint8_t> key);
bool above_upper(const KeyBound& upper, std::span<const uint8_t> key);
}  // namespace sstable

template <class VR>
class SSTableStreamer {
 public:
  // A streamer over the blocks in `data`; `ord_before_first` is the ordinal
  // just before the first key read (nothing when that key is ordinal 0).
  SSTableStreamer(OwnedBytes data, KeyBound lower, KeyBound upper, std::optional<uint64_t> ord_before_first)
      : reader_(std::move(data)), lower_(std::move(lower)), upper_(std::move(upper)), term_ord_(ord_before_first) {}
  // A streamer that yields nothing.
  static SSTableStreamer empty() { return SSTableStreamer(OwnedBytes(), {}, {}, std::nullopt); }

  // Moves to the next key inside the bounds; false when there is none, or
  // when a block could not be read (then error() holds the error).
  bool advance() {
    if (done_) return false;
    while (true) {
      auto more = reader_.advance();
      if (!more.ok()) {
        error_ = std::move(more).error();
        done_ = true;
        return false;
      }
      if (!*more) {
        done_ = true;
        return false;
      }
      term_ord_ = term_ord_ ? *term_ord_ + 1 : 0;
      const auto key = reader_.key();
      if (!lower_.is_unbounded()) {
        if (sstable::below_lower(lower_, key)) continue;
        lower_ = KeyBound::unbounded();
      }
      if (sstable::above_upper(upper_, key)) {
        done_ = true;
        return false;
      }
      return true;
    }
  }

  std::span<const uint8_t> key() const { return reader_.key(); }
  typename VR::Value value() const { return reader_.value(); }
  // The position of the current key in the whole table.
  uint64_t term_ord() const { return term_ord_.value_or(0); }

  // The error that ended the stream, if any.
  const std::optional<QuillonError>& error() const { return error_; }
  Result<void> status() const {
    if (error_) return *error_;
    return {};
  }

 private:
  DeltaReader<VR> reader_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<uint64_t> term_ord_;
  bool done_ = false;
  std::optional<QuillonError> error_;
};

// Where a key stands in a table: present or not, and its ordinal, or that of
// the first key greater than it.
struct TermOrdinal {
  bool present = false;
  uint64_t ordinal = 0;
  bool operator==(const TermOrdinal&) const = default;
};

class SSTableDictionary {
 public:
  static Result<SSTableDictionary> open(const FileSlice& table);

  uint64_t num_terms() const { return num_terms_; }
  const SSTableIndex& index() const { return *index_; }
  // The data blocks and the end marker: [0, index offset).
  const FileSlice& data() const { return data_; }

  // The key's ordinal if present, else the ordinal of the first key above
  // it; (absent, 2^64 - 1) when no block key is that large. Reads one block.
  template <class VR = VoidValueReader>
  Result<TermOrdinal> term_ord(std::span<const uint8_t> key) const;
  template <class VR = VoidValueReader>
  Result<TermOrdinal> term_ord(std::string_view key) const {
    return term_ord<VR>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }

  // Replaces `out` with the key of ordinal `ord` of a void-valued table (a
  // column dictionary); false, leaving `out` alone, when ord >= num_terms().
  // Reads the one block holding the ordinal. A table that ends before an
  // ordinal its footer promises is DataCorruption.
  Result<bool> ord_to_term(uint64_t ord, std::vector<uint8_t>& out) const;

  // A streamer over the blocks the bounds need; with a limit, at most the
  // blocks holding the `limit` terms after the first block. Ordinals are
  // positions in the whole table. A failed read of the bytes is returned.
  template <class VR>
  Result<SSTableStreamer<VR>> block_range_for_key_range(const KeyBound& lower, const KeyBound& upper,
                                                        std::optional<uint64_t> limit = std::nullopt) const {
    QUILLON_TRY_ASSIGN(auto plan, plan_range(lower, upper, limit));
    if (!plan) return SSTableStreamer<VR>::empty();
    return SSTableStreamer<VR>(std::move(plan->bytes), lower, upper, plan->ord_before_first);
  }
  template <class VR>
  Result<SSTableStreamer<VR>> stream_range(const KeyBound& lower, const KeyBound& upper) const {
    return block_range_for_key_range<VR>(lower, upper);
  }
  // Every key of the table.
  template <class VR>
  Result<SSTableStreamer<VR>> stream() const {
    return block_range_for_key_range<VR>(KeyBound::unbounded(), KeyBound::unbounded());
  }

 private:
  struct RangePlan {
    OwnedBytes bytes;
    std::optional<uint64_t> ord_before_first;
  };
  SSTableDictionary(FileSlice data, std::shared_ptr<const SSTableIndex> index, uint64_t num_terms)
      : data_(std::move(data)), index_(std::move(index)), num_terms_(num_terms) {}
  Result<std::optional<RangePlan>> plan_range(const KeyBound& lower, const KeyBound& upper,
                                              std::optional<uint64_t> limit) const;
  // The bytes of one block, checked against the data.
  Result<OwnedBytes> read_range(uint64_t start, uint64_t end) const;

  FileSlice data_;
  std::shared_ptr<const SSTableIndex> index_;
  uint64_t num_terms_ = 0;
};

template <class VR>
Result<TermOrdinal> SSTableDictionary::term_ord(std::span<const uint8_t> key) const {
  QUILLON_TRY_ASSIGN(const auto addr, index_->get_block_with_key(key));
  if (!addr) return TermOrdinal{false, UINT64_MAX};
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, read_range(addr->start, addr->end));
  DeltaReader<VR> reader(std::move(bytes));
  uint64_t count = 0;
  size_t matched = 0;
  while (true) {
    QUILLON_TRY_ASSIGN(const bool more, reader.advance());
    if (!more) break;
    const size_t keep = reader.common_prefix_len();
    if (keep > matched) {
      ++count;
      continue;
    }
    if (keep < matched) return TermOrdinal{false, addr->first_ordinal + count};
    const auto suffix = reader.suffix();
    const auto rest = key.subspan(matched);
    const size_t n = std::min(suffix.size(), rest.size());
    size_t i = 0;
    while (i < n && suffix[i] == rest[i]) ++i;
    if (i < n) {
      if (suffix[i] > rest[i]) return TermOrdinal{false, addr->first_ordinal + count};
      matched += i;
      ++count;
      continue;
    }
    matched += i;
    if (matched == key.size()) {
      return TermOrdinal{reader.key().size() == key.size(), addr->first_ordinal + count};
    }
    ++count;
  }
  return TermOrdinal{false, addr->first_ordinal + count};
}

}  // namespace quillon
