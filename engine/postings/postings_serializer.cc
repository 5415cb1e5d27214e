/*
 * Turns a stream of terms and documents into the three sections of a field: dictionary, postings
 * and positions. InvertedIndexSerializer opens the sections and hands out a FieldSerializer, which
 * drives a PostingsSerializer and, for positions fields, a PositionSerializer. Documents collect
 * into blocks of 128 that are packed into memory, and a term's bytes reach the postings output
 * when it closes, as the skip data has to come first. The byte counts before and after each term
 * become its TermInfo, which goes to the dictionary under the key added when the term began.
 */
#include "engine/postings/postings_serializer.h"

#include <string>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/common/vint.h"
#include "engine/fieldnorm/fieldnorm_table.h"

namespace quillon {

namespace {

// Byte by byte: a term's tail is a few one- or two-byte VInts, and an
// insert of each would cost a call.
void append_vint(std::vector<uint8_t>& out, uint64_t value) {
  // The same coding as the position tail: 5 becomes the single byte 0x85, and 0 still takes one
  // byte, 0x80.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value & 0x7F));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value | 0x80));
}

// The record option a field's postings are written with.
IndexRecordOption field_record_option(const FieldType& field_type) {
  // A field without text indexing records documents only.
  const TextFieldIndexing* indexing = field_type.text_indexing();
  return indexing != nullptr ? indexing->record : IndexRecordOption::kBasic;
}

}  // namespace

// ---- PostingsSerializer ----

PostingsSerializer::PostingsSerializer(CountingWriter& output, float average_fieldnorm, IndexRecordOption mode,
                                       std::optional<FieldNormReader> fieldnorm_reader)
    : output_(&output),
      origin_(output.written_bytes()),
      mode_(mode),
      block_(std::make_unique<Block>()),
      fieldnorm_reader_(std::move(fieldnorm_reader)) {
  // The norms depend on the field alone, so every term of the field shares
  // them. Evaluated in f32 in exactly this order: the bytes depend on it.
  for (size_t id = 0; id < bm25_norms_.size(); ++id) {
    // A field of exactly average length gets about 1.2: with both at 10, 7.5 / 10 + 0.25 = 1,
    // times 1.2. Without a norm reader the average passed in is 0, but then these values are not
    // read.
    const float fieldnorm = static_cast<float>(FIELD_NORMS_TABLE[id]);
    float norm = fieldnorm * 0.75f;
    norm = norm / average_fieldnorm;
    norm = norm + 0.25f;
    bm25_norms_[id] = norm * 1.2f;
  }
}

// Without this reset, the new term's first deltas would be taken from the previous term's last
// block. The two byte buffers are emptied by close_term instead.
void PostingsSerializer::clear() {
  block_->len = 0;
  last_doc_in_previous_block_ = 0;
}

void PostingsSerializer::new_term(uint32_t term_doc_freq, bool record_term_freq) {
  has_block_max_weight_ = false;
  // Frequencies need both the field's option and the caller's consent; this one flag then decides
  // the layout of blocks, skip entries and tail alike.
  term_has_freq_ = record_term_freq && has_freq(mode_);
  if (!term_has_freq_ || !fieldnorm_reader_) return;
  const uint32_t num_docs = fieldnorm_reader_->num_docs();
  // With no documents there is no norm to look up, so block maxima stay off.
  if (num_docs == 0) return;
  if (num_docs < term_doc_freq) panic(std::to_string(num_docs) + " >= " + std::to_string(term_doc_freq));
  // Only the norms decide bytes (the block-max document); the term's idf
  // scales every score of the term alike and so cannot change the choice.
  has_block_max_weight_ = true;
}

void PostingsSerializer::write_doc(uint32_t doc_id, uint32_t term_freq) {
  block_->docs[block_->len] = doc_id;
  block_->term_freqs[block_->len] = term_freq;
  // Packing as soon as the block fills means close_term finds at most 127 documents left over.
  if (++block_->len == POSTINGS_BLOCK_LEN) {
    write_block();
    block_->len = 0;
  }
}

void PostingsSerializer::write_block() {
  uint8_t packed[compressed_block_size(32)];
  const uint32_t* docs = block_->docs;
  // The first block's deltas start from u32::MAX, so its first delta (with
  // the minus one) wraps to d0 itself.
  const uint32_t initial = last_doc_in_previous_block_ == 0 ? UINT32_MAX : last_doc_in_previous_block_;
  const uint8_t doc_bits = codec_.compress_strictly_sorted(initial, docs, packed);
  last_doc_in_previous_block_ = docs[POSTINGS_BLOCK_LEN - 1];
  put_u32_le(skip_buffer_, last_doc_in_previous_block_);
  if (doc_bits > 31) panic("bitwidth needs to be less than 32, but got " + std::to_string(doc_bits));
  // The width fits in the low five bits, so the flag does not disturb it: width 1 gives 0x41.
  skip_buffer_.push_back(static_cast<uint8_t>(doc_bits | 0x40));
  postings_buffer_.insert(postings_buffer_.end(), packed, packed + compressed_block_size(doc_bits));
  // Without frequencies the skip entry ends here, at 5 bytes.
  if (!term_has_freq_) return;

  const uint32_t* term_freqs = block_->term_freqs;
  uint32_t reduced[POSTINGS_BLOCK_LEN];
  uint32_t tf_sum = 0;
  for (size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
    // Frequencies must be at least 1 here, as 0 would wrap to the largest u32. A block of all ones
    // packs to width 0 and takes no bytes.
    reduced[i] = term_freqs[i] - 1;
    tf_sum += term_freqs[i];
  }
  // packed can be reused, since the document block has already been copied out.
  const uint8_t tf_bits = codec_.compress(reduced, packed);
  postings_buffer_.insert(postings_buffer_.end(), packed, packed + compressed_block_size(tf_bits));
  skip_buffer_.push_back(tf_bits);
  // In a positions field each document has term_freq deltas, so the sum is the number of positions
  // the block covers: 128 documents of frequency 2 give 256.
  if (has_positions(mode_)) put_u32_le(skip_buffer_, tf_sum);

  // The pair is written even when no maximum is computed, so that entries keep the same size.
  uint8_t best_fieldnorm_id = 0;
  uint32_t best_tf = 0;
  if (has_block_max_weight_) {
    const auto& norms = bm25_norms_;
    float best_score = 0.0f;
    for (size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
      const uint8_t fieldnorm_id = fieldnorm_reader_->fieldnorm_id(docs[i]);
      const float tf = static_cast<float>(term_freqs[i]);
      // With a norm of 1.2, a frequency of 2 scores 2 / 3.2 = 0.625. A smaller norm, from a
      // shorter field, scores higher.
      const float score = tf / (tf + norms[fieldnorm_id]);
      // Ties go to the later document; written as "not strictly worse" so a
      // NaN score (an average norm of 0) moves on the same way.
      if (i == 0 || !(best_score > score)) {
        best_score = score;
        best_fieldnorm_id = fieldnorm_id;
        best_tf = term_freqs[i];
      }
    }
  }
  skip_buffer_.push_back(best_fieldnorm_id);
  // The frequency has one byte, so 300 is stored as 255.
  skip_buffer_.push_back(static_cast<uint8_t>(best_tf < 255 ? best_tf : 255));
}

Result<void, IoError> PostingsSerializer::close_term(uint32_t doc_freq) {
  if (block_->len > 0) {
    uint32_t previous = last_doc_in_previous_block_;
    for (size_t i = 0; i < block_->len; ++i) {
      // Unlike in full blocks, the tail stores the plain gap without the minus one: documents 5,
      // 9, 10 become 5, 4, 1. With no full block, previous starts at 0.
      append_vint(postings_buffer_, block_->docs[i] - previous);
      previous = block_->docs[i];
    }
    if (term_has_freq_) {
      // Tail frequencies are stored as they are, not reduced by one.
      for (size_t i = 0; i < block_->len; ++i) append_vint(postings_buffer_, block_->term_freqs[i]);
    }
    block_->len = 0;
  }
  // A shorter list has no skip length at all, not even a zero, so a reader needs the document
  // count to know the layout. The count must match the number of write_doc calls, or this test
  // would disagree with the blocks buffered.
  if (doc_freq >= POSTINGS_BLOCK_LEN) {
    uint8_t len[VInt::kMaxLen64];
    const size_t n = VInt::serialize_into(skip_buffer_.size(), len);
    QUILLON_TRY(output_->write_all(std::span<const uint8_t>(len, n)));
    QUILLON_TRY(output_->write_all(skip_buffer_));
  }
  QUILLON_TRY(output_->write_all(postings_buffer_));
  skip_buffer_.clear();
  postings_buffer_.clear();
  has_block_max_weight_ = false;
  return {};
}

Result<void, IoError> PostingsSerializer::close() { return output_->flush(); }

// ---- FieldSerializer ----

FieldSerializer::FieldSerializer(CountingWriter& term_output, std::unique_ptr<TermDictionarySink> term_dictionary_builder,
                                 std::unique_ptr<PostingsSerializer> postings_serializer,
                                 std::unique_ptr<PositionSerializer> positions_serializer)
    : term_output_(&term_output),
      term_dictionary_builder_(std::move(term_dictionary_builder)),
      postings_serializer_(std::move(postings_serializer)),
      positions_serializer_(std::move(positions_serializer)) {}

Result<void, IoError> FieldSerializer::new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                                                bool record_term_freq) {
  if (term_open_) panic("Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_serializer_->clear();
  // Both starts are taken before the term has written anything; the ranges begin empty and
  // close_term sets their ends.
  const uint64_t postings_start = postings_serializer_->written_bytes();
  const uint64_t positions_start = positions_serializer_ ? positions_serializer_->written_bytes() : 0;
  current_term_info_ = TermInfo{
      .doc_freq = 0,
      .postings_range = {postings_start, postings_start},
      .positions_range = {positions_start, positions_start},
  };
  // The key goes in first, with the current term count as its ordinal. A refusal leaves num_terms_
  // unchanged, so ordinals stay without gaps.
  auto added = term_dictionary_builder_->add_key(term, num_terms_);
  if (!added.ok()) {
    // The refused term has no key, so it must not get a TermInfo either.
    term_open_ = false;
    return std::move(added).error();
  }
  ++num_terms_;
  postings_serializer_->new_term(term_doc_freq, record_term_freq);
  return {};
}

Result<void, IoError> FieldSerializer::announce_position_widths(std::span<const uint8_t> widths) {
  if (!positions_serializer_) return {};
  // This writes to the positions section at once, so it has to follow new_term, which records
  // where the term's range starts.
  return positions_serializer_->begin_term_with_widths(widths);
}

void FieldSerializer::write_position_deltas(std::span<const uint32_t> position_deltas) {
  if (!positions_serializer_) return;
  positions_serializer_->write_positions_delta(position_deltas);
  // These deltas are owed to the next write_doc, which checks them against its frequency.
  deltas_ahead_ += position_deltas.size();
}

void FieldSerializer::write_doc(uint32_t doc_id, uint32_t term_freq, std::span<const uint32_t> position_deltas) {
  ++current_term_info_.doc_freq;
  postings_serializer_->write_doc(doc_id, term_freq);
  if (positions_serializer_) {
    // For a frequency of 5 with 3 deltas sent ahead, exactly 2 must arrive here. A term without
    // frequencies passes 0 and no deltas.
    const uint64_t deltas = deltas_ahead_ + position_deltas.size();
    if (term_freq != deltas) {
      panic("assertion `left == right` failed\n  left: " + std::to_string(term_freq) +
            "\n right: " + std::to_string(deltas));
    }
    positions_serializer_->write_positions_delta(position_deltas);
    deltas_ahead_ = 0;
  }
}

Result<void, IoError> FieldSerializer::close_term() {
  // Lets close() call this whether or not a term is open.
  if (!term_open_) return {};
  // The count passed is that of the documents written, not the term_doc_freq given to new_term.
  QUILLON_TRY(postings_serializer_->close_term(current_term_info_.doc_freq));
  // The end can be read only after the postings close_term, because until then the list sits in
  // buffers and the byte count has not moved.
  current_term_info_.postings_range.end = postings_serializer_->written_bytes();
  if (positions_serializer_) {
    QUILLON_TRY(positions_serializer_->close_term());
    current_term_info_.positions_range.end = positions_serializer_->written_bytes();
  }
  term_dictionary_builder_->add_term_info(current_term_info_);
  term_open_ = false;
  return {};
}

Result<void, IoError> FieldSerializer::close() {
  // The last term must be complete before the dictionary is finished, since its TermInfo is added
  // here.
  QUILLON_TRY(close_term());
  if (positions_serializer_) QUILLON_TRY(positions_serializer_->close());
  QUILLON_TRY(postings_serializer_->close());
  QUILLON_TRY(term_dictionary_builder_->finish());
  // The dictionary type: 1, a transducer.
  const uint8_t dictionary_type[4] = {1, 0, 0, 0};
  // The type shares the dictionary's output, so it has to come after finish() to be the section's
  // last four bytes.
  return term_output_->write_all(dictionary_type);
}

// ---- InvertedIndexSerializer ----

InvertedIndexSerializer::InvertedIndexSerializer(CompositeWrite terms_write, CompositeWrite postings_write,
                                                 CompositeWrite positions_write, Schema schema,
                                                 TermDictionarySinkFactory term_dictionary_factory)
    : terms_write_(std::make_unique<CompositeWrite>(std::move(terms_write))),
      postings_write_(std::make_unique<CompositeWrite>(std::move(postings_write))),
      positions_write_(std::make_unique<CompositeWrite>(std::move(positions_write))),
      schema_(std::move(schema)),
      term_dictionary_factory_(std::move(term_dictionary_factory)) {}

Result<FieldSerializer, IoError> InvertedIndexSerializer::new_field(Field field, uint64_t total_num_tokens,
                                                                    std::optional<FieldNormReader> fieldnorm_reader) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  CountingWriter& term_output = terms_write_->for_field(field.field_id());
  CountingWriter& postings_output = postings_write_->for_field(field.field_id());
  CountingWriter& positions_output = positions_write_->for_field(field.field_id());
  const IndexRecordOption mode = field_record_option(entry.field_type());

  uint8_t token_total[8];
  for (int i = 0; i < 8; ++i) token_total[i] = static_cast<uint8_t>(total_num_tokens >> (8 * i));
  // The token total is written before the PostingsSerializer is built, whose origin is the byte
  // count at that moment. TermInfo offsets therefore start at 0 just after these eight bytes.
  QUILLON_TRY(postings_output.write_all(token_total));

  QUILLON_TRY_ASSIGN(std::unique_ptr<TermDictionarySink> term_dictionary_builder,
                     term_dictionary_factory_(term_output));

  float average_fieldnorm = 0.0f;
  if (fieldnorm_reader) {
    // The average has to be computed before the reader is moved into the postings serializer
    // below. For example, 1280 tokens in 128 documents give 10. With no documents the quotient is
    // not finite, but new_term then leaves block maxima off.
    average_fieldnorm =
        static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorm_reader->num_docs());
  }
  auto postings_serializer =
      std::make_unique<PostingsSerializer>(postings_output, average_fieldnorm, mode, std::move(fieldnorm_reader));
  std::unique_ptr<PositionSerializer> positions_serializer;
  // Otherwise the pointer stays null, which is how FieldSerializer knows to skip all position
  // work.
  if (has_positions(mode)) positions_serializer = std::make_unique<PositionSerializer>(positions_output);
  return FieldSerializer(term_output, std::move(term_dictionary_builder), std::move(postings_serializer),
                         std::move(positions_serializer));
}

// Each field serializer must be closed by now, as it writes through these composites. The first
// failure returns at once and leaves the remaining ones unclosed.
Result<void, IoError> InvertedIndexSerializer::close() {
  QUILLON_TRY(terms_write_->close());
  QUILLON_TRY(postings_write_->close());
  return positions_write_->close();
}

}  // namespace quillon
