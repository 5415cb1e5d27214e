/*
 * Maps keys and ordinals to table blocks, and builds the index that makes this possible. While
 * writing, each finished block is recorded with its last key, that key is shortened once the next
 * block's first key is known, and serialize() then emits the FST followed by the address store.
 * While reading, a key or ordinal is first turned into a block number and then into an address.
 * The block number is the entry's position, so keys and addresses must stay in the same order
 * throughout.
 */
#include "engine/sstable/sstable_index.h"

#include <algorithm>
#include <cstring>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/fst/fst_builder.h"
#include "engine/fst/fst_stream.h"
#include "engine/sstable/delta.h"

namespace quillon {

namespace {

bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// ---- Writing -------------------------------------------------------------------

namespace sstable_index_v3 {

void shortest_separator(std::vector<uint8_t>& last, std::span<const uint8_t> next_key) {
  if (!less(last, next_key)) panic("assertion failed: &left[..] < right");
  const size_t common =
      static_cast<size_t>(std::mismatch(last.begin(), last.end(), next_key.begin(), next_key.end()).first -
                          last.begin());
  if (common == last.size()) return;
  // The byte at `common` is already smaller than next_key's and stays as it is, which keeps the
  // result below next_key; raising a later byte puts it above the old key. For "apple" before
  // "banana", common is 0 and 'p' becomes 'q', giving "aq". A 0xFF byte cannot be raised and is
  // stepped over. If no byte qualifies, as with "abc" before "abd", the key stays whole.
  for (size_t j = common; j + 1 < last.size(); ++j) {
    if (last[j + 1] != 0xFF) {
      ++last[j + 1];
      last.resize(j + 2);
      return;
    }
  }
}

IoError fst_error_to_io(const FstError& error) {
  if (error.kind() == FstError::Kind::kIo && error.io_error()) return *error.io_error();
  return IoError(IoErrorKind::kOther, error.to_string());
}

}  // namespace sstable_index_v3

void SSTableIndexBuilder::add_block(std::span<const uint8_t> last_key, uint64_t start, uint64_t end,
                                    uint64_t first_ordinal) {
  entries_.push_back(Entry{std::vector<uint8_t>(last_key.begin(), last_key.end()), BlockAddr{start, end, first_ordinal}});
}

// Works on the most recent entry, so it must be called after add_block for one block and before
// add_block for the next.
void SSTableIndexBuilder::shortest_separator(std::span<const uint8_t> next_key) {
  if (entries_.empty()) return;
  sstable_index_v3::shortest_separator(entries_.back().key, next_key);
}

// Each key is inserted with its position as value, and the addresses go into the store in the same
// order, so a number found in the FST selects the right address. `out` is touched only after the
// FST is complete, so an error leaves it unchanged.
Result<uint64_t, IoError> SSTableIndexBuilder::serialize(std::vector<uint8_t>& out) const {
  if (entries_.size() < 2) return uint64_t{0};
  auto builder = FstMemoryBuilder::create(std::vector<uint8_t>());
  if (!builder.ok()) return sstable_index_v3::fst_error_to_io(builder.error());
  for (size_t b = 0; b < entries_.size(); ++b) {
    auto r = builder->insert(std::span<const uint8_t>(entries_[b].key), b);
    if (!r.ok()) return sstable_index_v3::fst_error_to_io(r.error());
  }
  auto fst = std::move(*builder).finish();
  if (!fst.ok()) return sstable_index_v3::fst_error_to_io(fst.error());
  const uint64_t fst_len = fst->size();
  out.insert(out.end(), fst->begin(), fst->end());

  BlockAddrStoreWriter store;
  for (const Entry& e : entries_) store.insert(e.addr);
  store.flush_block_meta();
  store.serialize(out);
  return fst_len;
}

// ---- Reading -------------------------------------------------------------------

std::optional<SSTableIndexV2> SSTableIndexV2::load(OwnedBytes bytes) {
  SSTableIndexV2 index;
  DeltaReader<BlockAddrValueReader> reader(std::move(bytes));
  while (true) {
    auto more = reader.advance();
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    const auto key = reader.key();
    // The key is copied because the view belongs to the reader, which is gone when load() returns.
    index.entries_.push_back({std::vector<uint8_t>(key.begin(), key.end()), reader.value()});
  }
  return index;
}

std::optional<SSTableIndexV3> SSTableIndexV3::load(OwnedBytes bytes, uint64_t fst_len) {
  // This must come first: the split and the reads of the first and last eight bytes of the FST
  // rely on these limits.
  if (fst_len > bytes.len() || fst_len < 32) return std::nullopt;
  auto [fst_bytes, store_bytes] = bytes.split(fst_len);
  const uint64_t version = get_u64_le(fst_bytes.data());
  if (version != 1 && version != 2) return std::nullopt;
  const uint64_t root = get_u64_le(fst_bytes.data() + fst_len - 8);
  if (root == 0 && fst_len != 32) return std::nullopt;
  auto fst = Fst::open(fst_bytes);
  if (!fst.ok()) return std::nullopt;
  auto store = BlockAddrStore::open(store_bytes);
  if (!store) return std::nullopt;
  // One block key per block address.
  if (fst->len() != store->num_blocks()) return std::nullopt;
  return SSTableIndexV3(std::move(fst).value(), std::move(*store));
}

Result<std::optional<uint64_t>> SSTableIndexV3::fst_locate(std::span<const uint8_t> key) const {
  FstMap map(fst_);
  auto builder = map.range();
  QUILLON_TRY_ASSIGN(auto stream, builder.set_lower_bound_included(key).open_stream());
  QUILLON_TRY_ASSIGN(const auto item, stream.next());
  if (!item) return std::optional<uint64_t>();
  return std::optional<uint64_t>(item->value);
}

Result<std::optional<uint64_t>> SSTableIndex::locate_with_key(std::span<const uint8_t> key) const {
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&v_)) {
    const auto& e = v2->entries();
    const auto it = std::lower_bound(e.begin(), e.end(), key, [](const SSTableIndexBuilder::Entry& entry, auto k) {
      return less(entry.key, k);
    });
    if (it == e.end()) return std::optional<uint64_t>();
    return std::optional<uint64_t>(static_cast<uint64_t>(it - e.begin()));
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->fst_locate(key);
  // A single block is the answer for any key, even one above its last key, so the caller finds out
  // by scanning it. The other two kinds answer nothing for such a key.
  return std::optional<uint64_t>(0);
}

std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block) const {
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&v_)) {
    if (block >= v2->entries().size()) return std::nullopt;
    return v2->entries()[block].addr;
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->store().get(block);
  return std::get<SingleBlockIndex>(v_).block();
}

Result<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(std::span<const uint8_t> key) const {
  QUILLON_TRY_ASSIGN(auto block, locate_with_key(key));
  if (!block) return std::optional<BlockAddr>();
  return get_block(*block);
}

uint64_t SSTableIndex::locate_with_ord(uint64_t ordinal) const {
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&v_)) {
    const auto& e = v2->entries();
    // Finds the first block that starts after the ordinal, then steps back one. With first
    // ordinals 0 and 2, ordinal 1 finds position 1 and gives block 0, while ordinal 3 finds the
    // end and gives block 1. The test for begin() keeps an empty list from wrapping below zero.
    const auto it = std::upper_bound(e.begin(), e.end(), ordinal, [](uint64_t o, const SSTableIndexBuilder::Entry& entry) {
      return o < entry.addr.first_ordinal;
    });
    return it == e.begin() ? 0 : static_cast<uint64_t>(it - e.begin()) - 1;
  }
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->store().binary_search_ord(ordinal);
  return 0;
}

}  // namespace quillon
