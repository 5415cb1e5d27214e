/*
 * Builds one segment from documents and then writes it out in a fixed order. add_document has two
 * phases: decode_and_check fills decoded_ and records nothing, then record_document hands the
 * document to the store, to the fast fields and, one field at a time, to the postings through
 * index_field. The phases share scratch members that are overwritten from document to document,
 * and max_doc_, which is the id of the document being recorded until the last step raises it.
 * finalize consumes the writer, and writes the field norms first because the postings need readers
 * opened on them.
 */
#include "engine/indexer/segment_writer.h"

#include <algorithm>
#include <utility>

#include "engine/common/ordered_u64.h"
#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/document/stored_doc.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/tokenizer/pre_tokenized.h"

namespace quillon {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Bounds of the exponent in initial_table_size: 2^10 = 1,024 slots at least, 2^19 = 524,288 at
// most, however large the budget.
constexpr uint32_t kMinTableBits = 10;
constexpr uint32_t kMaxTableBits = 19;
// Only a first reservation for the operation stamps; the vector grows past it.
constexpr size_t kInitialDocCapacity = 1000;

// The name of a field type's values in "Expected a ..." errors.
const char* value_type_name(FieldType::Code code) {
  // No default case, so a compiler that warns about unhandled enumerators points here when a type
  // code is added. The return after the switch is reached only by a value outside the listed
  // codes.
  switch (code) {
    case FieldType::Code::kStr: return "Str";
    case FieldType::Code::kU64: return "U64";
    case FieldType::Code::kI64: return "I64";
    case FieldType::Code::kF64: return "F64";
    case FieldType::Code::kBool: return "Bool";
    case FieldType::Code::kDate: return "Date";
    case FieldType::Code::kFacet: return "Facet";
    case FieldType::Code::kBytes: return "Bytes";
    case FieldType::Code::kJsonObject: return "Json";
    case FieldType::Code::kIpAddr: return "IpAddr";
  }
  return "";
}

// The value kind a field of a fixed-kind type indexes; nothing for text and
// JSON fields, which take any kind.
std::optional<NodeType> expected_kind(FieldType::Code code) {
  switch (code) {
    case FieldType::Code::kU64: return NodeType::kU64;
    case FieldType::Code::kI64: return NodeType::kI64;
    case FieldType::Code::kF64: return NodeType::kF64;
    case FieldType::Code::kBool: return NodeType::kBool;
    case FieldType::Code::kDate: return NodeType::kDate;
    case FieldType::Code::kFacet: return NodeType::kFacet;
    case FieldType::Code::kBytes: return NodeType::kBytes;
    case FieldType::Code::kIpAddr: return NodeType::kIpAddr;
    case FieldType::Code::kStr:
    case FieldType::Code::kJsonObject: return std::nullopt;
  }
  return std::nullopt;
}

QuillonError wrong_kind(const FieldEntry& entry) {
  return QuillonError::schema_error(std::string("Expected a ") + value_type_name(entry.field_type().code()) +
                                    " for field " + quote_text(entry.name()));
}

// Whether `value` nests more than `levels` arrays and objects inside each
// other. Walks at most levels + 1 deep.
bool nests_deeper_than(const ValueView& value, size_t levels) {
  // A leaf adds no level, whatever is left of `levels`. An array or object met with none left is
  // one too many, even when it is empty. With levels = 1, [7] passes: the array uses the level and
  // 7 is a leaf. [[7]] does not: the inner array is reached with levels = 0.
  if (value.is_leaf()) return false;
  if (levels == 0) return true;
  if (auto elements = value.as_array()) {
    while (const auto element = elements->next()) {
      if (nests_deeper_than(*element, levels - 1)) return true;
    }
  } else if (auto pairs = value.as_object()) {
    while (const auto pair = pairs->next()) {
      if (nests_deeper_than(pair->second, levels - 1)) return true;
    }
  }
  return false;
}

// The term bytes of a value of a fixed-kind field, after the field id.
void append_value_bytes(IndexingTerm& term, const ValueView& value) {
  // The type picks the accessor, so each dereference below has a value behind it. Signed integers
  // and floats go through an order-preserving mapping first, so that comparing the big-endian
  // bytes compares the numbers.
  switch (value.type()) {
    case NodeType::kU64: term.append_u64_be(*value.as_u64()); break;
    case NodeType::kI64: term.append_u64_be(i64_to_ordered_u64(*value.as_i64())); break;
    case NodeType::kF64: term.append_u64_be(f64_to_ordered_u64(*value.as_f64())); break;
    case NodeType::kBool: term.append_u64_be(*value.as_bool() ? 1 : 0); break;
    case NodeType::kDate: {
      // Toward zero: every instant of one second, before 1970 too, is one term.
      const int64_t seconds = value.as_date()->into_timestamp_nanos() / kNanosPerSecond;
      term.append_u64_be(i64_to_ordered_u64(seconds * kNanosPerSecond));
      break;
    }
    case NodeType::kBytes: term.append_bytes(*value.as_bytes()); break;
    case NodeType::kIpAddr: {
      const Ipv6Addr address = *value.as_ip_addr();
      term.append_bytes(std::span<const uint8_t>(address));
      break;
    }
    // Not reached from index_field: text, facet and JSON fields have branches of their own there,
    // and decode_and_check has already refused a value whose kind differs from its field's.
    default: panic("value of a kind without term bytes");
  }
}

}  // namespace

