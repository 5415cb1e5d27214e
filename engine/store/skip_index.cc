/*
 * Builds the layered checkpoints bottom up and searches them top down. insert() feeds the finest
 * layer; a full block there is summarised as one checkpoint of the next coarser layer, and write()
 * flushes the partial blocks the same way before it emits the layers in reverse. On the reading
 * side open() only cuts the bytes into layers, while seek() and the iterator decode blocks on
 * demand through decode_checkpoint_block, where the checks on counts and sums sit. A builder is
 * consumed by write(), so the inserts come first.
 */
#include "engine/store/skip_index.h"

#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace quillon {

namespace {

QuillonError corrupt(std::string what) {
  return DataCorruption::comment_only("doc store skip index: " + std::move(what));
}

}  // namespace

// ---- CheckpointBlock ------------------------------------------------------------

void CheckpointBlock::serialize(std::span<const Checkpoint> checkpoints, std::vector<uint8_t>& out) {
  // front() below needs at least one checkpoint.
  if (checkpoints.empty()) return;
  VInt::serialize_into_vec(checkpoints.size(), out);
  VInt::serialize_into_vec(checkpoints.front().doc_start, out);
  VInt::serialize_into_vec(checkpoints.front().byte_start, out);
  // Only lengths are stored per checkpoint. The decoder rebuilds each start from the previous end,
  // so a gap between two checkpoints would be lost here without an error.
  for (const Checkpoint& c : checkpoints) {
    VInt::serialize_into_vec(c.doc_end - c.doc_start, out);
    VInt::serialize_into_vec(c.byte_end - c.byte_start, out);
  }
}

namespace {

// The error of the u32 VInt that try_read_u32 refused at `pos`.
QuillonError vint_error(const uint8_t* pos, const uint8_t* end) {
  // Reads the same bytes again with the reader that explains its failure. `pos` is a copy, so the
  // caller's position does not move.
  auto refused = VInt::read_u32(&pos, end);
  return corrupt(refused.ok() ? "VInt refused" : refused.error().message());
}

// Decodes the checkpoint block at the front of [*pos, end), handing each
// checkpoint to `sink` in order, and advances *pos past it.
template <class Sink>
Result<void> decode_checkpoint_block(const uint8_t** pos, const uint8_t* end, Sink&& sink) {
  uint32_t n = 0;
  uint32_t doc_start = 0;
  if (!VInt::try_read_u32(pos, end, &n)) return vint_error(*pos, end);
  if (!VInt::try_read_u32(pos, end, &doc_start)) return vint_error(*pos, end);
  auto byte = VInt::read_u64(pos, end);
  if (!byte.ok()) return corrupt(byte.error().message());
  // Each checkpoint takes at least two bytes.
  if (n > static_cast<uint64_t>(end - *pos) / 2) return corrupt("checkpoint count beyond the bytes");
  uint64_t byte_start = *byte;
  // The sink sees each checkpoint as soon as it is decoded, so it may already have received some
  // when a later one turns out to be damaged.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t num_docs = 0;
    uint32_t num_bytes = 0;
    if (!VInt::try_read_u32(pos, end, &num_docs)) return vint_error(*pos, end);
    if (!VInt::try_read_u32(pos, end, &num_bytes)) return vint_error(*pos, end);
    // Added in 64 bits so that an overflow shows: 4294967290 + 10 gives 4294967300, which is above
    // UINT32_MAX, where a u32 sum would wrap to 4.
    const uint64_t doc_end = static_cast<uint64_t>(doc_start) + num_docs;
    if (doc_end > UINT32_MAX) return corrupt("doc ids beyond u32");
    const uint64_t byte_end = byte_start + num_bytes;
    if (byte_end < byte_start) return corrupt("byte offsets beyond u64");
    sink(Checkpoint{doc_start, static_cast<uint32_t>(doc_end), byte_start, byte_end});
    doc_start = static_cast<uint32_t>(doc_end);
    byte_start = byte_end;
  }
  return {};
}

}  // namespace

Result<void> CheckpointBlock::deserialize(const uint8_t** pos, const uint8_t* end, std::vector<Checkpoint>& out) {
  // Cleared first because the sink only appends. After a failure `out` holds the checkpoints
  // decoded before the damage.
  out.clear();
  return decode_checkpoint_block(pos, end, [&out](const Checkpoint& c) { out.push_back(c); });
}

// ---- SkipIndexBuilder -------------------------------------------------------------

std::optional<Checkpoint> SkipIndexBuilder::flush_block(Layer& layer) {
  if (layer.pending.empty()) return std::nullopt;
  const uint64_t before = layer.buffer.size();
  CheckpointBlock::serialize(layer.pending, layer.buffer);
  // The byte range is the block's position within this layer's own buffer, taken from the size
  // before and after the write. seek() later uses byte_start as its offset into this layer.
  const Checkpoint summary{layer.pending.front().doc_start, layer.pending.back().doc_end, before,
                           layer.buffer.size()};
  layer.pending.clear();
  return summary;
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint current = checkpoint;
  // Climbs one layer each time a block fills. The 8th insert flushes level 0 and creates level 1
  // for the summary; the 64th fills levels 0 and 1 together and creates level 2. The reference to
  // a layer is taken after emplace_back, which may move the layers.
  for (size_t level = 0;; ++level) {
    if (level == layers_.size()) layers_.emplace_back();
    Layer& layer = layers_[level];
    if (!layer.pending.empty() && !current.follows(layer.pending.back())) {
      panic("assertion failed: checkpoint.follows(prev_checkpoint)");
    }
    layer.pending.push_back(current);
    if (layer.pending.size() < kCheckpointsPerBlock) return;
    current = *flush_block(layer);
  }
}

