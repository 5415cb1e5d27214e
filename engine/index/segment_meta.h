// Segment metadata: what "meta.json" says of each committed segment, and the
// registry that keeps the files of every segment still in use from being
// collected.
//
// A SegmentMeta is a shared handle on one immutable InnerSegmentMeta. A
// segment that changes (new deletes, a document count) gets a new handle;
// no handle is ever modified. Every handle is registered in the index's
// SegmentMetaInventory, which holds only weak references: listing the
// inventory yields the metas some holder still keeps alive, and the
// garbage collection of the folder keeps exactly their files.
//
// Thread safety: SegmentMeta handles are immutable and shared across
// threads by reference count. An inventory and its copies share one
// registry behind a mutex; every operation may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "engine/common/thread_annotations.h"
#include "engine/index/opstamp.h"
#include "engine/index/segment_id.h"

namespace quillon {

// The kinds of file of a segment; the enumerator's value is its code.
enum class SegmentComponent : uint8_t {
  kPostings = 0,    // ".idx"
  kPositions = 1,   // ".pos"
  kFastFields = 2,  // ".fast"
  kFieldNorms = 3,  // ".fieldnorm"
  kTerms = 4,       // ".term"
  kStore = 5,       // ".store"
  kDelete = 6,      // ".{opstamp}.del"
};

// In code order.
inline constexpr std::array<SegmentComponent, 7> kAllSegmentComponents = {
    SegmentComponent::kPostings, SegmentComponent::kPositions, SegmentComponent::kFastFields,
    SegmentComponent::kFieldNorms, SegmentComponent::kTerms, SegmentComponent::kStore,
    SegmentComponent::kDelete};

struct DeleteMeta {
  // Never above the segment's max_doc.
  uint32_t num_deleted_docs = 0;
  // Deletes up to this stamp are applied; it also names the delete file.
  Opstamp opstamp = 0;

  bool operator==(const DeleteMeta&) const = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  // Documents written into the segment, deleted ones included.
  uint32_t max_doc = 0;
  // Absent while the segment has no deletes.
  std::optional<DeleteMeta> deletes;

  bool operator==(const InnerSegmentMeta&) const = default;
};

class SegmentMeta;

class SegmentMetaInventory {
 public:
  // A new, empty registry.
  SegmentMetaInventory();

  // Copies share the registry.
  SegmentMetaInventory(const SegmentMetaInventory&) = default;
  SegmentMetaInventory& operator=(const SegmentMetaInventory&) = default;

  // Registers `inner` and returns its first handle.
  SegmentMeta track(InnerSegmentMeta inner) const;
  // A meta of that id and count, without deletes, registered here.
  SegmentMeta new_segment_meta(SegmentId segment_id, uint32_t max_doc) const;
  // Handles on every registered meta still alive, in registration order.
  std::vector<SegmentMeta> all() const;

 private:
  struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<const InnerSegmentMeta>> entries GUARDED_BY(mutex);
    // Entries are swept of dead metas once they reach this many.
    size_t sweep_at GUARDED_BY(mutex) = 16;
  };

  std::shared_ptr<Registry> registry_;
};

class SegmentMeta {
 public:
  const SegmentId& id() const { return inner_->segment_id; }
  uint32_t max_doc() const { return inner_->max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return inner_->deletes; }
  // 0 without a DeleteMeta.
  uint32_t num_deleted_docs() const { return inner_->deletes ? inner_->deletes->num_deleted_docs : 0; }
  // Documents not deleted.
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  // The stamp of the DeleteMeta, if any.
  std::optional<Opstamp> delete_opstamp() const {
    return inner_->deletes ? std::optional<Opstamp>(inner_->deletes->opstamp) : std::nullopt;
  }
  const InnerSegmentMeta& inner() const { return *inner_; }

  // The file of `component`, relative to the index folder: the 32-digit id
  // and the component's extension; for deletes "." + the DeleteMeta's
  // opstamp (0 without one) + ".del".
  std::filesystem::path relative_path(SegmentComponent component) const;
  // The files of all seven components, the delete file included.
  std::set<std::filesystem::path> list_files() const;

  // A new meta, registered in the same inventory, with this id and max_doc
  // and a DeleteMeta of the two values. A count above max_doc stops the
  // thread with "There cannot be more deleted docs than there are docs.".
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const;

 private:
  friend class SegmentMetaInventory;

  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner, SegmentMetaInventory inventory)
      : inner_(std::move(inner)), inventory_(std::move(inventory)) {}

  std::shared_ptr<const InnerSegmentMeta> inner_;
  SegmentMetaInventory inventory_;
};

}  // namespace quillon
