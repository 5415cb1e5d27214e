#include "engine/postings/postings_writer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/common/panic.h"
#include "engine/postings/json_postings_writer.h"

namespace quillon {

namespace {

uint32_t u32_be(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

}  // namespace

std::vector<TermEntry> sorted_term_entries(const IndexingBuffers& buffers, const Schema& schema,
                                           std::span<const uint32_t> ordered_path_ids) {
  // Sorted by (field, ordered path id) and the term's first 8 bytes as
  // numbers, so that most comparisons of a segment's many terms need no
  // byte loop; only terms sharing their first 8 bytes compare the rest.
  // Zero padding keeps the order: a term shorter than 8 bytes that is a
  // prefix of another sorts first either way.
  struct Keyed {
    uint64_t group;
    uint64_t head;
    TermEntry entry;
  };
  std::vector<char> is_json(schema.num_fields(), 0);
  for (uint32_t id = 0; id < is_json.size(); ++id) {
    is_json[id] = schema.get_field_entry(Field(id)).field_type().code() == FieldType::Code::kJsonObject ? 1 : 0;
  }
  std::vector<Keyed> keyed;
  keyed.reserve(buffers.term_map.len());
  for (const SharedArenaHashMap::Entry entry : buffers.term_map) {
    const std::span<const uint8_t> key = entry.key;
    if (key.size() < 4) panic("indexing term without its field");
    const Field field(u32_be(key.data()));
    TermEntry term{.field = field, .term_bytes = key.subspan(4), .recorder_addr = entry.value_addr};
    if (field.field_id() < is_json.size() && is_json[field.field_id()] != 0) {
      if (key.size() < 8) panic("JSON indexing term without its path");
      const uint32_t path_id = u32_be(key.data() + 4);
      if (path_id >= ordered_path_ids.size()) panic("JSON indexing term with an unknown path id");
      term.ordered_path_id = ordered_path_ids[path_id];
      term.term_bytes = key.subspan(8);
    }
    uint64_t head = 0;
    const size_t head_len = std::min<size_t>(term.term_bytes.size(), 8);
    for (size_t i = 0; i < head_len; ++i) head |= uint64_t{term.term_bytes[i]} << (56 - 8 * i);
    keyed.push_back(Keyed{uint64_t{field.field_id()} << 32 | term.ordered_path_id, head, term});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.head != b.head) return a.head < b.head;
    return std::lexicographical_compare(a.entry.term_bytes.begin(), a.entry.term_bytes.end(),
                                        b.entry.term_bytes.begin(), b.entry.term_bytes.end());
  });
  std::vector<TermEntry> entries;
  entries.reserve(keyed.size());
  for (const Keyed& k : keyed) entries.push_back(k.entry);
  return entries;
}

template <class Recorder>
void SpecializedPostingsWriter<Recorder>::index_text(uint32_t doc, TokenStream& token_stream, IndexingTerm& term_buffer,
                                                     IndexingBuffers& buffers, FieldTokenState& token_state) {
  const std::span<const uint8_t> prefix = term_buffer.serialized_term();
  // The hash of a key is taken from the prefix, mixed once, and the token
  // where it lies rather than from the key just copied (see
  // MurmurHash2WithHead).
  const bool hash_parts = MurmurHash2WithHead::accepts(prefix);
  const MurmurHash2WithHead hasher(hash_parts ? prefix : std::span<const uint8_t>(), ArenaHashTable::kHashSeed);
  const uint32_t base = token_state.end_position;
  uint32_t end_position = base;
  uint32_t num_tokens = 0;
  size_t n = 0;
  size_t key_bytes = 0;
  uint8_t* keys = batch_keys_.data();
  size_t keys_capacity = batch_keys_.size();
  // Nearly always the 4 bytes of the field: one word to store.
  uint32_t prefix_word = 0;
  if (prefix.size() == 4) std::memcpy(&prefix_word, prefix.data(), 4);
  token_stream.process([&](const Token& token) {
    if (token.text.size() > kMaxTokenLen) return;
    const uint32_t start = base + static_cast<uint32_t>(token.position);
    end_position = std::max(end_position, start + static_cast<uint32_t>(token.position_length));
    ++num_tokens;
    const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(token.text.data()), token.text.size());
    const size_t key_len = prefix.size() + text.size();
    if (key_bytes + key_len > keys_capacity) [[unlikely]] {
      batch_keys_.resize(std::max(2 * keys_capacity, key_bytes + key_len));
      keys = batch_keys_.data();
      keys_capacity = batch_keys_.size();
    }
    uint8_t* key = keys + key_bytes;
    if (prefix.size() == 4) [[likely]] {
      std::memcpy(key, &prefix_word, 4);
    } else {
      copy_key_bytes(key, prefix.data(), prefix.size());
    }
    copy_key_bytes(key + prefix.size(), text.data(), text.size());
    batch_hash_[n] = hash_parts && key_len <= ArenaHashTable::kMaxKeyLen
                         ? hasher.hash(text)
                         : ArenaHashTable::hash_key({key, key_len});
    batch_position_[n] = start;
    key_bytes += key_len;
    batch_key_start_[++n] = static_cast<uint32_t>(key_bytes);
    if (n == kBatch || key_bytes >= kBatchKeyBytes) {
      record_batch(doc, n, buffers);
      n = 0;
      key_bytes = 0;
    }
  });
  record_batch(doc, n, buffers);
  token_state.end_position = end_position + 1;
  token_state.num_tokens += num_tokens;
}

