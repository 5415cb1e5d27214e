// TermDictionary: the terms of one field of one segment, each with its term
// ordinal (its rank in byte order) and its TermInfo.
//
// A field's section of the ".term" file:
//   FST (term bytes -> term ordinal) | TermInfoStore (S bytes) | u64 S |
//   u32 FST version 1 | u32 dictionary type (1 = Fst)
// TermDictionary::open takes the section without its last 4 bytes;
// TermDictionary::open_section checks them first.
//
// Errors: the texts of the trailer checks and of a corrupted FST are I/O
// errors; a section too short for its trailer or its store, and anything
// found damaged while reading, are DataCorruption.
//
// Thread safety: TermDictionary is immutable and shared; builders, stream
// builders and streamers belong to one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/fst/fst.h"
#include "engine/fst/fst_builder.h"
#include "engine/fst/fst_stream.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/termdict/term_info.h"
#include "engine/termdict/term_info_store.h"

namespace quillon {

inline constexpr uint32_t TERM_DICT_FST_VERSION = 1;

enum class DictionaryType : uint32_t { kFst = 1, kSSTable = 2 };
// "Fst" or "SSTable".
const char* dictionary_type_name(DictionaryType type);

// The streamer of a range of terms: FST stream plus the term ordinal and the
// TermInfo of the current term.
template <class A>
class TermStreamer {
 public:
  TermStreamer(TermStreamer&&) noexcept = default;
  TermStreamer& operator=(TermStreamer&&) noexcept = default;

  // Moves to the next term; false at the end.
  Result<bool> advance() {
    QUILLON_TRY_ASSIGN(auto item, stream_.next());
    if (!item) return false;
    key_.assign(item->key.begin(), item->key.end());
    term_ord_ = item->value;
    QUILLON_TRY_ASSIGN(term_info_, store_.get(term_ord_));
    return true;
  }
  // Valid after advance() returned true.
  std::span<const uint8_t> key() const { return key_; }
  uint64_t term_ord() const { return term_ord_; }
  const TermInfo& term_info() const { return term_info_; }

 private:
  template <class>
  friend class TermStreamerBuilder;
  TermStreamer(FstStream<A> stream, TermInfoStore store) : stream_(std::move(stream)), store_(std::move(store)) {
    key_.reserve(100);
  }

  FstStream<A> stream_;
  TermInfoStore store_;
  std::vector<uint8_t> key_;
  uint64_t term_ord_ = 0;
  TermInfo term_info_;
};

template <class A>
class TermStreamerBuilder {
 public:
  TermStreamerBuilder(FstStreamBuilder<A> builder, TermInfoStore store)
      : builder_(std::move(builder)), store_(std::move(store)) {}

  TermStreamerBuilder& set_lower_bound_included(std::span<const uint8_t> key) {
    builder_.set_lower_bound_included(key);
    return *this;
  }
  TermStreamerBuilder& set_lower_bound_excluded(std::span<const uint8_t> key) {
    builder_.set_lower_bound_excluded(key);
    return *this;
  }
  TermStreamerBuilder& set_upper_bound_included(std::span<const uint8_t> key) {
    builder_.set_upper_bound_included(key);
    return *this;
  }
  TermStreamerBuilder& set_upper_bound_excluded(std::span<const uint8_t> key) {
    builder_.set_upper_bound_excluded(key);
    return *this;
  }

  Result<TermStreamer<A>> into_term_streamer() const {
    QUILLON_TRY_ASSIGN(FstStream<A> stream, builder_.open_stream());
    return TermStreamer<A>(std::move(stream), store_);
  }

 private:
  FstStreamBuilder<A> builder_;
  TermInfoStore store_;
};

class TermDictionary {
 public:
  // `slice`: the field's section without its dictionary type.
  static Result<TermDictionary> open(const FileSlice& slice);
  // `section`: the whole section; checks the dictionary type, then opens.
  static Result<TermDictionary> open_section(const FileSlice& section);
  // The dictionary of a field without terms.
  static TermDictionary empty();

