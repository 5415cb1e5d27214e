/*
 * Turns a query term and an edit distance into an AutomatonWeight. weight() refuses a distance
 * above the limit, fetches a shared builder from levenshtein_builder(), takes the text from the
 * term's value bytes, checks its length and builds the DFA for the weight. Bad input comes back as
 * an invalid-argument error, while levenshtein_builder() asserts its precondition. The static
 * builder table is the one piece of state kept between calls.
 */
#include "engine/query/fuzzy_term_query.h"

#include <array>
#include <mutex>
#include <string_view>

#include "engine/common/panic.h"
#include "engine/common/utf8.h"
#include "engine/query/automaton_weight.h"

namespace quillon {
namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): the bytes C3 A9 of one
// accented letter count as 1. The result holds only for valid UTF-8, which weight() has checked by
// then.
size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

const LevenshteinAutomatonBuilder& levenshtein_builder(uint8_t distance, bool transposition_cost_one) {
  QUILLON_ASSERT(distance <= LevenshteinAutomatonBuilder::kMaxDistance);
  static std::array<std::once_flag, 6> once;
  static std::array<std::unique_ptr<const LevenshteinAutomatonBuilder>, 6> cells;
  // Gives each pair its own cell: distance 2 with the one-edit exchange is 2 * 2 + 1 = 5, the last
  // of the six. The assertion above keeps the index inside the arrays.
  const size_t cell = size_t{distance} * 2 + (transposition_cost_one ? 1 : 0);
  std::call_once(once[cell], [&] {
    cells[cell] = std::make_unique<const LevenshteinAutomatonBuilder>(distance, transposition_cost_one);
  });
  return *cells[cell];
}

std::string FuzzyTermQuery::debug_string() const {
  return "FuzzyTermQuery { term: " + term_.debug_string() + ", distance: " + std::to_string(distance_) +
         ", transposition_cost_one: " + (transposition_cost_one_ ? "true" : "false") +
         ", prefix: " + (prefix_ ? "true" : "false") + " }";
}

Result<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const ScoringMode&) const {
  // Must precede levenshtein_builder(), whose assertion would otherwise fail on a distance the
  // caller should get back as an ordinary error.
  if (distance_ > LevenshteinAutomatonBuilder::kMaxDistance) {
    return QuillonError::invalid_argument("Levenshtein distance of " + std::to_string(distance_) +
                                          " is not allowed. Choose a value less than 3");
  }
  const LevenshteinAutomatonBuilder& builder = levenshtein_builder(distance_, transposition_cost_one_);
  const std::span<const uint8_t> value = term_.serialized_value_bytes();
  const auto not_text = [] { return QuillonError::invalid_argument("The fuzzy term query requires a string term."); };
  std::string_view text;
  std::optional<std::vector<uint8_t>> json_path;
  switch (term_.value_type()) {
    case Type::kStr:
      if (!is_valid_utf8(value)) return not_text();
      text = as_text(value);
      break;
    case Type::kJson: {
      const auto end = std::find(value.begin(), value.end(), uint8_t{0});
      if (end != value.end()) {
        const auto type_byte = end + 1;
        if (type_byte == value.end()) return not_text();
        const std::optional<Type> leaf = type_from_code(*type_byte);
        if (!leaf) return not_text();
        // Tested ahead of UTF-8 validity, so a non-text leaf gets the message that names its type.
        if (*leaf != Type::kStr) {
          return QuillonError::invalid_argument(
              "The fuzzy term query requires a string path type for a json term. Found " +
              std::string(debug_name(*leaf)));
        }
        // Keeps the path through its zero byte and leaves out the type byte. Without a zero byte
        // json_path stays unset and the weight is built as for a string term.
        json_path = std::vector<uint8_t>(value.begin(), end + 1);
      }
      if (!is_valid_utf8(value)) {
        return QuillonError::invalid_argument("Failed to convert json term value bytes to utf8 string.");
      }
      text = as_text(value);
      break;
    }
    default:
      return not_text();
  }
  if (count_chars(text) > kMaxFuzzyTextChars) {
    return QuillonError::invalid_argument("The fuzzy term query accepts texts of at most " +
                                          std::to_string(kMaxFuzzyTextChars) + " characters");
  }
  auto dfa = std::make_shared<const LevenshteinDfa>(prefix_ ? builder.build_prefix_dfa(text) : builder.build_dfa(text));
  if (json_path) {
    return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<LevenshteinDfa>>(
        term_.field(), std::move(dfa), std::move(*json_path), kMaxMatchedTerms));
  }
  return std::unique_ptr<Weight>(
      std::make_unique<AutomatonWeight<LevenshteinDfa>>(term_.field(), std::move(dfa), kMaxMatchedTerms));
}

}  // namespace quillon
