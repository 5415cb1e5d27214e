/*
 * Creates segment metas and derives file names from them. Both new_segment_meta and
 * with_delete_meta end in track, which stores a weak reference in the registry shared by all
 * copies of the inventory and returns an owning handle. Listing turns the references that still
 * resolve back into handles, so a meta drops out once its last holder is gone.
 */
#include "engine/index/segment_meta.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/common/panic.h"

namespace quillon {

SegmentMetaInventory::SegmentMetaInventory() : registry_(std::make_shared<Registry>()) {}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta inner) const {
  auto meta = std::make_shared<const InnerSegmentMeta>(std::move(inner));
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    auto& entries = registry_->entries;
    // Dropped metas leave dead entries behind; sweeping them only when the
    // list has doubled keeps registration cheap on average.
    if (entries.size() >= registry_->sweep_at) {
      // With 40 of 60 entries alive, 40 stay and the next sweep waits for 80. With 5 alive, the
      // floor of 16 applies, so short lists are not swept over and over.
      std::erase_if(entries, [](const std::weak_ptr<const InnerSegmentMeta>& e) { return e.expired(); });
      registry_->sweep_at = std::max<size_t>(16, 2 * entries.size());
    }
    entries.push_back(meta);
  }
  return SegmentMeta(std::move(meta), *this);
}

SegmentMeta SegmentMetaInventory::new_segment_meta(SegmentId segment_id, uint32_t max_doc) const {
  return track(InnerSegmentMeta{segment_id, max_doc, std::nullopt});
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<std::shared_ptr<const InnerSegmentMeta>> alive;
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    for (const auto& entry : registry_->entries) {
      // Another thread may drop the last handle at any moment, so the reference is taken in one
      // step with the test for life.
      if (auto meta = entry.lock()) alive.push_back(std::move(meta));
    }
  }
  std::vector<SegmentMeta> metas;
  metas.reserve(alive.size());
  for (auto& meta : alive) metas.push_back(SegmentMeta(std::move(meta), *this));
  return metas;
}

std::filesystem::path SegmentMeta::relative_path(SegmentComponent component) const {
  std::string name = id().uuid_string();
  switch (component) {
    case SegmentComponent::kPostings: name += ".idx"; break;
    case SegmentComponent::kPositions: name += ".pos"; break;
    case SegmentComponent::kFastFields: name += ".fast"; break;
    case SegmentComponent::kFieldNorms: name += ".fieldnorm"; break;
    case SegmentComponent::kTerms: name += ".term"; break;
    case SegmentComponent::kStore: name += ".store"; break;
    case SegmentComponent::kDelete: name += "." + std::to_string(delete_opstamp().value_or(0)) + ".del"; break;
  }
  return name;
}

std::set<std::filesystem::path> SegmentMeta::list_files() const {
  std::set<std::filesystem::path> files;
  for (SegmentComponent component : kAllSegmentComponents) files.insert(relative_path(component));
  return files;
}

SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const {
  // num_docs() subtracts unsigned values: 11 deletes of 10 documents would wrap to 4294967295.
  // Equality passes and gives 0.
  if (num_deleted_docs > max_doc()) panic("There cannot be more deleted docs than there are docs.");
  // The count is the segment's new total; a DeleteMeta this handle already has is replaced, not
  // added to.
  return inventory_.track(InnerSegmentMeta{id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp}});
}

}  // namespace quillon
