// PostingsWriter: the in-memory postings of one field of a segment being
// built, and their replay into the field's FieldSerializer when the segment
// is written.
//
// Every occurrence goes through subscribe (doc, position, term): the term's
// entry in the term map is found or created and its recorder records the
// occurrence in its list in the postings arena. index_text subscribes the tokens of one text
// value. The writer kinds, chosen from the field's entry:
//   text, not indexed or basic       specialized, DocIdRecorder
//   text, freq                       specialized, TermFrequencyRecorder
//   text, position                   specialized, TfAndPositionRecorder
//   JSON object, likewise            JsonPostingsWriter with that recorder
//                                    for text and DocIdRecorder for the rest
//   every other type                 specialized, DocIdRecorder
//
// When the segment is written, its term entries are sorted by (field,
// ordered JSON path id, term bytes) and each field's run is replayed in that
// order through serialize.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/postings/indexing_buffers.h"
#include "engine/postings/indexing_term.h"
#include "engine/postings/postings_serializer.h"
#include "engine/postings/recorder.h"
#include "engine/schema/schema.h"
#include "engine/tokenizer/token_stream.h"

namespace quillon {

// Tokens longer than this are never indexed (the term map keeps at most
// 65,535 key bytes, and a key has up to 9 bytes before the token text).
inline constexpr size_t kMaxTokenLen = 65530;

// One entry of the term map, ready to be written.
struct TermEntry {
  Field field;
  // The rank of the term's JSON path among the segment's paths in byte
  // order; 0 outside JSON fields.
  uint32_t ordered_path_id = 0;
  // The key after the field id (and, in JSON fields, after the path id).
  std::span<const uint8_t> term_bytes;
  // Where the term's recorder state lives in the term map's arena.
  Addr recorder_addr;
};

// Every entry of `buffers`' term map, sorted by (field, ordered path id, term
// bytes). `ordered_path_ids` maps the path ids stored in the keys of JSON
// fields (the ids given when each path was first seen) to their ranks.
std::vector<TermEntry> sorted_term_entries(const IndexingBuffers& buffers, const Schema& schema,
                                           std::span<const uint32_t> ordered_path_ids);

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of `term` in `doc` at `position`; counts one
  // token.
  virtual void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term, IndexingBuffers& buffers) = 0;
  // Writes the field's `term_entries` (sorted, all of this field) into
  // `serializer`; `ordered_json_paths` are the paths by ordered id. The
  // first error is returned.
  virtual Result<void, IoError> serialize(std::span<const TermEntry> term_entries,
                                          std::span<const std::string> ordered_json_paths,
                                          const IndexingBuffers& buffers, FieldSerializer& serializer) = 0;
  // Subscribes every token of `token_stream` after the prefix already in
  // `term_buffer`, at position end_position + the token's position. Tokens
  // longer than kMaxTokenLen are skipped and not counted. Afterwards
  // end_position is one past the furthest token end (a gap of one between
  // values of a field), num_tokens has grown by the tokens subscribed and
  // the buffer is back to its prefix.
  virtual void index_text(uint32_t doc, TokenStream& token_stream, IndexingTerm& term_buffer,
                          IndexingBuffers& buffers, FieldTokenState& token_state) = 0;
  // Occurrences subscribed so far.
  virtual uint64_t total_num_tokens() const = 0;
};

