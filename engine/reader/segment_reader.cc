/*
 * Gathers the decoded files of a segment and builds the inverted index reader of a field from them
 * on demand. open() collects the components in a Parts value, joins the alive set of the delete
 * file with the caller's, and hands everything to the constructor, which puts the larger parts
 * behind shared pointers to constant objects. inverted_index() then finds the field's sections in
 * the three composite files, combines them into a reader and stores it in the shared cache. It
 * locks the cache once to look up and once to insert.
 */
#include "engine/reader/segment_reader.h"

#include <mutex>
#include <string>
#include <utility>

#include "engine/common/error.h"
#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/termdict/term_dictionary.h"

namespace quillon {

namespace {

// The bytes in front of a field's postings body: its token total.
constexpr size_t kTotalNumTokensLen = 8;

Result<CompositeFile> open_composite(const Segment& segment, SegmentComponent component) {
  QUILLON_TRY_ASSIGN(FileSlice body, segment.open_read(component));
  return CompositeFile::open(body);
}

// The positions file is optional: a segment whose ".pos" cannot be opened,
// for whatever reason, reads as one without positions sections, and only
// the fields that need them fail, when they are first used.
Result<CompositeFile> open_positions_composite(const Segment& segment) {
  Result<FileSlice, OpenReadError> body = segment.open_read(SegmentComponent::kPositions);
  if (!body.ok()) return CompositeFile::empty();
  // A file that does open but has a damaged table still fails the whole segment.
  return CompositeFile::open(body.value());
}

Result<std::optional<AliveBitSet>> open_alive_bitset(const Segment& segment) {
  const SegmentMeta& meta = segment.meta();
  // No set, rather than a full one, stands for a segment in which every document is alive.
  if (!meta.has_deletes()) return std::optional<AliveBitSet>();
  const std::filesystem::path path = meta.relative_path(SegmentComponent::kDelete);
  QUILLON_TRY_ASSIGN(FileSlice body, segment.open_read(SegmentComponent::kDelete));
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, body.read_bytes());
  Result<AliveBitSet> alive = AliveBitSet::open(std::move(bytes));
  if (!alive.ok()) {
    // The decoder sees only bytes, so the error is rebuilt here with the path and the same
    // comment; errors of other kinds pass unchanged.
    if (const DataCorruption* corruption = alive.error().data_corruption()) {
      return DataCorruption(path, corruption->comment());
    }
    return std::move(alive).error();
  }
  // A well-formed body may still cover the wrong number of documents. If it covered too few, the
  // ids above its count would silently read as deleted.
  if (alive->max_value() != meta.max_doc()) {
    return DataCorruption(path, "Delete file covers " + std::to_string(alive->max_value()) +
                                    " documents, but the segment holds " + std::to_string(meta.max_doc()));
  }
  return std::optional<AliveBitSet>(std::move(alive).value());
}

// Whether the field has postings at all, and what they record.
struct FieldIndexing {
  bool indexed;
  IndexRecordOption record_option;
};

FieldIndexing field_indexing(const FieldType& field_type) {
  // An unindexed field still needs a record option, because inverted_index() gives it to the empty
  // reader.
  if (!field_type.is_indexed()) return {false, IndexRecordOption::kBasic};
  // Text and JSON fields record what their indexing options say; every
  // other kind records doc ids only.
  const TextFieldIndexing* indexing = field_type.text_indexing();
  return {true, indexing != nullptr ? indexing->record : IndexRecordOption::kBasic};
}

// The error has no path; the quoted field name and the kind of section tell where to look.
QuillonError missing_section(const std::string& field_name, const char* what) {
  return DataCorruption::comment_only("Failed to open field " + quote_text(field_name) + "'s " + what +
                                      " in the composite file. Has the schema been modified?");
}

}  // namespace

// num_docs_ is counted from parts.alive_bitset before that set is moved into alive_bitset_.
// Members are initialized in the order of their declaration, so num_docs_ must stay declared
// first. The cast loses nothing, as the count cannot exceed the 32-bit max_value.
SegmentReader::SegmentReader(const Segment& segment, Parts parts)
    : segment_id_(segment.id()),
      delete_opstamp_(segment.meta().delete_opstamp()),
      max_doc_(segment.meta().max_doc()),
      num_docs_(parts.alive_bitset ? static_cast<uint32_t>(parts.alive_bitset->num_alive())
                                   : segment.meta().max_doc()),
      termdict_composite_(std::make_shared<const CompositeFile>(std::move(parts.termdict_composite))),
      postings_composite_(std::make_shared<const CompositeFile>(std::move(parts.postings_composite))),
      positions_composite_(std::make_shared<const CompositeFile>(std::move(parts.positions_composite))),
      fast_fields_(std::make_shared<const FastFieldReaders>(std::move(parts.fast_fields))),
      fieldnorm_readers_(std::move(parts.fieldnorm_readers)),
      store_file_(std::move(parts.store_file)),
      alive_bitset_(std::move(parts.alive_bitset)),
      schema_(segment.schema()),
      inverted_index_cache_(std::make_shared<InvertedIndexCache>()) {}