// Tries the exponents from 19 down to 10 and takes the first whose table is strictly smaller than
// a third of the budget. For 49,154 the third is 16,384, which 8 × 2,048 equals but does not stay
// below, so the result is 1,024 slots; for 49,155 the third is 16,385 and 2,048 slots fit.
Result<size_t> SegmentWriter::initial_table_size(uint64_t memory_budget) {
  const uint64_t table_budget = memory_budget / 3;
  // The decrement happens after the comparison, so the body sees 19 first and 10 last. The
  // unsigned counter stops at 10 and cannot wrap.
  for (uint32_t bits = kMaxTableBits + 1; bits-- > kMinTableBits;) {
    if ((uint64_t{8} << bits) < table_budget) return size_t{1} << bits;
  }
  return QuillonError::invalid_argument("per thread memory budget (=" + std::to_string(memory_budget) +
                                        ") is too small. Raise the memory budget or lower the number of threads.");
}

Result<TextAnalyzer> SegmentWriter::field_analyzer(const FieldEntry& field_entry,
                                                   const TokenizerManager& tokenizers) {
  // Null stands for a field without text indexing. Such a field still gets an analyser, so
  // "default" must be registered even for a schema of numbers only. `name` is a view into the
  // field entry and must not outlive it.
  const TextFieldIndexing* indexing = field_entry.field_type().text_indexing();
  const std::string_view name = indexing != nullptr ? indexing->tokenizer.as_str() : std::string_view("default");
  std::optional<TextAnalyzer> analyzer = tokenizers.get(name);
  if (!analyzer) return QuillonError::schema_error("Error getting tokenizer for field: " + field_entry.name());
  return std::move(*analyzer);
}