template <class Recorder>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term, IndexingBuffers& buffers) override {
    record(doc, position, term.serialized_term(), buffers);
  }
  Result<void, IoError> serialize(std::span<const TermEntry> term_entries,
                                  std::span<const std::string> ordered_json_paths, const IndexingBuffers& buffers,
                                  FieldSerializer& serializer) override;
  void index_text(uint32_t doc, TokenStream& token_stream, IndexingTerm& term_buffer, IndexingBuffers& buffers,
                  FieldTokenState& token_state) override;
  uint64_t total_num_tokens() const override { return total_num_tokens_; }

  // Replays one term whose recorder is at `recorder_addr`.
  static Result<void, IoError> serialize_one_term(std::span<const uint8_t> term, Addr recorder_addr,
                                                  const IndexingBuffers& buffers, FieldSerializer& serializer);

 private:
  // index_text reads the tokens of a text in batches, then records each
  // batch in a loop of its own: the term table is looked up in steps,
  // kLookahead tokens apart (see postings_writer.cc), over arrays that stay
  // in the cache, and the tokenizer's branches and the recording's do not
  // share one loop.
  static constexpr size_t kBatch = 256;
  static constexpr size_t kLookahead = 4;
  static_assert(kBatch > 2 * kLookahead);
  // A batch also ends once its keys take this many bytes, so that a text
  // of long tokens keeps the buffer at this size plus one key.
  static constexpr size_t kBatchKeyBytes = 16 * 1024;
  // The batch's keys one after the other; key i is [key_start[i],
  // key_start[i + 1]).
  std::vector<uint8_t> batch_keys_ = std::vector<uint8_t>(kBatch * 16);
  std::array<uint32_t, kBatch + 1> batch_key_start_{};
  std::array<uint32_t, kBatch> batch_hash_{};
  std::array<uint32_t, kBatch> batch_position_{};

  // Records the first `n` tokens of the batch in `doc`.
  void record_batch(uint32_t doc, size_t n, IndexingBuffers& buffers);
  // Asks for the entry the table's slots give for `hash` (its slot has been
  // asked for before).
  static void fetch_entry(uint32_t hash, const IndexingBuffers& buffers);
  // Copies n bytes without a call for short keys: a word or two, the last
  // overlapping the one before.
  static void copy_key_bytes(uint8_t* out, const uint8_t* in, size_t n) {
    if (n > 48) [[unlikely]] {
      std::memcpy(out, in, n);
    } else if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(out + i, in + i, 8);
      std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(out, in, 4);
      std::memcpy(out + n - 4, in + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = in[i];
    }
  }

  // subscribe without the call through the interface: index_text runs it
  // for every token.
  void record(uint32_t doc, uint32_t position, std::span<const uint8_t> key, IndexingBuffers& buffers) {
    record(doc, position, key, ArenaHashTable::hash_key(key), buffers);
  }
  [[gnu::always_inline]] void record(uint32_t doc, uint32_t position, std::span<const uint8_t> key, uint32_t hash,
                                     IndexingBuffers& buffers) {
    ++total_num_tokens_;
    const ArenaHashTable::FoundValue found = buffers.term_map.find_or_create_value(key, hash, sizeof(Recorder));
    Recorder::record(found.value, !found.existed, doc, position, buffers.postings_arena);
  }

  // The recorder kept in an entry's value bytes.
  static Recorder load_recorder(const uint8_t* value) {
    std::array<uint8_t, sizeof(Recorder)> bytes;
    std::memcpy(bytes.data(), value, sizeof(Recorder));
    return std::bit_cast<Recorder>(bytes);
  }

  uint64_t total_num_tokens_ = 0;
};

extern template class SpecializedPostingsWriter<DocIdRecorder>;
extern template class SpecializedPostingsWriter<TermFrequencyRecorder>;
extern template class SpecializedPostingsWriter<TfAndPositionRecorder>;

// The writer for a field, by its type and record option.
std::unique_ptr<PostingsWriter> postings_writer_from_field_entry(const FieldEntry& field_entry);

// One postings writer per schema field, in field order.
class PerFieldPostingsWriter {
 public:
  static PerFieldPostingsWriter for_schema(const Schema& schema);

  // REQUIRES: `field` belongs to the schema.
  PostingsWriter& get_for_field(Field field) { return *per_field_postings_writers_.at(field.field_id()); }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> per_field_postings_writers_;
};

}  // namespace quillon
