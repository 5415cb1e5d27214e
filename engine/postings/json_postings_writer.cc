/*
 * Hands the terms of a JSON field to the serializer in the order given, with each path id replaced
 * by the path's text. The type code that opens a value picks the recorder that reads the entry's
 * data back. That choice has to mirror the indexing side, where index_text uses the field's
 * recorder and subscribe keeps document ids only.
 */
#include "engine/postings/json_postings_writer.h"

#include <type_traits>

#include "engine/common/panic.h"
#include "engine/schema/field_type.h"

namespace quillon {

template <class Recorder>
Result<void, IoError> JsonPostingsWriter<Recorder>::serialize(std::span<const TermEntry> term_entries,
                                                              std::span<const std::string> ordered_json_paths,
                                                              const IndexingBuffers& buffers,
                                                              FieldSerializer& serializer) {
  std::vector<uint8_t> term_buffer;
  term_buffer.reserve(48);
  size_t prefix_len = 0;
  std::optional<uint32_t> current_path;
  for (const TermEntry& entry : term_entries) {
    // Entries of one path that follow each other share the prefix. An empty optional differs from
    // every id, 0 included, so the first entry always builds one.
    if (current_path != entry.ordered_path_id) {
      if (entry.ordered_path_id >= ordered_json_paths.size()) panic("JSON term with an unknown path");
      term_buffer.clear();
      for (const char c : ordered_json_paths[entry.ordered_path_id]) {
        // 0 ends the path inside the term, so it cannot stand inside it.
        term_buffer.push_back(c == '\0' ? static_cast<uint8_t>('0') : static_cast<uint8_t>(c));
      }
      term_buffer.push_back(0);
      prefix_len = term_buffer.size();
      current_path = entry.ordered_path_id;
    }
    // Cuts off the previous value and keeps the path and its 0 byte: for path "ab" prefix_len is
    // 3.
    term_buffer.resize(prefix_len);
    term_buffer.insert(term_buffer.end(), entry.term_bytes.begin(), entry.term_bytes.end());
    // An empty value has no first byte to read, so it counts as having no type and panics below.
    const std::optional<Type> type =
        entry.term_bytes.empty() ? std::nullopt : type_from_code(entry.term_bytes.front());
    if (!type) panic("Invalid type code in JSON term");
    if (*type == Type::kStr && !std::is_same_v<Recorder, DocIdRecorder>) {
      QUILLON_TRY(SpecializedPostingsWriter<Recorder>::serialize_one_term(term_buffer, entry.recorder_addr, buffers,
                                                                         serializer));
    } else {
      QUILLON_TRY(SpecializedPostingsWriter<DocIdRecorder>::serialize_one_term(term_buffer, entry.recorder_addr,
                                                                              buffers, serializer));
    }
  }
  return {};
}

// serialize is defined here and the header declares these instantiations extern, so another
// recorder needs a line in both places.
template class JsonPostingsWriter<DocIdRecorder>;
template class JsonPostingsWriter<TermFrequencyRecorder>;
template class JsonPostingsWriter<TfAndPositionRecorder>;

}  // namespace quillon
