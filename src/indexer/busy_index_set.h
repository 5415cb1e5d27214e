// The ids of the indexes whose build or update is running. Shared between
// the main window, which adds and removes ids, and the folder watchers,
// which put off their notification while their index is in the set.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace nimbat {

class BusyIndexSet {
 public:
  // False when the id was already in the set.
  bool insert(std::string id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.insert(std::move(id)).second;
  }
  bool erase(std::string_view id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ids_.find(id);
    if (it == ids_.end()) return false;
    ids_.erase(it);
    return true;
  }
  bool contains(std::string_view id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.find(id) != ids_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

using SharedBusyIndexSet = std::shared_ptr<BusyIndexSet>;

}  // namespace nimbat
