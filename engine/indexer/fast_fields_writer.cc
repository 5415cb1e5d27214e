/*
 * Turns the values of a document's fast fields into typed column entries, one row per document.
 * from_schema prepares a slot for each field of the schema, indexed by field id, and a slot
 * without a name marks a field that is not fast, which the other methods pass over. add_document
 * records the values under the current row number and then moves it on; check_value answers
 * beforehand, without recording, whether a number would be refused. JSON objects are walked with
 * one shared path buffer that names the column of each leaf. serialize comes last and consumes the
 * writer.
 */
#include "engine/indexer/fast_fields_writer.h"

#include <utility>

#include "engine/columnar/numerical_value.h"
#include "engine/common/text_forms.h"

namespace quillon {

namespace {

// Levels of objects and arrays below a JSON field's top-level object whose
// leaves still reach the column store.
constexpr int kJsonFastDepth = 20;

// Cuts an instant down to a whole number of units: with seconds, 5,999,999,999 ns becomes
// 5,000,000,000, and -1,500,000,000 becomes -1,000,000,000.
DateTime truncate_to_precision(DateTime value, DateTimePrecision precision) {
  const int64_t nanos = value.into_timestamp_nanos();
  int64_t unit = 1;
  switch (precision) {
    case DateTimePrecision::kSeconds: unit = 1'000'000'000; break;
    case DateTimePrecision::kMilliseconds: unit = 1'000'000; break;
    case DateTimePrecision::kMicroseconds: unit = 1'000; break;
    case DateTimePrecision::kNanoseconds: unit = 1; break;
  }
  // Integer division truncates toward zero, so instants before 1970 move up.
  return DateTime::from_timestamp_nanos(nanos / unit * unit);
}

// Keeps the numeric type the value came with, which the column's type check depends on. The result
// is none for a value that is not a number; the switches below dereference it unchecked, having
// already matched one of the three numeric types.
std::optional<NumericalValue> numerical_value(const ValueView& value) {
  if (const auto v = value.as_u64()) return NumericalValue::u64(*v);
  if (const auto v = value.as_i64()) return NumericalValue::i64(*v);
  if (const auto v = value.as_f64()) return NumericalValue::f64(*v);
  return std::nullopt;
}

// No tokenizer name is a normal case and gives no analyzer, so the text is later recorded whole. A
// name the manager does not know is an error, which makes from_schema fail before any document is
// added.
Result<std::optional<TextAnalyzer>> fast_field_analyzer(const FastFieldTextOptions& fast,
                                                         const TokenizerManager& tokenizers) {
  const TokenizerName* name = fast.with_tokenizer();
  if (name == nullptr) return std::optional<TextAnalyzer>();
  std::optional<TextAnalyzer> analyzer = tokenizers.get(name->as_str());
  if (!analyzer) return QuillonError::invalid_argument("Tokenizer " + quote_text(name->as_str()) + " not found");
  return analyzer;
}

}  // namespace

Result<FastFieldsWriter> FastFieldsWriter::from_schema(const Schema& schema,
                                                       const TokenizerManager& fast_field_tokenizers) {
  FastFieldsWriter writer;
  // Sized to the whole schema, fast or not, so that a field id can index the slots directly.
  writer.fields_.resize(schema.num_fields());
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    const FieldEntry& entry = schema.fields()[i];
    const FieldType& type = entry.field_type();
    if (!type.is_fast()) continue;
    FieldSlot& slot = writer.fields_[i];
    // Setting the name is what marks the slot as fast, so it must be set for every field type,
    // including those that need nothing else here.
    slot.name = entry.name();
    const std::string& name = *slot.name;
    switch (type.code()) {
      case FieldType::Code::kStr: {
        QUILLON_TRY_ASSIGN(slot.analyzer, fast_field_analyzer(type.text_options()->fast, fast_field_tokenizers));
        writer.columnar_.force_column_type(name, ColumnType::kStr, false);
        break;
      }
      case FieldType::Code::kU64:
        // Set for the three numeric types only; check_value uses it to know which fields can
        // refuse a number.
        slot.numerical_type = NumericalType::kU64;
        writer.columnar_.force_column_type(name, ColumnType::kU64, false);
        break;
      case FieldType::Code::kI64:
        slot.numerical_type = NumericalType::kI64;
        writer.columnar_.force_column_type(name, ColumnType::kI64, false);
        break;
      case FieldType::Code::kF64:
        slot.numerical_type = NumericalType::kF64;
        writer.columnar_.force_column_type(name, ColumnType::kF64, false);
        break;
      case FieldType::Code::kBool: writer.columnar_.force_column_type(name, ColumnType::kBool, false); break;
      case FieldType::Code::kIpAddr: writer.columnar_.force_column_type(name, ColumnType::kIpAddr, false); break;
      case FieldType::Code::kBytes: writer.columnar_.force_column_type(name, ColumnType::kBytes, false); break;
      case FieldType::Code::kDate:
        slot.precision = type.date_options()->precision;
        writer.columnar_.force_column_type(name, ColumnType::kDateTime, false);
        break;
      case FieldType::Code::kFacet: writer.columnar_.force_column_type(name, ColumnType::kStr, true); break;
      // No column type is forced here: the columns of a JSON field are named after the paths found
      // in the documents, and are not known from the schema.
      case FieldType::Code::kJsonObject: {
        const JsonObjectOptions& options = *type.json_object_options();
        QUILLON_TRY_ASSIGN(slot.analyzer, fast_field_analyzer(options.fast, fast_field_tokenizers));
        slot.expand_dots = options.expand_dots_enabled;
        break;
      }
    }
  }
  return writer;
}

