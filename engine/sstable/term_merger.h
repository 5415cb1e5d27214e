// TermMerger: the k-way merge of several tables' key streams into one
// ordered stream of distinct keys, telling for each key which inputs hold it.
//
// Items are ordered by (current key, segment ordinal); the streamers standing
// on the current key are listed in increasing segment ordinal.
//
// advance() answers only true or false. When any input fails to read a block
// the merge stops at once with a sticky error(): a merge that went on without
// that input would map its terms wrong, so callers must check status() once
// advance() says false.
//
// Thread safety: a merger belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/sstable/sstable_dictionary.h"

namespace quillon {

template <class VR>
class TermMerger {
 public:
  struct Current {
    size_t segment_ord;
    SSTableStreamer<VR>* streamer;
  };

  // Each streamer with the ordinal of its segment; none advanced yet.
  explicit TermMerger(std::vector<std::pair<SSTableStreamer<VR>, size_t>> streamers) {
    streamers_.reserve(streamers.size());
    for (auto& [s, ord] : streamers) {
      streamers_.push_back(std::move(s));
      segment_ords_.push_back(ord);
    }
    for (size_t i = 0; i < streamers_.size(); ++i) current_.push_back(i);
  }

  // Moves to the next distinct key; false once every input is exhausted or
  // an input failed (see error()).
  bool advance() {
    if (error_) return false;
    for (const size_t i : current_) {
      if (streamers_[i].advance()) {
        heap_.push_back(i);
        std::push_heap(heap_.begin(), heap_.end(), Greater{this});
      } else if (streamers_[i].error()) {
        error_ = *streamers_[i].error();
        current_.clear();
        return false;
      }
    }
    current_.clear();
    if (heap_.empty()) return false;
    current_.push_back(pop());
    while (!heap_.empty() && equal_keys(heap_.front(), current_.front())) current_.push_back(pop());
    return true;
  }

  // The current key.
  std::span<const uint8_t> key() const { return streamers_[current_.front()].key(); }
  // The inputs standing on the current key, in increasing segment ordinal.
  std::vector<Current> current_streamers() {
    std::vector<Current> out;
    out.reserve(current_.size());
    for (const size_t i : current_) out.push_back({segment_ords_[i], &streamers_[i]});
    return out;
  }

  const std::optional<QuillonError>& error() const { return error_; }
  Result<void> status() const {
    if (error_) return *error_;
    return {};
  }

 private:
  size_t pop() {
    std::pop_heap(heap_.begin(), heap_.end(), Greater{this});
    const size_t top = heap_.back();
    heap_.pop_back();
    return top;
  }
  bool equal_keys(size_t a, size_t b) const {
    const auto ka = streamers_[a].key();
    const auto kb = streamers_[b].key();
    return std::equal(ka.begin(), ka.end(), kb.begin(), kb.end());
  }
  struct Greater {
    const TermMerger* self;
    // The heap keeps the largest on top: invert (key, segment ordinal).
    bool operator()(size_t a, size_t b) const {
      const auto ka = self->streamers_[a].key();
      const auto kb = self->streamers_[b].key();
      if (std::lexicographical_compare(kb.begin(), kb.end(), ka.begin(), ka.end())) return true;
      if (std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end())) return false;
      return self->segment_ords_[a] > self->segment_ords_[b];
    }
  };

  std::vector<SSTableStreamer<VR>> streamers_;
  std::vector<size_t> segment_ords_;
  // Indexes into streamers_, a heap under Greater.
  std::vector<size_t> heap_;
  std::vector<size_t> current_;
  std::optional<QuillonError> error_;
};

}  // namespace quillon