Result<SegmentWriter> SegmentWriter::for_segment(uint64_t memory_budget, Segment segment,
                                                 uint64_t max_stored_text_bytes) {
  // Comes before the serializer, so that a refused budget leaves no file behind.
  QUILLON_TRY_ASSIGN(const size_t table_size, initial_table_size(memory_budget));
  // Index and schema are taken out here because the segment is moved into the serializer two lines
  // below.
  const Index index = segment.index();
  const Schema schema = segment.schema();
  QUILLON_TRY_ASSIGN(SegmentSerializer serializer, SegmentSerializer::for_segment(std::move(segment)));
  PerFieldPostingsWriter postings = PerFieldPostingsWriter::for_schema(schema);
  std::vector<TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  // One analyser for each field, in schema order: index_field looks them up by field id, so
  // skipping a field here would shift all later ones.
  for (const FieldEntry& entry : schema.fields()) {
    QUILLON_TRY_ASSIGN(TextAnalyzer analyzer, field_analyzer(entry, index.tokenizers()));
    analyzers.push_back(std::move(analyzer));
  }
  FieldNormsWriter fieldnorms = FieldNormsWriter::for_schema(schema);
  QUILLON_TRY_ASSIGN(FastFieldsWriter fast_fields,
                     FastFieldsWriter::from_schema(schema, index.fast_field_tokenizers()));
  SegmentWriter writer(std::move(serializer), schema, table_size, std::move(postings), std::move(analyzers),
                       std::move(fieldnorms), std::move(fast_fields));
  writer.max_stored_text_bytes_ = max_stored_text_bytes;
  return writer;
}

SegmentWriter::SegmentWriter(SegmentSerializer serializer, Schema schema, size_t table_size,
                             PerFieldPostingsWriter postings, std::vector<TextAnalyzer> analyzers,
                             FieldNormsWriter fieldnorms, FastFieldsWriter fast_fields)
    : schema_(std::move(schema)),
      indexing_buffers_(std::make_unique<IndexingBuffers>(table_size)),
      postings_writers_(std::move(postings)),
      segment_serializer_(std::move(serializer)),
      fast_fields_writer_(std::move(fast_fields)),
      fieldnorms_writer_(std::move(fieldnorms)),
      analyzers_(std::move(analyzers)) {
  doc_opstamps_.reserve(kInitialDocCapacity);
}

// Only adds up counters its parts keep. The stamps, the analysers and the per-document scratch
// vectors are not in the sum.
uint64_t SegmentWriter::mem_usage() const {
  return indexing_buffers_->mem_usage() + fieldnorms_writer_.mem_usage() + fast_fields_writer_.mem_usage() +
         segment_serializer_.mem_usage();
}

// Works in two passes. The first decodes all values, the second checks them, so an undecodable
// value is reported before a wrong kind even if it comes later in the document. What a refused
// document leaves in decoded_ is dropped by the clear() of the next call.
Result<void> SegmentWriter::decode_and_check(const CompactDoc& document) {
  decoded_.clear();
  for (const auto& [field, compact] : document.field_values()) {
    // Must come before any schema lookup by this field, since the second pass and record_document
    // use the id without testing it again.
    if (field.field_id() >= schema_.num_fields()) {
      return QuillonError::invalid_argument("The document has a value for field id " +
                                            std::to_string(field.field_id()) + ", which is not in the schema.");
    }
    auto value = try_decode_compact_value(compact);
    if (!value.ok()) return QuillonError(std::move(value).error());
    decoded_.push_back(DocFieldValue{field, std::move(value).value()});
  }
  for (const DocFieldValue& entry : decoded_) {
    if (nests_deeper_than(entry.value, kMaxNestingDepth)) {
      return QuillonError::invalid_argument("Arrays and objects nested deeper than " +
                                            std::to_string(kMaxNestingDepth) + " levels cannot be indexed.");
    }
    const FieldEntry& field_entry = schema_.get_field_entry(entry.field);
    // The kind matters only where the value becomes a term. Nesting and the fast-field check apply
    // to fields that are not indexed as well.
    if (field_entry.is_indexed()) {
      const std::optional<NodeType> kind = expected_kind(field_entry.field_type().code());
      if (kind && entry.value.type() != *kind) return wrong_kind(field_entry);
    }
    QUILLON_TRY(fast_fields_writer_.check_value(entry.field, entry.value));
  }
  return {};
}

Result<void> SegmentWriter::add_document(const AddOperation& operation) {
  // The first recording error is kept and returned for each later call. A refusal from
  // decode_and_check returns before failure_ is set, so the writer stays usable.
  if (failure_) return *failure_;
  QUILLON_TRY(decode_and_check(operation.document));
  Result<void> recorded = record_document(operation);
  if (!recorded.ok()) failure_ = recorded.error();
  return recorded;
}