// Applies the numeric column's rule without recording anything, so that a document can be refused
// before any of its values is written. A U64 field given the array [I64 -1] fails here, on the
// element. Values that are not numbers pass, as do fields that are unknown, not fast or not
// numeric.
Result<void> FastFieldsWriter::check_value(Field field, const ValueView& value) const {
  if (field.field_id() >= fields_.size()) return {};
  const FieldSlot& slot = fields_[field.field_id()];
  if (!slot.name || !slot.numerical_type) return {};
  // Arrays are opened at any depth, as add_doc_value does, so that both see the same numbers.
  if (auto elements = value.as_array()) {
    while (const std::optional<ValueView> element = elements->next()) QUILLON_TRY(check_value(field, *element));
    return {};
  }
  if (const std::optional<NumericalValue> number = numerical_value(value)) {
    return CompatibleNumericalTypes::static_type(*slot.numerical_type).accept_value(*number);
  }
  return {};
}

// Records all values under one row. An error ends the loop at once and the values recorded before
// it stay in the columns, so numbers should have gone through check_value first.
Result<void> FastFieldsWriter::add_document(std::span<const DocFieldValue> values) {
  for (const DocFieldValue& entry : values) QUILLON_TRY(add_doc_value(num_docs_, entry.field, entry.value));
  // Counts a document without any fast value too, which keeps row numbers equal to document ids.
  ++num_docs_;
  return {};
}

// Without an analyzer the text is one entry; with one, each token is an entry of its own, all in
// the same row, so a text of three tokens gives the row three values.
Result<void> FastFieldsWriter::record_text(uint32_t row, std::string_view column, std::string_view text,
                                           std::optional<TextAnalyzer>& analyzer) {
  if (!analyzer) {
    columnar_.record_str(row, column, text);
    return {};
  }
  std::unique_ptr<TokenStream> tokens = analyzer->token_stream(text);
  tokens->process([&](const Token& token) { columnar_.record_str(row, column, token.text); });
  return {};
}