Result<SegmentReader> SegmentReader::open(const Segment& segment, std::optional<AliveBitSet> custom_alive) {
  const uint32_t max_doc = segment.meta().max_doc();
  // Checked here because intersect_alive_bitset() returns a lone set unchanged: without a delete
  // file to compare with, a set of the wrong size would get through.
  if (custom_alive && custom_alive->max_value() != max_doc) {
    panic("the custom alive set covers " + std::to_string(custom_alive->max_value()) +
          " documents, but the segment holds " + std::to_string(max_doc));
  }
  QUILLON_TRY_ASSIGN(CompositeFile termdict_composite, open_composite(segment, SegmentComponent::kTerms));
  // Kept as a slice and not decoded, so damage inside the store body does not fail the open.
  QUILLON_TRY_ASSIGN(FileSlice store_file, segment.open_read(SegmentComponent::kStore));
  QUILLON_TRY_ASSIGN(CompositeFile postings_composite, open_composite(segment, SegmentComponent::kPostings));
  QUILLON_TRY_ASSIGN(CompositeFile positions_composite, open_positions_composite(segment));

  QUILLON_TRY_ASSIGN(FileSlice fast_file, segment.open_read(SegmentComponent::kFastFields));
  QUILLON_TRY_ASSIGN(FastFieldReaders fast_fields,
                     FastFieldReaders::open(fast_file, std::make_shared<const Schema>(segment.schema())));

  QUILLON_TRY_ASSIGN(FileSlice fieldnorm_file, segment.open_read(SegmentComponent::kFieldNorms));
  QUILLON_TRY_ASSIGN(FieldNormReaders fieldnorm_readers, FieldNormReaders::open(fieldnorm_file));

  QUILLON_TRY_ASSIGN(std::optional<AliveBitSet> file_alive, open_alive_bitset(segment));

  return SegmentReader(segment, Parts{
                                    .termdict_composite = std::move(termdict_composite),
                                    .store_file = std::move(store_file),
                                    .postings_composite = std::move(postings_composite),
                                    .positions_composite = std::move(positions_composite),
                                    .fast_fields = std::move(fast_fields),
                                    .fieldnorm_readers = std::move(fieldnorm_readers),
                                    .alive_bitset = intersect_alive_bitset(file_alive, custom_alive),
                                });
}

// Resolves the postings section, the term dictionary section, the positions section, the
// dictionary itself and the token count in that order; with several of them damaged, the first in
// this order decides the error.
Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
  {
    std::shared_lock lock(inverted_index_cache_->mutex);
    auto found = inverted_index_cache_->readers.find(field);
    // The shared pointer is copied while the lock is held, so the caller's reader stays valid even
    // if another thread replaces the entry.
    if (found != inverted_index_cache_->readers.end()) return found->second;
  }

  // An id beyond the schema stops the thread here.
  const FieldEntry& entry = schema_.get_field_entry(field);
  const FieldIndexing indexing = field_indexing(entry.field_type());

  // Indexing is tested first, so a section stored for an unindexed field is ignored.
  const std::optional<FileSlice> postings_section =
      indexing.indexed ? postings_composite_->open_read(field.field_id()) : std::nullopt;
  if (!postings_section) {
    // Cheap to build and never cached: the field may not even be indexed.
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(indexing.record_option));
  }

  const std::optional<FileSlice> terms_section = termdict_composite_->open_read(field.field_id());
  if (!terms_section) return missing_section(entry.name(), "term dictionary");
  // Required of every field with postings, even one that records no positions.
  const std::optional<FileSlice> positions_section = positions_composite_->open_read(field.field_id());
  if (!positions_section) return missing_section(entry.name(), "positions");

  // Checks the dictionary type in the section's last 4 bytes first.
  QUILLON_TRY_ASSIGN(TermDictionary term_dictionary, TermDictionary::open_section(*terms_section));

  // Must come before the split: 7 bytes fail here, while exactly 8 pass and leave an empty
  // postings body.
  if (postings_section->len() < kTotalNumTokensLen) {
    return DataCorruption::comment_only("Postings section of field " + quote_text(entry.name()) + " has " +
                                        std::to_string(postings_section->len()) +
                                        " bytes, too few for its 8-byte token count");
  }
  // Only the 8-byte total is read now; the postings behind it are passed on as a slice.
  auto [total_slice, postings_body] = postings_section->split(kTotalNumTokensLen);
  QUILLON_TRY_ASSIGN(OwnedBytes total_bytes, total_slice.read_bytes());
  const uint64_t total_num_tokens = get_u64_le(total_bytes.data());

  auto reader = std::make_shared<const InvertedIndexReader>(std::move(term_dictionary), std::move(postings_body),
                                                            *positions_section, indexing.record_option,
                                                            total_num_tokens, max_doc_);
  {
    // A reader another thread opened meanwhile is replaced; both work.
    std::unique_lock lock(inverted_index_cache_->mutex);
    inverted_index_cache_->readers[field] = reader;
  }
  // This call's own reader, so threads racing on the first use of a field may hold different
  // objects.
  return reader;
}

}  // namespace quillon