Result<void> SegmentWriter::record_document(const AddOperation& operation) {
  // Stored first: a large document's block is handed on, compressed and its
  // memory freed while its postings grow, rather than on top of all of them.
  QUILLON_TRY(segment_serializer_.store_writer().append_document(schema_, operation.document, max_stored_text_bytes_));
  doc_opstamps_.push_back(operation.opstamp);
  QUILLON_TRY(fast_fields_writer_.add_document(decoded_));

  // Sorts indexes rather than the decoded values, which stay in document order. For fields 2, 0, 2
  // by_field_ becomes 1, 0, 2, and the loop calls index_field with the ranges [0, 1) for field 0
  // and [1, 3) for field 2.
  by_field_.resize(decoded_.size());
  for (uint32_t i = 0; i < by_field_.size(); ++i) by_field_[i] = i;
  std::stable_sort(by_field_.begin(), by_field_.end(),
                   [&](uint32_t a, uint32_t b) { return decoded_[a].field < decoded_[b].field; });
  for (size_t first = 0; first < by_field_.size();) {
    const Field field = decoded_[by_field_[first]].field;
    size_t last = first + 1;
    while (last < by_field_.size() && decoded_[by_field_[last]].field == field) ++last;
    QUILLON_TRY(index_field(field, first, last));
    first = last;
  }
  // Last on purpose: index_field reads max_doc_ as the current document's id, and the id counts as
  // given out only when all steps have succeeded.
  ++max_doc_;
  return {};
}

Result<void> SegmentWriter::index_field(Field field, size_t first, size_t last) {
  const FieldEntry& field_entry = schema_.get_field_entry(field);
  if (!field_entry.is_indexed()) return {};
  const FieldType& type = field_entry.field_type();
  PostingsWriter& postings_writer = postings_writers_.get_for_field(field);
  IndexingBuffers& buffers = *indexing_buffers_;
  // The buffer is shared by all fields, so the field id has to be set before any term is built.
  term_buffer_.set_field(field);
  const uint32_t doc = max_doc_;

  switch (type.code()) {
    case FieldType::Code::kStr: {
      // One state for all values of the field, so the field norm recorded after the loop counts
      // the tokens of all of them together. A value that is neither text nor pre-tokenized adds no
      // tokens.
      FieldTokenState state;
      for (size_t i = first; i < last; ++i) {
        const ValueView& value = decoded_[by_field_[i]].value;
        if (!term_buffer_.is_empty()) panic("assertion failed: term_buffer.is_empty()");
        if (const auto text = value.as_str()) {
          std::unique_ptr<TokenStream> tokens = analyzers_[field.field_id()].token_stream(*text);
          postings_writer.index_text(doc, *tokens, term_buffer_, buffers, state);
        } else if (const PreTokenizedString* pre_tokenized = value.as_pre_tok_str()) {
          PreTokenizedStream tokens(*pre_tokenized);
          postings_writer.index_text(doc, tokens, term_buffer_, buffers, state);
        }
      }
      if (type.text_indexing()->fieldnorms) fieldnorms_writer_.record(doc, field, state.num_tokens);
      return {};
    }
    case FieldType::Code::kFacet:
      for (size_t i = first; i < last; ++i) {
        // A new state for each facet, unlike text: nothing carries over between values, and no
        // field norm is recorded.
        FieldTokenState state;
        std::unique_ptr<TokenStream> tokens =
            facet_tokenizer_.box_token_stream(*decoded_[by_field_[i]].value.as_facet());
        postings_writer.index_text(doc, *tokens, term_buffer_, buffers, state);
      }
      return {};
    case FieldType::Code::kJsonObject: {
      TextAnalyzer& analyzer = analyzers_[field.field_id()];
      // Positions are cleared once for the document's field and then shared by its values, while
      // the path starts afresh with each value. Dot expansion is set each time because one path
      // writer serves all JSON fields.
      json_path_positions_.clear();
      json_path_writer_.set_expand_dots(type.json_object_options()->expand_dots_enabled);
      for (size_t i = first; i < last; ++i) {
        json_path_writer_.clear();
        json_utils::index_json_value(doc, decoded_[by_field_[i]].value, analyzer, term_buffer_, json_path_writer_,
                                     postings_writer, buffers, json_path_positions_);
      }
      return {};
    }
    default:
      for (size_t i = first; i < last; ++i) {
        // Cuts the buffer back to the 4 bytes of the field id, or the second value's term would
        // begin with the first value's bytes.
        term_buffer_.truncate(4);
        append_value_bytes(term_buffer_, decoded_[by_field_[i]].value);
        postings_writer.subscribe(doc, 0, term_buffer_, buffers);
      }
      // Each value counts as one token here, so a field with three numbers records 3.
      if (type.has_fieldnorms()) fieldnorms_writer_.record(doc, field, static_cast<uint32_t>(last - first));
      return {};
  }
}