  uint64_t num_terms() const { return store_.num_terms(); }
  Result<std::optional<uint64_t>> term_ord(std::span<const uint8_t> key) const { return fst_map_.get(key); }
  Result<std::optional<uint64_t>> term_ord(std::string_view key) const { return fst_map_.get(key); }
  Result<TermInfo> term_info_from_ord(uint64_t ord) const { return store_.get(ord); }
  Result<std::optional<TermInfo>> get(std::span<const uint8_t> key) const;
  Result<std::optional<TermInfo>> get(std::string_view key) const {
    return get(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }

  // All terms, no bound yet.
  TermStreamerBuilder<FstAlwaysMatch> range() const { return {fst_map_.range(), store_}; }
  // The terms accepted by `automaton`.
  template <FstAutomaton A>
  TermStreamerBuilder<A> search(std::shared_ptr<const A> automaton) const {
    return {fst_map_.search(std::move(automaton)), store_};
  }

  const FstMap& fst_map() const { return fst_map_; }
  const TermInfoStore& term_info_store() const { return store_; }

 private:
  TermDictionary(FstMap fst_map, TermInfoStore store) : fst_map_(std::move(fst_map)), store_(std::move(store)) {}
  FstMap fst_map_;
  TermInfoStore store_;
};

// Writes one field's dictionary into `W` (see FstBuilder for the outputs):
// the FST as the keys arrive, the TermInfoStore and its trailer at the end.
// The caller appends the dictionary type.
template <class W>
class TermDictionaryBuilder {
 public:
  static Result<TermDictionaryBuilder, IoError> create(W out) {
    auto fst = FstBuilder<W>::create(std::move(out));
    if (!fst.ok()) return to_io_error(fst.error());
    return TermDictionaryBuilder(std::move(fst).value());
  }

  // `term_ord` is the term's rank: 0, 1, 2, ... in call order. A key not
  // greater than the previous one is refused and changes nothing.
  Result<void, IoError> add_key(std::span<const uint8_t> key, uint64_t term_ord) {
    auto r = fst_.insert(key, term_ord);
    if (!r.ok()) return to_io_error(r.error());
    return {};
  }
  Result<void, IoError> add_key(std::string_view key, uint64_t term_ord) {
    return add_key(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), term_ord);
  }
  // Once per term, after its postings, in key order.
  void add_term_info(const TermInfo& info) { store_.write_term_info(info); }

  // Finishes the FST, then writes the store, u64 store length and u32 FST
  // version; returns the output.
  Result<W, IoError> finish() && {
    auto done = std::move(fst_).finish();
    if (!done.ok()) return to_io_error(done.error());
    W out = std::move(done).value();
    std::vector<uint8_t> tail;
    store_.serialize_into(tail);
    const uint64_t store_len = tail.size();
    for (int k = 0; k < 8; ++k) tail.push_back(static_cast<uint8_t>(store_len >> (8 * k)));
    for (int k = 0; k < 4; ++k) tail.push_back(static_cast<uint8_t>(TERM_DICT_FST_VERSION >> (8 * k)));
    auto w = fst_detail::write_to(out, tail);
    if (!w.ok()) return std::move(w).error();
    return out;
  }

 private:
  explicit TermDictionaryBuilder(FstBuilder<W> fst) : fst_(std::move(fst)) {}
  static IoError to_io_error(const FstError& e) {
    if (e.kind() == FstError::Kind::kIo && e.io_error()) return *e.io_error();
    return IoError(IoErrorKind::kOther, e.to_string());
  }

  FstBuilder<W> fst_;
  TermInfoStoreWriter store_;
};

namespace termdict {

// The bytes of a dictionary without terms (no dictionary type), built once.
const std::vector<uint8_t>& empty_dictionary_bytes();

}  // namespace termdict
}  // namespace quillon
