// The writers of a segment's postings (".idx") and positions (".pos"), and
// of the term dictionary beside them (".term").
//
// ".idx" is a composite file with one section per field: the field's token
// total as u64 little-endian, then the postings body, the terms' postings
// lists one after the other in term order. A term's TermInfo holds its
// byte range relative to the body (the section's byte 8).
//
// Postings list of one term with n documents d0 < d1 < ... and term
// frequencies tf0, tf1, ...; HF = the field records frequencies and the
// caller recorded them for this term:
//   1. only when n >= 128: VInt skip length, then one skip entry per full
//      block of 128 documents;
//   2. the full blocks: the doc block (strictly sorted coding of the block's
//      documents from the previous block's last document, or from u32::MAX
//      for the first block, so the first delta is d0 itself) and, when HF,
//      the frequency block (tf − 1 each, plain coding);
//   3. the tail of n mod 128 documents: one VInt delta per document (the
//      first from the last full block's last document, or from 0), then,
//      when HF, one VInt frequency per document.
// Skip entry (little-endian): u32 last doc of the block; u8 doc width with
// bit 6 set (the doc block holds minus-one deltas); when HF: u8 frequency
// width, u32 sum of the block's frequencies (only for positions fields),
// u8 field-norm id and u8 min(tf, 255) of the block's best-scoring
// document. That is 5, 8 or 12 bytes.
//
// The block-max document is the one with the highest BM25 term factor
// tf / (tf + norm[field-norm id]), where norm[id] = ((FIELD_NORMS_TABLE[id]
// × 0.75) / average field norm + 0.25) × 1.2 in f32, evaluated in exactly
// this order (the bytes depend on it); among equal scores the later
// document wins. Without field norms the pair is (0, 0).
//
// Calling order for one field: InvertedIndexSerializer::new_field; per term
// in strictly increasing byte order FieldSerializer::new_term, write_doc per
// document in increasing order, close_term; finally FieldSerializer::close.
// A field serializer holds on to its InvertedIndexSerializer's writers:
// close it before the next field is opened and before the inverted index
// serializer goes away.
//
// Thread safety: everything here belongs to the thread serialising the
// segment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/composite_file.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/postings/block_codec.h"
#include "engine/postings/position_serializer.h"
#include "engine/postings/term_dictionary_sink.h"
#include "engine/schema/field.h"
#include "engine/schema/field_type.h"
#include "engine/schema/schema.h"
#include "engine/termdict/term_info.h"

namespace quillon {

// The postings lists of one field's terms.
class PostingsSerializer {
 public:
  // Writes through `output` from its current byte count on (the origin of
  // written_bytes()); the writer outlives the serializer.
  PostingsSerializer(CountingWriter& output, float average_fieldnorm, IndexRecordOption mode,
                     std::optional<FieldNormReader> fieldnorm_reader);

  // Starts a term of `term_doc_freq` documents. Panics with "N >= n" when
  // block maxima are computed and the segment's N documents are fewer than
  // the term's n.
  void new_term(uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(uint32_t doc_id, uint32_t term_freq);
  // Writes the current term's skip data and postings (`doc_freq` documents).
  Result<void, IoError> close_term(uint32_t doc_freq);
  // Bytes of the postings body written so far.
  uint64_t written_bytes() const { return output_->written_bytes() - origin_; }
  // Flushes the output.
  Result<void, IoError> close();

  // The previous-block last document back to "none" and the block emptied;
  // done by the field serializer when a term starts.
  void clear();

 private:
  struct Block {
    uint32_t docs[POSTINGS_BLOCK_LEN];
    uint32_t term_freqs[POSTINGS_BLOCK_LEN];
    size_t len = 0;
  };

  void write_block();

  CountingWriter* output_;
  uint64_t origin_;
  IndexRecordOption mode_;
  bool term_has_freq_ = false;
  BlockCodec codec_;
  std::unique_ptr<Block> block_;
  // 0 = the current term has no full block yet.
  uint32_t last_doc_in_previous_block_ = 0;
  std::vector<uint8_t> postings_buffer_;
  std::vector<uint8_t> skip_buffer_;
  std::optional<FieldNormReader> fieldnorm_reader_;
  // The BM25 length norm of each field-norm id, from the field's average.
  std::array<float, 256> bm25_norms_;
  // Whether the current term's blocks record their block-max document.
  bool has_block_max_weight_ = false;
};

// One field's term dictionary, postings and positions.
class FieldSerializer {
 public:
  FieldSerializer(FieldSerializer&&) noexcept = default;
  FieldSerializer& operator=(FieldSerializer&&) noexcept = default;

