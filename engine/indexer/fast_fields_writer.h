// FastFieldsWriter: the fast-field values of a segment being built, in its
// column store.
//
// Which fields are fast and which column each value lands in:
//   text       fast option on or naming an analyser: a Str column named by
//              the field (the text as is, or each token of the analyser)
//   u64/i64/f64  a numerical column forced to the field's type
//   bool, date, bytes, ip_addr  a column of that kind (dates truncated
//              toward zero to the field's precision)
//   facet      always: a Str column of the encoded paths, sorted per row
//   json_object  fast option on or naming an analyser: no column declared;
//              every leaf goes to the column named by the field, 0x01 and
//              the leaf's path (keys joined by 0x01, dots too with expand
//              dots), typed by the leaf's kind; leaves deeper than 20 levels
//              are not recorded
// Rows are document ids: every value of the document added n lands in row
// n, and a document without fast values still takes its row.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/columnar/columnar_writer.h"
#include "engine/common/json_path.h"
#include "engine/common/result.h"
#include "engine/directory/write_ptr.h"
#include "engine/document/value_view.h"
#include "engine/schema/schema.h"
#include "engine/tokenizer/token_stream.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace quillon {

// One value of a document, decoded, with its field.
struct DocFieldValue {
  Field field;
  ValueView value;
};

class FastFieldsWriter {
 public:
  // The columns of the schema's fast fields. A text or JSON fast field whose
  // analyser is not registered in `fast_field_tokenizers` fails with
  // InvalidArgument "Tokenizer \"name\" not found".
  static Result<FastFieldsWriter> from_schema(const Schema& schema, const TokenizerManager& fast_field_tokenizers);

  FastFieldsWriter(FastFieldsWriter&&) noexcept = default;
  FastFieldsWriter& operator=(FastFieldsWriter&&) noexcept = default;

  // Whether every value of `field` would be recorded: a numeric value of
  // another type than a fast u64, i64 or f64 field's (arrays included) gives
  // the column store's InvalidArgument error. Records nothing.
  Result<void> check_value(Field field, const ValueView& value) const;

  // Records the values of one document (in document order) in the next row.
  // The first error is returned at once; values checked with check_value
  // never fail.
  Result<void> add_document(std::span<const DocFieldValue> values);
  // Records one value of `field` in `row`.
  Result<void> add_doc_value(uint32_t row, Field field, const ValueView& value);

  uint32_t num_docs() const { return num_docs_; }
  // The column store's memory, counted in the segment's budget.
  uint64_t mem_usage() const { return columnar_.mem_usage(); }

  // Writes the ".fast" file of a segment of num_docs() rows into `output`.
  Result<void, IoError> serialize(WritePtr& output) &&;

 private:
  struct FieldSlot {
    // Set for fast fields only.
    std::optional<std::string> name;
    std::optional<TextAnalyzer> analyzer;
    DateTimePrecision precision = DateTimePrecision::kSeconds;
    bool expand_dots = false;
    // Forced numerical type of u64, i64 and f64 fast fields.
    std::optional<NumericalType> numerical_type;
  };

  FastFieldsWriter() = default;

  Result<void> record_text(uint32_t row, std::string_view column, std::string_view text,
                           std::optional<TextAnalyzer>& analyzer);
  Result<void> record_json_object(uint32_t row, ObjectIter pairs, int remaining_depth, FieldSlot& slot);
  Result<void> record_json_value(uint32_t row, const ValueView& value, int remaining_depth, FieldSlot& slot);

  ColumnarWriter columnar_;
  std::vector<FieldSlot> fields_;
  uint32_t num_docs_ = 0;
  JsonPathWriter json_path_;
};

}  // namespace quillon
