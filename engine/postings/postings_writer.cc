#include "engine/postings/postings_writer.h"

#include <algorithm>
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
  std::vector<TermEntry> entries;
  entries.reserve(buffers.term_map.len());
  for (const SharedArenaHashMap::Entry entry : buffers.term_map) {
    const std::span<const uint8_t> key = entry.key;
    if (key.size() < 4) panic("indexing term without its field");
    const Field field(u32_be(key.data()));
    TermEntry term{.field = field, .term_bytes = key.subspan(4), .recorder_addr = entry.value_addr};
    if (schema.get_field_entry(field).field_type().code() == FieldType::Code::kJsonObject) {
      if (key.size() < 8) panic("JSON indexing term without its path");
      const uint32_t path_id = u32_be(key.data() + 4);
      if (path_id >= ordered_path_ids.size()) panic("JSON indexing term with an unknown path id");
      term.ordered_path_id = ordered_path_ids[path_id];
      term.term_bytes = key.subspan(8);
    }
    entries.push_back(term);
  }
  std::sort(entries.begin(), entries.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    return std::lexicographical_compare(a.term_bytes.begin(), a.term_bytes.end(), b.term_bytes.begin(),
                                        b.term_bytes.end());
  });
  return entries;
}

void PostingsWriter::index_text_with(PostingsWriter& writer, uint32_t doc, TokenStream& token_stream,
                                     IndexingTerm& term_buffer, IndexingBuffers& buffers,
                                     FieldTokenState& token_state) {
  const size_t prefix_len = term_buffer.len();
  const uint32_t base = token_state.end_position;
  uint32_t end_position = base;
  uint32_t num_tokens = 0;
  token_stream.process([&](const Token& token) {
    if (token.text.size() > kMaxTokenLen) return;
    term_buffer.truncate(prefix_len);
    term_buffer.append_bytes(token.text);
    const uint32_t start = base + static_cast<uint32_t>(token.position);
    end_position = std::max(end_position, start + static_cast<uint32_t>(token.position_length));
    writer.subscribe(doc, start, term_buffer, buffers);
    ++num_tokens;
  });
  token_state.end_position = end_position + 1;
  token_state.num_tokens += num_tokens;
  term_buffer.truncate(prefix_len);
}

template <class Recorder>
void SpecializedPostingsWriter<Recorder>::subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                                                    IndexingBuffers& buffers) {
  ++total_num_tokens_;
  MemoryArena& arena = buffers.postings_arena;
  buffers.term_map.mutate_or_create<Recorder>(term.serialized_term(), [&](std::optional<Recorder> current) {
    Recorder recorder = current.value_or(Recorder{});
    if (!current) {
      recorder.new_doc(doc, arena);
    } else if (recorder.current_doc() != doc) {
      recorder.close_doc(arena);
      recorder.new_doc(doc, arena);
    }
    recorder.record_position(position, arena);
    return recorder;
  });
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
  for (const TermEntry& entry : term_entries) {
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
