// The document store's skip index: the layered checkpoints that map a doc id
// to the block holding it.
//
// Checkpoint: docs [doc_start, doc_end) (u32) and bytes [byte_start,
// byte_end) (u64). One `follows` another when it starts where the other ends,
// in docs and in bytes.
//
// Checkpoint block: 1 to 8 consecutive checkpoints as VInts: n, the first
// doc start, the first byte start, then per checkpoint its doc count and its
// byte count (VInt being the engine's: high bit on the LAST byte).
//
// Skip index bytes: VInt L (number of layers, 0 for an empty store), L VInt
// cumulative layer ends counted from the first byte after this list, then the
// layers, coarsest first. The last layer is the finest: one checkpoint per
// stored block. Every other layer holds one checkpoint per checkpoint block
// of the layer after it, whose byte range is that block's position in the
// next layer. The coarsest layer is a single checkpoint block.
//
// Reading distrusts the bytes: damaged counts, ends, VInts or sums give
// DataCorruption, never a read out of range.
//
// Thread safety: SkipIndex is immutable and shared; a builder or iterator
// belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"

namespace quillon {

struct Checkpoint {
  uint32_t doc_start = 0;
  uint32_t doc_end = 0;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;

  bool follows(const Checkpoint& prev) const { return doc_start == prev.doc_end && byte_start == prev.byte_end; }
  bool operator==(const Checkpoint&) const = default;
};

struct CheckpointBlock {
  // Appends the block for `checkpoints` (each following the previous one);
  // nothing for an empty list.
  static void serialize(std::span<const Checkpoint> checkpoints, std::vector<uint8_t>& out);
  // Decodes the block at the front of [*pos, end) into `out` (replacing its
  // content) and advances *pos.
  static Result<void> deserialize(const uint8_t** pos, const uint8_t* end, std::vector<Checkpoint>& out);
};

// Builds the layers while blocks are written; serialised once at the end.
class SkipIndexBuilder {
 public:
  static constexpr size_t kCheckpointsPerBlock = 8;

  // Adds one finest-layer checkpoint. Panics with "assertion failed:
  // checkpoint.follows(prev_checkpoint)" when it does not follow the last one.
  void insert(const Checkpoint& checkpoint);
  // Writes the pending checkpoints of every layer, then L, the layer ends
  // and the layers, coarsest first. The number of layers does not grow here.
  void write(std::vector<uint8_t>& out) &&;

  size_t num_layers() const { return layers_.size(); }

 private:
  struct Layer {
    std::vector<uint8_t> buffer;
    std::vector<Checkpoint> pending;
  };
  // Writes the layer's pending list as one block; its summary checkpoint.
  static std::optional<Checkpoint> flush_block(Layer& layer);

  std::vector<Layer> layers_;
};

class SkipIndexIterator;

class SkipIndex {
 public:
  // The layers from the skip-index bytes.
  static Result<SkipIndex> open(OwnedBytes bytes);

  size_t num_layers() const { return layers_.size(); }
  // The finest-layer checkpoint of the block holding `doc`; nothing when the
  // doc lies past the last checkpoint (or the index has no layers).
  Result<std::optional<Checkpoint>> seek(uint32_t doc) const;
  // Every finest-layer checkpoint, in order.
  SkipIndexIterator checkpoints() const;

 private:
  explicit SkipIndex(std::vector<OwnedBytes> layers) : layers_(std::move(layers)) {}
  std::vector<OwnedBytes> layers_;
};

class SkipIndexIterator {
 public:
  explicit SkipIndexIterator(OwnedBytes finest) : bytes_(std::move(finest)) {}
  // The next checkpoint; nothing after the last.
  Result<std::optional<Checkpoint>> next();

 private:
  OwnedBytes bytes_;
  size_t pos_ = 0;
  std::vector<Checkpoint> block_;
  size_t in_block_ = 0;
};

}  // namespace quillon