  // Starts a term: its key goes into the dictionary with the next ordinal.
  // A term still open panics with "Called new_term, while the previous term
  // was not closed."; a key not above the previous one is the dictionary's
  // I/O error.
  Result<void, IoError> new_term(std::span<const uint8_t> term, uint32_t term_doc_freq, bool record_term_freq);
  // For a positions field, right after new_term: the current term's position
  // blocks will have these widths (PositionSerializer::
  // begin_term_with_widths), so they are written as they fill instead of
  // held until the term ends. Nothing for a field without positions.
  Result<void, IoError> announce_position_widths(std::span<const uint8_t> widths);
  // One document of the current term. `term_freq` is 0 when frequencies are
  // not recorded; a positions field needs exactly term_freq deltas (an
  // equality assertion).
  void write_doc(uint32_t doc_id, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  // The first position deltas of the next document of the current term,
  // ahead of its write_doc, which takes the rest and counts these among its
  // term_freq: a document with a great many positions needs no list of all
  // of them. Nothing for a field without positions.
  void write_position_deltas(std::span<const uint32_t> position_deltas);
  // Ends the current term (nothing when none is open) and hands its
  // TermInfo to the dictionary.
  Result<void, IoError> close_term();
  // Closes an open term, flushes the positions and postings, finishes the
  // dictionary and appends its type. The serializer is spent afterwards.
  Result<void, IoError> close();

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(CountingWriter& term_output, std::unique_ptr<TermDictionarySink> term_dictionary_builder,
                  std::unique_ptr<PostingsSerializer> postings_serializer,
                  std::unique_ptr<PositionSerializer> positions_serializer);

  CountingWriter* term_output_;
  std::unique_ptr<TermDictionarySink> term_dictionary_builder_;
  std::unique_ptr<PostingsSerializer> postings_serializer_;
  // Present for positions fields.
  std::unique_ptr<PositionSerializer> positions_serializer_;
  TermInfo current_term_info_;
  // Deltas of the next document written ahead of its write_doc.
  uint64_t deltas_ahead_ = 0;
  bool term_open_ = false;
  uint64_t num_terms_ = 0;
};

// The inverted-index output of one segment: the ".term", ".idx" and ".pos"
// composite writers.
class InvertedIndexSerializer {
 public:
  // The term dictionaries are the engine's (fst_term_dictionary_factory())
  // unless another factory is given.
  InvertedIndexSerializer(CompositeWrite terms_write, CompositeWrite postings_write,
                          CompositeWrite positions_write, Schema schema,
                          TermDictionarySinkFactory term_dictionary_factory = fst_term_dictionary_factory());

  // Opens `field`'s sections in the three files and returns its serializer.
  // `fieldnorm_reader`, when given, supplies the block maxima.
  Result<FieldSerializer, IoError> new_field(Field field, uint64_t total_num_tokens,
                                             std::optional<FieldNormReader> fieldnorm_reader);

  // Writes the three section tables and finishes the files.
  Result<void, IoError> close();

 private:
  // Boxed so that the field serializers' writers stay put when this moves.
  std::unique_ptr<CompositeWrite> terms_write_;
  std::unique_ptr<CompositeWrite> postings_write_;
  std::unique_ptr<CompositeWrite> positions_write_;
  Schema schema_;
  TermDictionarySinkFactory term_dictionary_factory_;
};

}  // namespace quillon