// Recording a token touches places of memory that a rare term seldom has
// in the cache: its slot in the term table, then its entry (key and
// recorder) found through the slot. So each token is looked up in steps,
// kLookahead tokens apart, asking the processor for the next place at each
// step: its slot, its entry, and then it is recorded, with the memory there
// or on its way. (Asking for the end of its postings list as a third step
// gained nothing measurable.) Tokens are recorded in their order, one by
// one, exactly as without the steps.
template <class Recorder>
void SpecializedPostingsWriter<Recorder>::record_batch(uint32_t doc, size_t n, IndexingBuffers& buffers) {
  const ArenaHashTable& table = buffers.term_map.table();
  for (size_t i = 0; i < std::min(n, 2 * kLookahead); ++i) table.prefetch_slot(batch_hash_[i]);
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kLookahead < n) table.prefetch_slot(batch_hash_[i + 2 * kLookahead]);
    if (i + kLookahead < n) fetch_entry(batch_hash_[i + kLookahead], buffers);
    const uint32_t key_start = batch_key_start_[i];
    record(doc, batch_position_[i], {batch_keys_.data() + key_start, batch_key_start_[i + 1] - key_start},
           batch_hash_[i], buffers);
  }
}

template <class Recorder>
void SpecializedPostingsWriter<Recorder>::fetch_entry(uint32_t hash, const IndexingBuffers& buffers) {
  const Addr entry = buffers.term_map.table().probable_entry(hash);
  if (!entry.is_null()) buffers.term_map.arena().prefetch(entry);
}

template <class Recorder>
Result<void, IoError> SpecializedPostingsWriter<Recorder>::serialize_one_term(std::span<const uint8_t> term,
                                                                              Addr recorder_addr,
                                                                              const IndexingBuffers& buffers,
                                                                              FieldSerializer& serializer) {
  const Recorder recorder = buffers.term_map.arena().read<Recorder>(recorder_addr);
  return recorder.serialize(term, buffers.postings_arena, serializer);
}

template <class Recorder>
Result<void, IoError> SpecializedPostingsWriter<Recorder>::serialize(std::span<const TermEntry> term_entries,
                                                                     std::span<const std::string>,
                                                                     const IndexingBuffers& buffers,
                                                                     FieldSerializer& serializer) {
  // Terms come in byte order, their entries and lists lie in the order the
  // terms were first seen: each term's memory is asked for ahead, its
  // entry (key and recorder) 2 × kAhead terms before it is written, its
  // list's first block kAhead terms before.
  constexpr size_t kAhead = 8;
  const MemoryArena& entries_arena = buffers.term_map.arena();
  const size_t n = term_entries.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) entries_arena.prefetch(term_entries[i + 2 * kAhead].recorder_addr);
    if (i + kAhead < n) {
      if (const uint8_t* value = entries_arena.find(term_entries[i + kAhead].recorder_addr, sizeof(Recorder))) {
        buffers.postings_arena.prefetch(load_recorder(value).list_head());
      }
    }
    const TermEntry& entry = term_entries[i];
    QUILLON_TRY(serialize_one_term(entry.term_bytes, entry.recorder_addr, buffers, serializer));
  }
  return {};
}

template class SpecializedPostingsWriter<DocIdRecorder>;
template class SpecializedPostingsWriter<TermFrequencyRecorder>;
template class SpecializedPostingsWriter<TfAndPositionRecorder>;

std::unique_ptr<PostingsWriter> postings_writer_from_field_entry(const FieldEntry& field_entry) {
  const FieldType& field_type = field_entry.field_type();
  const TextFieldIndexing* indexing = field_type.text_indexing();
  const IndexRecordOption option = indexing != nullptr ? indexing->record : IndexRecordOption::kBasic;
  switch (field_type.code()) {
    case FieldType::Code::kStr:
      switch (option) {
        case IndexRecordOption::kBasic:
          return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
        case IndexRecordOption::kWithFreqs:
          return std::make_unique<SpecializedPostingsWriter<TermFrequencyRecorder>>();
        case IndexRecordOption::kWithFreqsAndPositions:
          return std::make_unique<SpecializedPostingsWriter<TfAndPositionRecorder>>();
      }
      break;
    case FieldType::Code::kJsonObject:
      switch (option) {
        case IndexRecordOption::kBasic:
          return std::make_unique<JsonPostingsWriter<DocIdRecorder>>();
        case IndexRecordOption::kWithFreqs:
          return std::make_unique<JsonPostingsWriter<TermFrequencyRecorder>>();
        case IndexRecordOption::kWithFreqsAndPositions:
          return std::make_unique<JsonPostingsWriter<TfAndPositionRecorder>>();
      }
      break;
    default:
      break;
  }
  return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
}

PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const Schema& schema) {
  PerFieldPostingsWriter writers;
  writers.per_field_postings_writers_.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    writers.per_field_postings_writers_.push_back(postings_writer_from_field_entry(entry));
  }
  return writers;
}

}  // namespace quillon