// Goes by the type of the value, not by the field's declared type. The only error that can arise
// is a number its column does not accept; null, an unknown field and a field that is not fast
// record nothing.
Result<void> FastFieldsWriter::add_doc_value(uint32_t row, Field field, const ValueView& value) {
  if (field.field_id() >= fields_.size()) return {};
  FieldSlot& slot = fields_[field.field_id()];
  if (!slot.name) return {};
  const std::string& name = *slot.name;
  switch (value.type()) {
    case NodeType::kNull: return {};
    case NodeType::kStr: return record_text(row, name, *value.as_str(), slot.analyzer);
    case NodeType::kU64:
    case NodeType::kI64:
    case NodeType::kF64: return columnar_.record_numerical(row, name, *numerical_value(value));
    case NodeType::kDate:
      columnar_.record_datetime(row, name, truncate_to_precision(*value.as_date(), slot.precision));
      return {};
    case NodeType::kFacet: columnar_.record_str(row, name, *value.as_facet()); return {};
    case NodeType::kBytes: columnar_.record_bytes(row, name, *value.as_bytes()); return {};
    case NodeType::kIpAddr: columnar_.record_ip_addr(row, name, *value.as_ip_addr()); return {};
    case NodeType::kBool: columnar_.record_bool(row, name, *value.as_bool()); return {};
    case NodeType::kPreTokStr:
      // The tokens are taken as given, without the field's analyzer.
      for (const Token& token : value.as_pre_tok_str()->tokens) columnar_.record_str(row, name, token.text);
      return {};
    case NodeType::kArray: {
      // Elements go to the same row and column as a single value would, so nested arrays are
      // flattened: [1, [2, 3]] gives the row three values.
      ArrayIter elements = *value.as_array();
      while (const std::optional<ValueView> element = elements.next()) {
        QUILLON_TRY(add_doc_value(row, field, *element));
      }
      return {};
    }
    case NodeType::kObject: {
      // The buffer is shared by all documents and fields, so whatever an earlier object left in it
      // has to go first.
      json_path_.clear();
      json_path_.set_expand_dots(false);
      // The field's own name is one segment even when it holds dots.
      json_path_.push(name);
      // Switched on only after the field's name has been pushed, so that it affects the keys below
      // the name and not the name itself.
      json_path_.set_expand_dots(slot.expand_dots);
      return record_json_object(row, *value.as_object(), kJsonFastDepth, slot);
    }
  }
  return {};
}

Result<void> FastFieldsWriter::record_json_object(uint32_t row, ObjectIter pairs, int remaining_depth,
                                                  FieldSlot& slot) {
  while (const auto pair = pairs.next()) {
    json_path_.push(pair->first);
    // The result is held back until the key has been popped. Returning on an error straight away
    // would leave the key in the path.
    Result<void> recorded = record_json_value(row, pair->second, remaining_depth, slot);
    json_path_.pop();
    QUILLON_TRY(std::move(recorded));
  }
  return {};
}

Result<void> FastFieldsWriter::record_json_value(uint32_t row, const ValueView& value, int remaining_depth,
                                                 FieldSlot& slot) {
  // The values of the top-level object arrive with 20, and each object or array below it takes one
  // off. A leaf inside 19 such levels arrives with 1 and is recorded; inside 20 it arrives with 0
  // and is left out without an error.
  if (remaining_depth == 0) return {};
  // Taken anew in each call, because the path changes as keys are pushed and popped; only the leaf
  // cases use it, before any further push.
  const std::string_view column = json_path_.as_str();
  switch (value.type()) {
    case NodeType::kStr: return record_text(row, column, *value.as_str(), slot.analyzer);
    case NodeType::kU64:
    case NodeType::kI64:
    case NodeType::kF64: return columnar_.record_numerical(row, column, *numerical_value(value));
    case NodeType::kBool: columnar_.record_bool(row, column, *value.as_bool()); return {};
    // JSON values carry no precision: dates go in unchanged.
    case NodeType::kDate: columnar_.record_datetime(row, column, *value.as_date()); return {};
    case NodeType::kArray: {
      ArrayIter elements = *value.as_array();
      while (const std::optional<ValueView> element = elements.next()) {
        // An element adds no key to the path, so all elements share the column of the array, but
        // the array does use up a level of depth.
        QUILLON_TRY(record_json_value(row, *element, remaining_depth - 1, slot));
      }
      return {};
    }
    case NodeType::kObject: return record_json_object(row, *value.as_object(), remaining_depth - 1, slot);
    // Facets, bytes, addresses and pre-tokenized text have no column form
    // inside a JSON value; JSON text cannot express them, so they are
    // skipped rather than refusing the document.
    case NodeType::kNull:
    case NodeType::kFacet:
    case NodeType::kBytes:
    case NodeType::kIpAddr:
    case NodeType::kPreTokStr: return {};
  }
  return {};
}

Result<void, IoError> FastFieldsWriter::serialize(WritePtr& output) && {
  // The row count is passed along because the recorded values alone do not show it: the last
  // documents may have no fast value at all.
  return std::move(columnar_).serialize(num_docs_, output);
}

}  // namespace quillon
