/*
 * Walks a JSON value depth first and writes its indexable leaves to the postings. One path writer
 * and one term buffer serve the whole recursion: objects push a key before descending and pop it
 * afterwards, so at a leaf the path is complete, and the leaf rebuilds the buffer behind the field
 * id. Text then goes to index_text with the position state of its path, while the other leaves add
 * one term through subscribe.
 */
#include "engine/indexer/json_utils.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "engine/common/ordered_u64.h"

namespace quillon::json_utils {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The term buffer back to the field id, then the path id of the current
// path.
void start_term(IndexingTerm& term_buffer, uint32_t path_id) {
  // Drops the path id, type code and value of the previous leaf; without the cut the new term
  // would be appended to them.
  term_buffer.truncate(4);
  term_buffer.append_u32_be(path_id);
}

void append_f64_term(IndexingTerm& term_buffer, double value) {
  const bool whole = value == std::trunc(value);
  // The range is checked before the cast because converting an out-of-range double to an integer
  // is undefined. 7.0 becomes the integer 7, 1.5 is not whole, and -2^63 fits exactly.
  if (whole && std::fabs(value) <= kTwoPow63) {
    // +2^63 itself does not fit and saturates.
    const int64_t as_i64 =
        value >= kTwoPow63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
    term_buffer.append_i64_value(as_i64);
  } else if (whole && value > kTwoPow63 && value <= kTwoPow64) {
    const uint64_t as_u64 =
        value >= kTwoPow64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(value);
    term_buffer.append_u64_value(as_u64);
  } else {
    // Fractions end here, as do whole values outside both integer ranges, such as -2^64.
    term_buffer.append_f64_value(value);
  }
}

}  // namespace

void index_json_value(uint32_t doc, const ValueView& value, TextAnalyzer& analyzer, IndexingTerm& term_buffer,
                      JsonPathWriter& path, PostingsWriter& postings_writer, IndexingBuffers& buffers,
                      JsonPathPositions& positions) {
  // Called only where a leaf writes a term, so containers and nulls take no path id themselves.
  auto path_id = [&] { return buffers.json_path_ids.get_or_insert(path.as_str()); };
  auto subscribe = [&] { postings_writer.subscribe(doc, 0, term_buffer, buffers); };
  switch (value.type()) {
    case NodeType::kObject: {
      ObjectIter pairs = *value.as_object();
      while (const auto pair = pairs.next()) {
        // Skipping before the push keeps push and pop paired.
        if (pair->first.find('\0') != std::string_view::npos) continue;
        path.push(pair->first);
        index_json_value(doc, pair->second, analyzer, term_buffer, path, postings_writer, buffers, positions);
        path.pop();
      }
      return;
    }
    case NodeType::kArray: {
      ArrayIter elements = *value.as_array();
      while (const auto element = elements.next()) {
        index_json_value(doc, *element, analyzer, term_buffer, path, postings_writer, buffers, positions);
      }
      return;
    }
    case NodeType::kStr: {
      std::unique_ptr<TokenStream> tokens = analyzer.token_stream(*value.as_str());
      const uint32_t id = path_id();
      start_term(term_buffer, id);
      term_buffer.append_type_code('s');
      // Texts under one path share this state, created at the first of them: "x y" and "z" in one
      // array get positions 0, 1 and 3.
      postings_writer.index_text(doc, *tokens, term_buffer, buffers, positions[id]);
      return;
    }
    case NodeType::kU64: {
      start_term(term_buffer, path_id());
      const uint64_t v = *value.as_u64();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        term_buffer.append_i64_value(static_cast<int64_t>(v));
      } else {
        term_buffer.append_u64_value(v);
      }
      subscribe();
      return;
    }
    case NodeType::kI64:
      start_term(term_buffer, path_id());
      term_buffer.append_i64_value(*value.as_i64());
      subscribe();
      return;
    case NodeType::kF64: {
      const double v = *value.as_f64();
      // Nothing at all for these, not even a path id.
      if (!std::isfinite(v)) return;
      start_term(term_buffer, path_id());
      append_f64_term(term_buffer, v);
      subscribe();
      return;
    }
    case NodeType::kBool:
      start_term(term_buffer, path_id());
      term_buffer.append_type_code('o');
      term_buffer.append_u64_be(*value.as_bool() ? 1 : 0);
      subscribe();
      return;
    case NodeType::kDate: {
      start_term(term_buffer, path_id());
      term_buffer.append_type_code('d');
      // Integer division cuts toward zero: -1'900'000'000 gives -1, which is stored as
      // -1'000'000'000, so the term still counts nanoseconds.
      const int64_t seconds = value.as_date()->into_timestamp_nanos() / kNanosPerSecond;
      term_buffer.append_u64_be(i64_to_ordered_u64(seconds * kNanosPerSecond));
      subscribe();
      return;
    }
    case NodeType::kNull:
    case NodeType::kFacet:
    case NodeType::kBytes:
    case NodeType::kIpAddr:
    case NodeType::kPreTokStr: return;
  }
}

}  // namespace quillon::json_utils
