/*
 * Collects one id per document and field while a segment is built, then writes the vectors as
 * sections of a composite file. for_schema() decides which slots hold a vector, and the other
 * methods skip the empty slots. Call record() with rising document numbers, then
 * fill_up_to_max_doc(), then serialize(), since a section's length is later read as the document
 * count.
 */
#include "engine/fieldnorm/fieldnorm_writer.h"

#include "engine/common/panic.h"
#include "engine/fieldnorm/fieldnorm_table.h"

namespace quillon {

std::vector<Field> FieldNormsWriter::recorded_fields(const Schema& schema) {
  std::vector<Field> fields;
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    const FieldType& type = schema.fields()[i].field_type();
    if (type.is_indexed() && type.has_fieldnorms()) fields.emplace_back(static_cast<uint32_t>(i));
  }
  return fields;
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter writer;
  writer.fieldnorms_buffers_.resize(schema.num_fields());
  for (const Field field : recorded_fields(schema)) {
    // emplace() is what marks the field as recorded: an empty vector still gets a section, an
    // unset slot does not.
    writer.fieldnorms_buffers_[field.field_id()].emplace().reserve(1000);
  }
  return writer;
}

void FieldNormsWriter::record(uint32_t doc, Field field, uint32_t fieldnorm) {
  if (field.field_id() >= fieldnorms_buffers_.size()) return;
  auto& buffer = fieldnorms_buffers_[field.field_id()];
  if (!buffer) return;
  // The vector's size is the lowest document still accepted. After document 3 the size is 4, so 3
  // panics, and so does 1, although it was only padded.
  if (buffer->size() > doc) panic("Cannot register a given fieldnorm twice");
  // The check above ensures this can grow the vector but not cut it.
  buffer->resize(doc, 0);
  buffer->push_back(fieldnorm_to_id(fieldnorm));
}

void FieldNormsWriter::fill_up_to_max_doc(uint32_t max_doc) {
  for (auto& buffer : fieldnorms_buffers_) {
    // A vector already longer than max_doc is left as it is, not shortened.
    if (buffer && buffer->size() < max_doc) buffer->resize(max_doc, 0);
  }
}

Result<void, IoError> FieldNormsWriter::serialize(FieldNormsSerializer& serializer) const {
  for (size_t i = 0; i < fieldnorms_buffers_.size(); ++i) {
    const auto& buffer = fieldnorms_buffers_[i];
    if (!buffer) continue;
    // A failed write returns here, before close() is reached.
    QUILLON_TRY(serializer.write_field_section(static_cast<uint32_t>(i), *buffer));
  }
  return serializer.close();
}

std::optional<std::span<const uint8_t>> FieldNormsWriter::fieldnorm_ids(Field field) const {
  if (field.field_id() >= fieldnorms_buffers_.size()) return std::nullopt;
  const auto& buffer = fieldnorms_buffers_[field.field_id()];
  if (!buffer) return std::nullopt;
  // The span borrows the vector's memory, so a later record() or fill_up_to_max_doc() that
  // reallocates leaves it dangling.
  return std::span<const uint8_t>(*buffer);
}

size_t FieldNormsWriter::mem_usage() const {
  size_t total = 0;
  for (const auto& buffer : fieldnorms_buffers_) {
    if (buffer) total += buffer->capacity();
  }
  return total;
}

}  // namespace quillon
