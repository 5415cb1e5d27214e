/*
 * Opens a sorted string table from its footer and finds the data blocks for a term ordinal or a
 * key range. open() splits the file into data, index and footer and picks the index form by
 * version. Lookups then ask index_ for block addresses, and read_range checks these against the
 * data before reading. A plan covers whole blocks, so its first and last block may hold keys
 * outside the bounds; below_lower and above_upper make that test per key.
 */
#include "engine/sstable/sstable_dictionary.h"

#include <algorithm>
#include <string>

#include "engine/common/little_endian.h"
#include "engine/sstable/sstable_writer.h"

namespace quillon {

namespace {

QuillonError open_corruption() {
  return QuillonError::from_io_error(IoError(IoErrorKind::kInvalidData, "SSTable corruption"));
}

// Orders by unsigned bytes, and a key that is a prefix of another comes first: "ab" is less than
// "abc".
int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

namespace sstable {

// An excluded bound counts an equal key as below it. With the lower bound "b", the key "b" is
// below when the bound is excluded and inside when it is included.
bool below_lower(const KeyBound& lower, std::span<const uint8_t> key) {
  switch (lower.kind) {
    case KeyBound::Kind::kUnbounded:
      return false;
    case KeyBound::Kind::kIncluded:
      return compare(lower.key, key) > 0;
    case KeyBound::Kind::kExcluded:
      return compare(lower.key, key) >= 0;
  }
  return false;
}

bool above_upper(const KeyBound& upper, std::span<const uint8_t> key) {
  switch (upper.kind) {
    case KeyBound::Kind::kUnbounded:
      return false;
    case KeyBound::Kind::kIncluded:
      return compare(upper.key, key) < 0;
    case KeyBound::Kind::kExcluded:
      return compare(upper.key, key) <= 0;
  }
  return false;
}

}  // namespace sstable

Result<SSTableDictionary> SSTableDictionary::open(const FileSlice& table) {
  const size_t len = table.len();
  // Needed before the subtraction below, which would wrap around for a shorter file.
  if (len < kSSTableFooterLen) return QuillonError::from_io_error(unexpected_eof());
  auto footer = table.read_bytes_slice(len - kSSTableFooterLen, len);
  if (!footer.ok()) return QuillonError::from_io_error(std::move(footer).error());
  const uint64_t index_offset = get_le(footer->data(), 8);
  const uint64_t num_terms = get_le(footer->data() + 8, 8);
  const uint32_t version = static_cast<uint32_t>(get_le(footer->data() + 16, 4));
  if (version != 2 && version != 3) {
    return QuillonError::from_io_error(IoError(
        IoErrorKind::kOther, "Unsupported sstable version, expected one of [2, 3], found " + std::to_string(version)));
  }
  const uint64_t body_len = len - kSSTableFooterLen;
  // The offset comes from the file, so it is checked before it is used to split data from index.
  if (index_offset > body_len) return open_corruption();
  FileSlice data = table.slice(0, index_offset);
  auto index_bytes = table.read_bytes_slice(index_offset, body_len);
  if (!index_bytes.ok()) return QuillonError::from_io_error(std::move(index_bytes).error());

  if (version == 2) {
    auto v2 = SSTableIndexV2::load(std::move(index_bytes).value());
    if (!v2) return open_corruption();
    return SSTableDictionary(std::move(data), std::make_shared<const SSTableIndex>(std::move(*v2)), num_terms);
  }
  OwnedBytes index = std::move(index_bytes).value();
  if (index.len() < 8) return open_corruption();
  // A version 3 index ends with the 8-byte length of its fst. Zero means there is no fst, and the
  // whole data section up to index_offset is treated as one block.
  const uint64_t fst_len = get_le(index.data() + index.len() - 8, 8);
  if (fst_len == 0) {
    return SSTableDictionary(std::move(data), std::make_shared<const SSTableIndex>(SingleBlockIndex(index_offset)),
                             num_terms);
  }
  auto v3 = SSTableIndexV3::load(index.slice(0, index.len() - 8), fst_len);
  if (!v3) return open_corruption();
  return SSTableDictionary(std::move(data), std::make_shared<const SSTableIndex>(std::move(*v3)), num_terms);
}

// Addresses come from the stored index, so a reversed or overlong range gives an error value
// before the slice is read.
Result<OwnedBytes> SSTableDictionary::read_range(uint64_t start, uint64_t end) const {
  if (start > end || end > data_.len()) return sstable::corruption("block address outside the data");
  auto bytes = data_.read_bytes_slice(start, end);
  if (!bytes.ok()) return QuillonError::from_io_error(std::move(bytes).error());
  return std::move(bytes).value();
}

// Returns false for an ordinal past the last term. out is written only when the term is found, so
// false or an error leaves it as it was.
Result<bool> SSTableDictionary::ord_to_term(uint64_t ord, std::vector<uint8_t>& out) const {
  if (ord >= num_terms_) return false;
  const auto addr = index_->get_block(index_->locate_with_ord(ord));
  // A block that starts above ord is refused, because the count below would begin past ord and
  // never meet it.
  if (!addr || addr->first_ordinal > ord) return sstable::corruption("no block holds term ordinal " + std::to_string(ord));
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, read_range(addr->start, addr->end));
  DeltaReader<VoidValueReader> reader(std::move(bytes));
  // Keys are prefix-coded, so the block is read from its first entry: with first_ordinal 300,
  // ordinal 302 is the third entry.
  for (uint64_t current = addr->first_ordinal;; ++current) {
    QUILLON_TRY_ASSIGN(const bool more, reader.advance());
    if (!more) return sstable::corruption("block ends before term ordinal " + std::to_string(ord));
    if (current == ord) {
      const auto key = reader.key();
      out.assign(key.begin(), key.end());
      return true;
    }
  }
}

Result<std::optional<SSTableDictionary::RangePlan>> SSTableDictionary::plan_range(
    const KeyBound& lower, const KeyBound& upper, std::optional<uint64_t> limit) const {
  uint64_t first_block = 0;
  if (!lower.is_unbounded()) {
    QUILLON_TRY_ASSIGN(const auto b, index_->locate_with_key(lower.key));
    // No block can hold a key at or above the lower bound, so there is no plan. For the upper
    // bound a missing block instead leaves last_block empty, and the read runs to the end of the
    // data.
    if (!b) return std::optional<RangePlan>();
    first_block = *b;
  }
  std::optional<uint64_t> last_block;
  if (!upper.is_unbounded()) {
    QUILLON_TRY_ASSIGN(last_block, index_->locate_with_key(upper.key));
  }
  if (limit) {
    if (const auto next = index_->get_block(first_block + 1)) {
      // Matches may start anywhere in the first block, so the limit is counted from the next
      // block's first ordinal. With that at 300 and limit 10, reading through the block of ordinal
      // 310 suffices even if the first match is the last key of the first block. Without a next
      // block there is nothing to cut.
      const uint64_t by_limit = index_->locate_with_ord(next->first_ordinal + *limit);
      last_block = last_block ? std::min(*last_block, by_limit) : by_limit;
    }
  }

  const auto first_addr = index_->get_block(first_block);
  if (!first_addr) return sstable::corruption("block index names a missing block");
  const uint64_t start = lower.is_unbounded() ? 0 : first_addr->start;
  uint64_t end = data_.len();
  if (last_block) {
    const auto last_addr = index_->get_block(*last_block);
    if (!last_addr) return sstable::corruption("block index names a missing block");
    end = last_addr->end;
  }
  // The ordinal just before the first key read, so that counting up by one per key gives the right
  // ordinals. It stays empty when reading starts at ordinal 0, which has no predecessor.
  std::optional<uint64_t> ord_before_first;
  if (!lower.is_unbounded() && first_addr->first_ordinal > 0) ord_before_first = first_addr->first_ordinal - 1;
  // A last block before the first one leaves nothing to read.
  if (end < start) end = start;
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, read_range(start, end));
  return std::optional<RangePlan>(RangePlan{std::move(bytes), ord_before_first});
}

}  // namespace quillon
