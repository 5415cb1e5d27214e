// JsonPostingsWriter: the postings of a JSON field.
//
// Keys of a JSON field are the field id, the path id (both big-endian), the
// value's type code and the value. Text tokens are recorded by the text
// writer with the field's recorder; every other value (subscribe) by a
// writer that keeps document ids only, so one field section mixes terms
// with and without frequencies. When serialised, the term given to the
// dictionary is the path (every 0 byte replaced by '0'), a 0 byte, the type
// code and the value.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include "engine/postings/postings_writer.h"

namespace quillon {

template <class Recorder>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  // Non-text values: document ids only.
  void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term, IndexingBuffers& buffers) override {
    non_str_posting_writer_.subscribe(doc, position, term, buffers);
  }
  // Panics with "Invalid type code in JSON term" on a type code outside the
  // ten.
  Result<void, IoError> serialize(std::span<const TermEntry> term_entries,
                                  std::span<const std::string> ordered_json_paths, const IndexingBuffers& buffers,
                                  FieldSerializer& serializer) override;
  // Text values, with the field's recorder.
  void index_text(uint32_t doc, TokenStream& token_stream, IndexingTerm& term_buffer, IndexingBuffers& buffers,
                  FieldTokenState& token_state) override {
    str_posting_writer_.index_text(doc, token_stream, term_buffer, buffers, token_state);
  }
  uint64_t total_num_tokens() const override {
    return str_posting_writer_.total_num_tokens() + non_str_posting_writer_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<Recorder> str_posting_writer_;
  SpecializedPostingsWriter<DocIdRecorder> non_str_posting_writer_;
};

extern template class JsonPostingsWriter<DocIdRecorder>;
extern template class JsonPostingsWriter<TermFrequencyRecorder>;
extern template class JsonPostingsWriter<TfAndPositionRecorder>;

}  // namespace quillon
