/*
 * Builds the message a user sees for a refused query from the error's kind and its payload texts.
 * A switch on the kind picks the wording and splices in the first payload, and for two kinds the
 * second as well. kind_prefix in the fuzz check repeats the beginnings of these messages, so a
 * wording changed here has to be changed there too.
 */
#include "engine/query-parser/query_parser_error.h"

#include "engine/common/text_forms.h"

namespace quillon {

std::string QueryParserError::to_string() const {
  switch (kind_) {
    // The text goes last with nothing after it, because the fuzz check requires a syntax error to
    // end with the query text exactly as typed.
    case Kind::kSyntaxError:
      return "Syntax Error: " + first_;
    case Kind::kUnsupportedQuery:
      return "Unsupported query: " + first_;
    case Kind::kFieldDoesNotExist:
      return "Field does not exist: '" + first_ + "'";
    case Kind::kExpectedInt:
      return "Expected a valid integer: '" + first_ + "'";
    case Kind::kExpectedBase64:
      return "Expected base64: '" + first_ + "'";
    case Kind::kExpectedFloat:
      return "Expected a valid float: '" + first_ + "'";
    case Kind::kExpectedBool:
      return "Expected a bool value: '" + first_ + "'";
    case Kind::kOnlyExcludingTerms:
      return "Invalid query: Only excluding terms given";
    case Kind::kNoDefaultFieldDeclared:
      return "No default field declared and no field specified in query";
    case Kind::kFieldNotIndexed:
      return "The field '" + first_ + "' is not declared as indexed";
    case Kind::kFieldDoesNotHavePositionsIndexed:
      return "The field '" + first_ + "' does not have positions indexed";
    case Kind::kPhraseNeedsTwoTerms:
      return "The phrase '" + quote_text(first_) + "' does not produce at least two terms using the tokenizer '" +
             quote_text(second_) + "'";
    // The payload order differs from the phrase case: here the tokenizer is the first text and the
    // field the second, while there the tokenizer comes second.
    case Kind::kTokenizerNotFound:
      return "The tokenizer '" + quote_text(first_) + "' for the field '" + quote_text(second_) + "' is unknown";
    case Kind::kRangeMustNotHavePhrase:
      return "A range query cannot have a phrase as one of the bounds";
    // The stored reason is left out of the message but still counts when two errors are compared.
    case Kind::kDateFormatError:
      return "The date field has an invalid format";
    case Kind::kFacetFormatError:
      return "The facet field is malformed: Failed to parse the facet string: '" + first_ + "'";
    case Kind::kIpFormatError:
      return "The ip field is malformed: " + first_;
  }
  return {};
}

}  // namespace quillon
