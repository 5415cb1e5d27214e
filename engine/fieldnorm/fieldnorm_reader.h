// Readers of a segment's field norms.
//
// FieldNormReader: the ids of one field of one segment, either the bytes of
// the field's ".fieldnorm" section (one byte per document, read in place)
// or a constant that gives every document the same id, for fields read
// without stored norms.
//
// FieldNormReaders: the opened ".fieldnorm" composite file, shared by
// reference count, from which each field's reader is cut.
//
// Thread safety: immutable; share freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/directory/composite_file.h"
#include "engine/fieldnorm/fieldnorm_table.h"
#include "engine/schema/field.h"
#include "engine/schema/schema.h"

namespace quillon {

class FieldNormReader {
 public:
  // Byte d of `data` is the id of document d.
  static FieldNormReader open(OwnedBytes data);
  // `num_docs` documents of length `fieldnorm` (rounded down to its id).
  static FieldNormReader constant(uint32_t num_docs, uint32_t fieldnorm);

  uint32_t num_docs() const { return data_ ? static_cast<uint32_t>(data_->len()) : constant_num_docs_; }

  // The id of `doc`. A doc at or beyond num_docs() is a broken invariant of
  // the caller and panics; nothing outside the section is read.
  uint8_t fieldnorm_id(uint32_t doc) const {
    if (!data_) return constant_id_;
    if (doc >= data_->len()) out_of_range(doc);
    return (*data_)[doc];
  }
  // The length `doc`'s id stands for.
  uint32_t fieldnorm(uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }

 private:
  FieldNormReader() = default;
  [[noreturn]] void out_of_range(uint32_t doc) const;

  std::optional<OwnedBytes> data_;
  uint32_t constant_num_docs_ = 0;
  uint8_t constant_id_ = 0;
};

class FieldNormReaders {
 public:
  // Reads the section table of a ".fieldnorm" file; its errors unchanged.
  static Result<FieldNormReaders> open(const FileSlice& file);

  // The reader of `field`'s section (its bytes read whole), nothing when the
  // file has no section for it, or the read error.
  Result<std::optional<FieldNormReader>> section(Field field) const;

  // As section(), but a field without a section is the schema error "Field
  // norm not found for field "name". Was the field set to record norm during
  // indexing?"; `schema` names the field.
  Result<FieldNormReader> get_field(Field field, const Schema& schema) const;

 private:
  explicit FieldNormReaders(std::shared_ptr<const CompositeFile> data) : data_(std::move(data)) {}

  std::shared_ptr<const CompositeFile> data_;
};

}  // namespace quillon