// Any error on the way out is returned in place of the stamps, and since the members have been
// partly consumed by then, the call cannot be repeated.
Result<std::vector<Opstamp>> SegmentWriter::finalize() && {
  if (failure_) return *failure_;
  // Brings the norms up to the segment's full document count, for fields that the last documents
  // had no value for.
  fieldnorms_writer_.fill_up_to_max_doc(max_doc_);
  // The serializer lives only inside this block, so it is gone before the same file is opened for
  // reading below.
  if (std::optional<FieldNormsSerializer> fieldnorms = segment_serializer_.extract_fieldnorms_serializer()) {
    QUILLON_TRY(io_result(fieldnorms_writer_.serialize(*fieldnorms)));
  }
  const Segment& segment = segment_serializer_.segment();
  QUILLON_TRY_ASSIGN(const FileSlice fieldnorms_file, segment.index().directory().open_read(
                                                          segment.meta().relative_path(SegmentComponent::kFieldNorms)));
  QUILLON_TRY_ASSIGN(const FieldNormReaders fieldnorm_readers, FieldNormReaders::open(fieldnorms_file));

  // The sort uses the ordered ids and the serialization the paths; both must come from this one
  // ordering.
  const PathToUnorderedId::Ordered paths = indexing_buffers_->json_path_ids.ordered();
  const std::vector<TermEntry> entries = sorted_term_entries(*indexing_buffers_, schema_, paths.ordered_ids);
  const std::span<const TermEntry> all(entries);
  // Relies on the entries of one field standing next to each other. A field without any term has
  // no entries, so no serializer is opened for it. Each field's serializer is closed before the
  // next is opened.
  for (size_t first = 0; first < all.size();) {
    const Field field = all[first].field;
    size_t last = first + 1;
    while (last < all.size() && all[last].field == field) ++last;
    PostingsWriter& postings_writer = postings_writers_.get_for_field(field);
    QUILLON_TRY_ASSIGN(std::optional<FieldNormReader> fieldnorm_reader, fieldnorm_readers.section(field));
    QUILLON_TRY_ASSIGN(FieldSerializer field_serializer,
                       io_result(segment_serializer_.postings_serializer().new_field(
                           field, postings_writer.total_num_tokens(), std::move(fieldnorm_reader))));
    QUILLON_TRY(io_result(postings_writer.serialize(all.subspan(first, last - first), paths.paths,
                                                    *indexing_buffers_, field_serializer)));
    QUILLON_TRY(io_result(field_serializer.close()));
    first = last;
  }

  // The fast fields write through the segment serializer, so they must be done before close()
  // consumes it.
  QUILLON_TRY(io_result(std::move(fast_fields_writer_).serialize(segment_serializer_.fast_field_write())));
  QUILLON_TRY(std::move(segment_serializer_).close());
  return std::move(doc_opstamps_);
}

}  // namespace quillon