void SkipIndexBuilder::write(std::vector<uint8_t>& out) && {
  std::optional<Checkpoint> summary;
  // Finest first, since each partial block's summary has to join the next layer before that layer
  // is flushed. With 9 blocks, level 0 holds one checkpoint and level 1 one summary; flushing
  // level 0 adds the second. With 63, level 1 grows from 7 to 8 and still fits one block. The
  // summary of the top layer is dropped.
  for (Layer& layer : layers_) {
    if (summary) {
      if (!layer.pending.empty() && !summary->follows(layer.pending.back())) {
        panic("assertion failed: checkpoint.follows(prev_checkpoint)");
      }
      layer.pending.push_back(*summary);
    }
    summary = flush_block(layer);
  }
  VInt::serialize_into_vec(layers_.size(), out);
  uint64_t end = 0;
  // The builder keeps the finest layer at index 0, so reverse order puts the coarsest first, in
  // the ends and in the bytes alike.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->buffer.size();
    VInt::serialize_into_vec(end, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) out.insert(out.end(), it->buffer.begin(), it->buffer.end());
}

// ---- SkipIndex -------------------------------------------------------------------

Result<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
  const uint8_t* pos = bytes.data();
  const uint8_t* const end = pos + bytes.len();
  auto num_layers = VInt::read_u64(&pos, end);
  if (!num_layers.ok()) return corrupt(num_layers.error().message());
  // Each layer end takes at least one byte, so this bounds the reserve() below by the input size.
  if (*num_layers > static_cast<uint64_t>(end - pos)) return corrupt("layer count beyond the bytes");
  std::vector<uint64_t> ends;
  ends.reserve(*num_layers);
  for (uint64_t i = 0; i < *num_layers; ++i) {
    auto e = VInt::read_u64(&pos, end);
    if (!e.ok()) return corrupt(e.error().message());
    // Ascending ends keep start <= e for every slice cut below. Equal ends are accepted and give
    // an empty layer.
    if (!ends.empty() && *e < ends.back()) return corrupt("layer ends out of order");
    ends.push_back(*e);
  }
  const size_t base = static_cast<size_t>(pos - bytes.data());
  const uint64_t available = bytes.len() - base;
  std::vector<OwnedBytes> layers;
  uint64_t start = 0;
  for (const uint64_t e : ends) {
    if (e > available) return corrupt("layer past the skip index");
    layers.push_back(bytes.slice(base + start, base + e));
    start = e;
  }
  return SkipIndex(std::move(layers));
}

Result<std::optional<Checkpoint>> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return std::optional<Checkpoint>();
  uint64_t offset = 0;
  Checkpoint found;
  // Each hit narrows the search to one block of the next layer. With 9 blocks of 3 docs, doc 25
  // skips the coarse checkpoint [0, 24), hits [24, 27), and its byte_start leads to the finest
  // layer's second block. Doc 27 already misses in the coarsest layer.
  for (const OwnedBytes& layer : layers_) {
    if (offset > layer.len()) return corrupt("checkpoint points past its layer");
    const uint8_t* pos = layer.data() + offset;
    const uint8_t* const end = layer.data() + layer.len();
    bool hit = false;
    // Whole blocks are decoded, so damage after the hit in its block is
    // still reported.
    while (!hit && pos < end) {
      QUILLON_TRY(decode_checkpoint_block(&pos, end, [&](const Checkpoint& c) {
        if (!hit && c.doc_end > doc) {
          found = c;
          hit = true;
        }
      }));
    }
    if (!hit) return std::optional<Checkpoint>();
    offset = found.byte_start;
  }
  return std::optional<Checkpoint>(found);
}

SkipIndexIterator SkipIndex::checkpoints() const {
  return SkipIndexIterator(layers_.empty() ? OwnedBytes() : layers_.back());
}

Result<std::optional<Checkpoint>> SkipIndexIterator::next() {
  // A loop, not a single test, because a decoded block may have a count of zero; the next block is
  // then tried until one has checkpoints or the bytes run out.
  while (in_block_ == block_.size()) {
    if (pos_ >= bytes_.len()) return std::optional<Checkpoint>();
    const uint8_t* p = bytes_.data() + pos_;
    QUILLON_TRY(CheckpointBlock::deserialize(&p, bytes_.data() + bytes_.len(), block_));
    pos_ = static_cast<size_t>(p - bytes_.data());
    in_block_ = 0;
  }
  return std::optional<Checkpoint>(block_[in_block_++]);
}

}  // namespace quillon
