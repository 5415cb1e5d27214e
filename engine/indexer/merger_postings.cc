// The postings merge of IndexMerger: the ".term", ".idx" and ".pos" files of
// the merged segment, field by field.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/fieldnorm/fieldnorm_table.h"
#include "engine/fst/fst_stream.h"
#include "engine/indexer/merger.h"
#include "engine/postings/block_codec.h"
#include "engine/postings/terminated.h"

namespace quillon {

namespace {

// Field-norm ids up to this one stand for exactly their own length.
constexpr uint8_t kLastExactFieldNormId = 40;

// The live documents of one field of an input with deletes, counted before
// the field is written: the token total must be known when the field starts,
// and each term's live document count when the term starts.
struct LiveTermCounts {
  // Per term ordinal, its live documents.
  std::vector<uint32_t> doc_freqs;
  // The sum of the live documents' term frequencies (1 for a term that
  // records none).
  uint64_t tokens = 0;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

QuillonError corrupt_postings(const std::string& field_name, const std::string& comment) {
  return DataCorruption::comment_only("Postings of field " + field_name + ": " + comment);
}

// Walks every term of `input` once; the same walk the merge would make per
// term to count its live documents, done up front.
Result<LiveTermCounts> count_live_terms(const InvertedIndexReader& input, IndexRecordOption option,
                                        const AliveBitSet& alive, uint32_t max_doc, const std::string& field_name) {
  LiveTermCounts counts;
  // The term count was checked against the store's bytes when it was opened.
  counts.doc_freqs.assign(input.term_dictionary().num_terms(), 0);
  QUILLON_TRY_ASSIGN(TermStreamer<FstAlwaysMatch> terms, input.term_dictionary().range().into_term_streamer());
  while (true) {
    QUILLON_TRY_ASSIGN(const bool more, terms.advance());
    if (!more) break;
    // Frequencies at most: positions are not needed to count.
    QUILLON_TRY_ASSIGN(SegmentPostings postings,
                       input.read_postings(terms.term_info(), std::min(option, IndexRecordOption::kWithFreqs)));
    uint32_t doc_freq = 0;
    for (uint32_t doc = postings.doc(); doc != TERMINATED; doc = postings.advance()) {
      if (doc >= max_doc) {
        return corrupt_postings(field_name, "document " + std::to_string(doc) + " in a segment of " +
                                                std::to_string(max_doc) + " documents");
      }
      if (!alive.is_alive(doc)) continue;
      ++doc_freq;
      // 1 when the term records no frequencies.
      counts.tokens = saturating_add(counts.tokens, postings.term_freq());
    }
    if (auto damage = postings.damage()) return *damage;
    // The streamer fetched the term's info by this ordinal, so it is below
    // the term count.
    counts.doc_freqs[terms.term_ord()] = doc_freq;
  }
  return counts;
}

// The token total of one field over the live documents of one input.
Result<uint64_t> input_token_total(const SegmentReader& reader, const InvertedIndexReader& input, Field field,
                                   IndexRecordOption option, const LiveTermCounts* live) {
  const uint64_t stored = input.total_num_tokens();
  if (live == nullptr || reader.num_docs() == reader.max_doc()) return stored;
  // Every token is one occurrence of a term in a document.
  if (has_freq(option)) return live->tokens;
  QUILLON_TRY_ASSIGN(const std::optional<FieldNormReader> norms, reader.fieldnorms_readers().section(field));
  if (norms && norms->num_docs() == reader.max_doc()) {
    const AliveBitSet& alive = *reader.alive_bitset();
    uint64_t live_sum = 0;
    uint64_t deleted_sum = 0;
    bool live_exact = true;
    bool deleted_exact = true;
    for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) {
      const uint8_t id = norms->fieldnorm_id(doc);
      if (alive.is_alive(doc)) {
        live_sum += FIELD_NORMS_TABLE[id];
        live_exact = live_exact && id <= kLastExactFieldNormId;
      } else {
        deleted_sum += FIELD_NORMS_TABLE[id];
        deleted_exact = deleted_exact && id <= kLastExactFieldNormId;
      }
    }
    if (live_exact) return live_sum;
    if (deleted_exact && deleted_sum <= stored) return stored - deleted_sum;
    return live_sum;
  }
  if (reader.max_doc() == 0) return 0;
  const double scaled = static_cast<double>(stored) * static_cast<double>(reader.num_docs()) /
                        static_cast<double>(reader.max_doc());
  if (!(scaled > 0)) return 0;
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(scaled);
}

// A document's positions are copied as the steps the inputs store, this
// many at a time: a frequent word of a long text may have tens of millions
// of positions in one document, and neither pass holds them whole.
constexpr size_t kPositionPiece = 1024;

struct Contribution {
  uint32_t segment_ord;
  TermInfo term_info;
  SegmentPostings postings;
};

// A term whose positions take more than IndexMerger::kStreamedPositionsBytes
// in its inputs has its position blocks counted in a first pass and written
// as they fill: held until the term ends, the positions of a frequent word
// in a large merged segment would take memory of the order of the segment's
// text.
// The bit widths of the merged term's full position blocks: the live
// documents' deltas one after the other, in merged order, cut every 128.
// Reads the term's postings of every input again.
Result<std::vector<uint8_t>> position_block_widths(const std::vector<Contribution>& contributions,
                                                   const std::vector<std::shared_ptr<const InvertedIndexReader>>& inputs,
                                                   IndexRecordOption option, const DocIdRemap& remap,
                                                   const std::vector<uint32_t>& max_docs) {
  std::vector<uint8_t> widths;
  uint32_t block[POSTINGS_BLOCK_LEN];
  size_t block_len = 0;
  for (const Contribution& contribution : contributions) {
    const uint32_t s = contribution.segment_ord;
    QUILLON_TRY_ASSIGN(SegmentPostings postings, inputs[s]->read_postings(contribution.term_info, option));
    // The second pass checks what it writes; this one only stays inside the
    // segment.
    for (uint32_t doc = postings.doc(); doc != TERMINATED && doc < max_docs[s]; doc = postings.advance()) {
      if (!remap.new_doc_id(s, doc)) continue;
      QUILLON_TRY_ASSIGN(const SegmentPostings::PositionRun run, postings.checked_position_run());
      // The steps go straight into the block, a block's room at a time.
      uint64_t at = run.first;
      for (uint32_t left = run.count; left > 0;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, POSTINGS_BLOCK_LEN - block_len));
        postings.read_position_deltas(at, std::span<uint32_t>(block + block_len, n));
        block_len += n;
        at += n;
        left -= n;
        if (block_len == POSTINGS_BLOCK_LEN) {
          widths.push_back(block_num_bits(block));
          block_len = 0;
        }
      }
    }
  }
  return widths;
}

}  // namespace

