/*
 * Builds field norm readers either over stored bytes or from one constant, and cuts the stored
 * kind out of an opened composite file. Whether data_ is set selects the form the inline accessors
 * use. A lookup by field runs from get_field() through section() to FieldNormReader::open().
 */
#include "engine/fieldnorm/fieldnorm_reader.h"

#include <string>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"

namespace quillon {

// An empty section still sets data_, so the reader has zero documents and a lookup panics instead
// of falling back to the constant.
FieldNormReader FieldNormReader::open(OwnedBytes data) {
  FieldNormReader reader;
  reader.data_ = std::move(data);
  return reader;
}

FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint32_t fieldnorm) {
  FieldNormReader reader;
  reader.constant_num_docs_ = num_docs;
  reader.constant_id_ = fieldnorm_to_id(fieldnorm);
  return reader;
}

// Must not return: fieldnorm_id() indexes the bytes right after this call.
void FieldNormReader::out_of_range(uint32_t doc) const {
  panic("fieldnorm requested for doc " + std::to_string(doc) + " of a segment of " + std::to_string(num_docs()) +
        " docs");
}

Result<FieldNormReaders> FieldNormReaders::open(const FileSlice& file) {
  QUILLON_TRY_ASSIGN(CompositeFile data, CompositeFile::open(file));
  return FieldNormReaders(std::make_shared<const CompositeFile>(std::move(data)));
}

Result<std::optional<FieldNormReader>> FieldNormReaders::section(Field field) const {
  const std::optional<FileSlice> slice = data_->open_read(field.field_id());
  // A missing section is a success holding an empty optional, which keeps it apart from a read
  // error.
  if (!slice) return std::optional<FieldNormReader>();
  QUILLON_TRY_ASSIGN(OwnedBytes bytes, slice->read_bytes());
  return std::optional<FieldNormReader>(FieldNormReader::open(std::move(bytes)));
}

Result<FieldNormReader> FieldNormReaders::get_field(Field field, const Schema& schema) const {
  QUILLON_TRY_ASSIGN(std::optional<FieldNormReader> reader, section(field));
  if (!reader) {
    return QuillonError::schema_error("Field norm not found for field " +
                                      quote_text(schema.get_field_name(field)) +
                                      ". Was the field set to record norm during indexing?");
  }
  return std::move(*reader);
}

}  // namespace quillon
