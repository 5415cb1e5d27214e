// Indexing the values of JSON object fields.
//
// Every leaf of a JSON value becomes a term of the field: the field id, the
// id of the leaf's path (big-endian u32 each), a type code and the encoded
// value:
//   's' text      one term per token of the field's analyser, with
//                 positions; texts at one path in one document continue
//                 each other's positions after a gap of one
//   'i' / 'u'     integers: i64 (sign bit flipped) when they fit, else u64;
//                 floats without a fraction that fit are integers too, so
//                 5, 5 and 5.0 give one term
//   'f' f64       other finite floats, in the order-preserving form
//   'o' bool      0 or 1 as 8 bytes
//   'd' date      the instant truncated toward zero to whole seconds
// The path is the object keys from the field's value down to the leaf,
// joined by 0x01 (with expand dots, a '.' in a key separates too); arrays add
// nothing to it. Keys holding 0x00 are skipped with everything below them;
// null, infinite and NaN leaves give no term. Facets, bytes, addresses and
// pre-tokenized text have no JSON term form and are skipped.
//
// Thread safety: runs on the indexing thread owning the segment writer.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "engine/common/json_path.h"
#include "engine/document/value_view.h"
#include "engine/postings/indexing_buffers.h"
#include "engine/postings/indexing_term.h"
#include "engine/postings/postings_writer.h"
#include "engine/tokenizer/token_stream.h"

namespace quillon {

// Token positions per path id of the JSON field being indexed, within one
// document.
using JsonPathPositions = std::unordered_map<uint32_t, FieldTokenState>;

namespace json_utils {

// Indexes `value` of document `doc` under the path in `path` (restored on
// return). `term_buffer` holds the field's id; it is left holding the last
// term built.
void index_json_value(uint32_t doc, const ValueView& value, TextAnalyzer& analyzer, IndexingTerm& term_buffer,
                      JsonPathWriter& path, PostingsWriter& postings_writer, IndexingBuffers& buffers,
                      JsonPathPositions& positions);

}  // namespace json_utils
}  // namespace quillon