Result<void> IndexMerger::merge_postings(const MergedDocOrder& order, const FieldNormReaders& merged_fieldnorms,
                                         InvertedIndexSerializer& serializer) const {
  const std::vector<uint32_t> max_docs = input_max_docs();
  const DocIdRemap remap = DocIdRemap::build(order, max_docs);
  std::vector<uint32_t> piece(kPositionPiece);
  std::vector<FstIndexedValue> matches;
  std::vector<Contribution> contributions;

  for (uint32_t field_id = 0; field_id < schema_.num_fields(); ++field_id) {
    const Field field(field_id);
    const FieldEntry& entry = schema_.get_field_entry(field);
    const FieldType& type = entry.field_type();
    QUILLON_TRY_ASSIGN(std::optional<FieldNormReader> fieldnorm_reader, merged_fieldnorms.section(field));
    if (!type.is_indexed()) continue;
    const TextFieldIndexing* indexing = type.text_indexing();
    const IndexRecordOption option = indexing != nullptr ? indexing->record : IndexRecordOption::kBasic;
    const bool field_has_positions = has_positions(option);

    std::vector<std::shared_ptr<const InvertedIndexReader>> inputs;
    inputs.reserve(readers_.size());
    for (const SegmentReader& reader : readers_) {
      QUILLON_TRY_ASSIGN(std::shared_ptr<const InvertedIndexReader> input, reader.inverted_index(field));
      inputs.push_back(std::move(input));
    }

    std::vector<std::optional<LiveTermCounts>> live(readers_.size());
    uint64_t total_num_tokens = 0;
    for (size_t s = 0; s < readers_.size(); ++s) {
      const SegmentReader& reader = readers_[s];
      if (const std::optional<AliveBitSet>& alive = reader.alive_bitset()) {
        QUILLON_TRY_ASSIGN(live[s], count_live_terms(*inputs[s], option, *alive, reader.max_doc(), entry.name()));
      }
      QUILLON_TRY_ASSIGN(const uint64_t tokens,
                         input_token_total(reader, *inputs[s], field, option, live[s] ? &*live[s] : nullptr));
      total_num_tokens = saturating_add(total_num_tokens, tokens);
    }

    std::vector<FstStream<FstAlwaysMatch>> streams;
    streams.reserve(inputs.size());
    for (const auto& input : inputs) {
      QUILLON_TRY_ASSIGN(FstStream<FstAlwaysMatch> stream, input->term_dictionary().fst_map().range().open_stream());
      streams.push_back(std::move(stream));
    }
    QUILLON_TRY_ASSIGN(FstUnion<FstAlwaysMatch> terms, FstUnion<FstAlwaysMatch>::create(std::move(streams)));

    QUILLON_TRY_ASSIGN(FieldSerializer field_serializer,
                       io_result(serializer.new_field(field, total_num_tokens, std::move(fieldnorm_reader))));

    while (true) {
      QUILLON_TRY(check_cancelled());
      QUILLON_TRY_ASSIGN(const bool more, terms.next());
      if (!more) break;
      matches.assign(terms.values().begin(), terms.values().end());
      std::stable_sort(matches.begin(), matches.end(),
                       [](const FstIndexedValue& a, const FstIndexedValue& b) { return a.index < b.index; });

      contributions.clear();
      uint64_t term_doc_freq = 0;
      for (const FstIndexedValue& match : matches) {
        const uint32_t s = static_cast<uint32_t>(match.index);
        // Checks the ordinal against the input's term count.
        QUILLON_TRY_ASSIGN(const TermInfo term_info, inputs[s]->term_dictionary().term_info_from_ord(match.value));
        uint32_t live_doc_freq = term_info.doc_freq;
        if (live[s]) {
          live_doc_freq = live[s]->doc_freqs[match.value];
        } else if (term_info.doc_freq > max_docs[s]) {
          return corrupt_postings(entry.name(), "a term of " + std::to_string(term_info.doc_freq) +
                                                    " documents in a segment of " + std::to_string(max_docs[s]));
        }
        if (live_doc_freq == 0) continue;
        QUILLON_TRY_ASSIGN(SegmentPostings postings, inputs[s]->read_postings(term_info, option));
        contributions.push_back({s, term_info, std::move(postings)});
        term_doc_freq += live_doc_freq;
      }
      // Only deleted documents hold the term: it leaves the dictionary.
      if (term_doc_freq == 0) continue;
      if (term_doc_freq > max_doc_) {
        return corrupt_postings(entry.name(), "a term of " + std::to_string(term_doc_freq) +
                                                  " live documents in a merge of " + std::to_string(max_doc_));
      }

      // Decided per term: one JSON field holds text terms with frequencies
      // and terms of other values without.
      const bool has_term_freqs = !contributions.front().postings.decoded_freqs().empty();
      for (const Contribution& contribution : contributions) {
        if (contribution.postings.decoded_freqs().empty() == has_term_freqs) {
          return DataCorruption::comment_only("Term freqs are inconsistent across segments");
        }
      }

      QUILLON_TRY(io_result(
          field_serializer.new_term(terms.key(), static_cast<uint32_t>(term_doc_freq), has_term_freqs)));
      if (field_has_positions && has_term_freqs) {
        uint64_t positions_bytes = 0;
        for (const Contribution& contribution : contributions) {
          positions_bytes += contribution.term_info.positions_range.len();
        }
        if (positions_bytes > streamed_positions_bytes_) {
          QUILLON_TRY_ASSIGN(const std::vector<uint8_t> widths,
                             position_block_widths(contributions, inputs, option, remap, max_docs));
          QUILLON_TRY(io_result(field_serializer.announce_position_widths(widths)));
        }
      }
      uint64_t written = 0;
      for (Contribution& contribution : contributions) {
        const uint32_t s = contribution.segment_ord;
        SegmentPostings& postings = contribution.postings;
        for (uint32_t doc = postings.doc(); doc != TERMINATED; doc = postings.advance()) {
          if (doc >= max_docs[s]) {
            return corrupt_postings(entry.name(), "document " + std::to_string(doc) + " in a segment of " +
                                                      std::to_string(max_docs[s]) + " documents");
          }
          const std::optional<uint32_t> new_doc = remap.new_doc_id(s, doc);
          if (!new_doc) continue;
          uint32_t term_freq = 0;
          SegmentPostings::PositionRun run;
          if (has_term_freqs) {
            term_freq = postings.term_freq();
            QUILLON_TRY_ASSIGN(run, postings.checked_position_run());
            if (term_freq == 0 || (field_has_positions && run.count != term_freq)) {
              return corrupt_postings(entry.name(), "a document with frequency " + std::to_string(term_freq) +
                                                        " and " + std::to_string(run.count) + " positions");
            }
          }
          if (++written > term_doc_freq) break;
          // The steps stored are the steps written: a document's first
          // position is its step from 0 in both.
          while (run.count > piece.size()) {
            postings.read_position_deltas(run.first, piece);
            field_serializer.write_position_deltas(piece);
            run.first += piece.size();
            run.count -= static_cast<uint32_t>(piece.size());
          }
          const std::span<uint32_t> last(piece.data(), run.count);
          if (run.count > 0) postings.read_position_deltas(run.first, last);
          field_serializer.write_doc(*new_doc, term_freq, last);
        }
        if (auto damage = postings.damage()) return *damage;
        if (written > term_doc_freq) break;
      }
      if (written != term_doc_freq) {
        return corrupt_postings(entry.name(), "a term whose document count " + std::to_string(term_doc_freq) +
                                                  " disagrees with its postings");
      }
      QUILLON_TRY(io_result(field_serializer.close_term()));
    }
    QUILLON_TRY(io_result(field_serializer.close()));
  }
  return {};
}

}  // namespace quillon
