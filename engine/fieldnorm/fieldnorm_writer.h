// FieldNormsWriter: the field norms of a segment being built.
//
// One slot per schema field, in field order; a field that records field
// norms (recorded_fields) owns a byte vector with the id of every document
// so far, the others nothing. Documents come in increasing order;
// a document that never records a field gets id 0 (length 0), either when a
// later document records it or when the vectors are filled up to max_doc.
//
// ".fieldnorm" file: a composite file with one section (field, 0) per field
// that records field norms, holding exactly max_doc bytes: byte d is the id
// of document d. The segment's document count is the section length.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/composite_file.h"
#include "engine/schema/field.h"
#include "engine/schema/schema.h"

namespace quillon {

// The writer of a ".fieldnorm" file: one section per field; closing it is
// closing the composite writer.
using FieldNormsSerializer = CompositeWrite;

class FieldNormsWriter {
 public:
  // The fields whose norms a segment records, in field order: indexed
  // fields that keep norms (FieldType::has_fieldnorms). A bytes or IP field
  // that asks for norms without being indexed gets none: with no postings
  // nothing would ever read them, and fresh and merged segments must agree
  // on which sections exist.
  static std::vector<Field> recorded_fields(const Schema& schema);

  // A slot per field of `schema`; a vector with room for 1,000 documents
  // for each field that records field norms.
  static FieldNormsWriter for_schema(const Schema& schema);

  // Records the length of `field` in `doc`. Fields without a vector (no
  // field norms, or an id beyond the schema) are ignored. Documents the
  // field skipped since its last record get id 0. Panics with "Cannot
  // register a given fieldnorm twice" when `doc` was already recorded.
  void record(uint32_t doc, Field field, uint32_t fieldnorm);

  // Pads every vector with id 0 up to `max_doc` documents.
  void fill_up_to_max_doc(uint32_t max_doc);

  // Writes every vector, in field order, as the field's section, then closes
  // the file. The first write error is returned.
  Result<void, IoError> serialize(FieldNormsSerializer& serializer) const;

  // The ids recorded so far for `field`; nothing for a field without one.
  std::optional<std::span<const uint8_t>> fieldnorm_ids(Field field) const;

  // Bytes reserved by the vectors.
  size_t mem_usage() const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> fieldnorms_buffers_;
};

}  // namespace quillon
