/*
 * Runs one arbitrary text through parsing and searching and aborts the process when two results
 * that must agree do not. A small index with fields of many types is built on the first call and
 * shared by later ones, which only read it. Each text is parsed twice, once with blanks in front,
 * and both parses must end alike. A refused text has its message checked against a table of
 * beginnings; an accepted one is searched through three collectors whose results must fit
 * together.
 */
#include "engine/query-parser/query_parser_fuzz_check.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/collector/collector.h"
#include "engine/common/testing/test_util.h"
#include "engine/document/compact_doc.h"
#include "engine/indexer/index_writer.h"
#include "engine/query-parser/query_parser.h"
#include "engine/searcher/index_reader.h"

namespace quillon::query_parser {
namespace {

// Aborts in every build, unlike assert, which NDEBUG removes; libFuzzer reports the abort as a
// crash and keeps the input.
void check(bool condition) {
  if (!condition) std::abort();
}

// For steps of the index setup that have to succeed: a failure aborts, otherwise the value is
// moved out, so move-only values such as the writer work too.
template <class T, class E>
T must(Result<T, E> result) {
  check(result.ok());
  return std::move(result).value();
}

// The index every input is searched in, written on first use.
struct FuzzIndex {
  // Members are destroyed in reverse order, so the folder, declared first, outlives the index,
  // reader and parser that are built on it. The optionals let those three be filled in the
  // constructor body, once the schema exists.
  testing_util::TempFolder folder;
  Schema schema;
  std::optional<Index> index;
  std::optional<IndexReader> reader;
  std::optional<QueryParser> parser;

  FuzzIndex() {
    SchemaBuilder builder;
    TextOptions text;
    // Positions are recorded so that phrases in this field can be answered.
    text.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
    const Field t = builder.add_field(FieldEntry("t", FieldType::new_str(text)));
    TextOptions raw;
    raw.indexing = TextFieldIndexing{.tokenizer = TokenizerName("raw")};
    const Field r = builder.add_field(FieldEntry("r", FieldType::new_str(raw)));
    const Field n = builder.add_field(FieldEntry("n", FieldType::new_u64({.indexed = true, .fast = true})));
    const Field i = builder.add_field(FieldEntry("i", FieldType::new_i64({.indexed = true})));
    const Field f = builder.add_field(FieldEntry("f", FieldType::new_f64({.indexed = true, .fast = true})));
    const Field b = builder.add_field(FieldEntry("b", FieldType::new_bool({.indexed = true})));
    const Field d = builder.add_field(FieldEntry("d", FieldType::new_date({.indexed = true, .fast = true})));
    const Field c = builder.add_field(FieldEntry("c", FieldType::new_facet({})));
    const Field y = builder.add_field(FieldEntry("y", FieldType::new_bytes({.indexed = true})));
    const Field p = builder.add_field(FieldEntry("p", FieldType::new_ip_addr({.fast = true, .indexed = true})));
    JsonObjectOptions json;
    json.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
    json.fast = FastFieldTextOptions::is_enabled(true);
    const Field j = builder.add_field(FieldEntry("j", FieldType::new_json_object(json)));
    // Stored with no indexing set; no document gets a value for it, so its handle is not kept.
    TextOptions stored;
    stored.stored = true;
    builder.add_field(FieldEntry("s", FieldType::new_str(stored)));
    const Field q = builder.add_field(FieldEntry("q", FieldType::new_u64({.fast = true})));
    TextOptions fast_text;
    fast_text.fast = FastFieldTextOptions::is_enabled(true);
    const Field x = builder.add_field(FieldEntry("x", FieldType::new_str(fast_text)));
    schema = std::move(builder).build();

    index.emplace(must(Index::create_in_dir(folder.path(), schema)));
    auto writer = must(IndexWriter::create(*index, 1, 15'000'000));
    const char* words[] = {"a", "b", "ab", "abc", "house", "hose", "c", "中文"};
    for (int k = 0; k < 24; ++k) {
      CompactDoc doc;
      std::string body;
      // One to five words in a row from the list, wrapping at its end. For k = 7 the count is 1 +
      // 7 % 5 = 3 and the start is 21 % 8 = 5, giving "hose c 中文".
      for (int w = 0; w < 1 + k % 5; ++w) body += std::string(w ? " " : "") + words[(k * 3 + w) % 8];
      doc.add_field_value(t, OwnedValue::str(body));
      doc.add_field_value(r, OwnedValue::str(words[k % 8]));
      doc.add_field_value(n, OwnedValue::u64(k));
      doc.add_field_value(i, OwnedValue::i64(k - 12));
      doc.add_field_value(f, OwnedValue::f64(k * 0.5));
      doc.add_field_value(b, OwnedValue::boolean(k % 2 == 0));
      // Midnight k days after the Unix epoch, in nanoseconds: k = 2 is 1970-01-03.
      doc.add_field_value(d, OwnedValue::date(DateTime::from_timestamp_nanos(int64_t{k} * 86'400'000'000'000)));
      // The zero byte between the two facet segments is appended as a char; inside a string
      // literal it would end the text early.
      doc.add_field_value(c, OwnedValue::facet(Facet::from_encoded(std::string("a") + '\0' + words[k % 8])));
      doc.add_field_value(y, OwnedValue::bytes({static_cast<uint8_t>(k), 1}));
      // The IPv4 address 10.0.0.k in its IPv6-mapped form, ::ffff:10.0.0.k.
      doc.add_field_value(p, OwnedValue::ip_addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0,
                                                  static_cast<uint8_t>(k)}));
      doc.add_field_value(j, OwnedValue::object({{"k", OwnedValue::str(words[k % 8])}, {"v", OwnedValue::i64(k)}}));
      doc.add_field_value(q, OwnedValue::u64(k % 3));
      doc.add_field_value(x, OwnedValue::str(words[k % 8]));
      must(writer->add_document(std::move(doc)));
      // Splits the 24 documents into two commits of twelve, so the index is not written in one go.
      if (k == 11) must(writer->commit());
    }
    // Only the document of k = 5 has this value, and it is already committed by now. The deletion
    // needs the commit that follows, after which 23 documents are left.
    must(writer->delete_term(Term::from_u64(n, 5)));
    must(writer->commit());
    writer.reset();
    // Opened after the last commit and never reloaded here, so each input is searched over the
    // same documents.
    reader.emplace(must(IndexReaderBuilder(*index).reload_policy(ReloadPolicy::kManual).build()));
    parser.emplace(QueryParser::for_index(*index, {t, j}));
    // With one edit allowed, a single term "hose" in this field also reaches "house".
    parser->set_field_fuzzy(r, FuzzySettings{.prefix = true, .distance = 1, .transposition_cost_one = true});
    parser->set_field_boost(t, 2.0f);
  }
};

// A function-local static is built once, on the first call, so later inputs do not pay for writing
// the index.
FuzzIndex& fuzz_index() {
  static FuzzIndex instance;
  return instance;
}

// The texts every error of a kind starts with.
const char* kind_prefix(QueryParserError::Kind kind) {
  using K = QueryParserError::Kind;
  switch (kind) {
    case K::kSyntaxError: return "Syntax Error: ";
    case K::kUnsupportedQuery: return "Unsupported query: ";
    case K::kFieldDoesNotExist: return "Field does not exist: '";
    case K::kExpectedInt: return "Expected a valid integer: '";
    case K::kExpectedBase64: return "Expected base64: '";
    case K::kExpectedFloat: return "Expected a valid float: '";
    case K::kExpectedBool: return "Expected a bool value: '";
    case K::kOnlyExcludingTerms: return "Invalid query: Only excluding terms given";
    case K::kNoDefaultFieldDeclared: return "No default field declared";
    case K::kFieldNotIndexed: return "The field '";
    case K::kFieldDoesNotHavePositionsIndexed: return "The field '";
    case K::kPhraseNeedsTwoTerms: return "The phrase '";
    case K::kTokenizerNotFound: return "The tokenizer '";
    case K::kRangeMustNotHavePhrase: return "A range query cannot have a phrase";
    case K::kDateFormatError: return "The date field has an invalid format";
    case K::kFacetFormatError: return "The facet field is malformed: ";
    case K::kIpFormatError: return "The ip field is malformed: ";
  }
  // No message begins with this, so a kind without a case above fails the prefix check.
  return "?";
}

}  // namespace

// Takes any bytes, including none. Returning normally means that no check failed, not that the
// text was a valid query.
void check_query_parser_input(std::string_view text) {
  FuzzIndex& fixture = fuzz_index();
  const QueryParser& parser = *fixture.parser;
  auto parsed = parser.parse_query(text);
  auto spaced = parser.parse_query(" \t" + std::string(text));
  check(parsed.ok() == spaced.ok());
  if (!parsed.ok()) {
    const QueryParserError& error = parsed.error();
    check(error.kind() == spaced.error().kind());
    check(error.to_string().starts_with(kind_prefix(error.kind())));
    // A syntax error carries the typed text, so the two errors differ by the added blanks and only
    // their endings can be checked. Errors of other kinds must be equal in whole, payloads
    // included.
    if (error.kind() == QueryParserError::Kind::kSyntaxError) {
      check(error.to_string().ends_with(text));
      check(spaced.error().to_string().ends_with(" \t" + std::string(text)));
    } else {
      check(error == spaced.error());
    }
    return;
  }
  const Query& query = **parsed;
  const std::string debug = query.debug_string();
  check(query.box_clone()->debug_string() == debug);
  check((*spaced)->debug_string() == debug);

  const std::shared_ptr<const Searcher> searcher = fixture.reader->searcher();
  auto count = query.count(*searcher);
  auto docs = searcher->search(query, DocSetCollector());
  // A query that parses may still be refused when it is run, for example for too large a fuzzy
  // distance. That is accepted as long as counting and collecting agree on it.
  check(count.ok() == docs.ok());
  if (!count.ok()) return;
  check(*count == docs->size());
  // The limit of 30 lies above the 23 live documents, so it cuts nothing off. A failure of the
  // scored search alone is tolerated; when it succeeds, each hit must be in the collected set.
  auto best = searcher->search(query, TopScoreCollector::with_limit(30));
  if (best.ok()) {
    check(best->size() <= *count);
    for (const auto& hit : *best) check(docs->contains(hit.second));
  }
}

}  // namespace quillon::query_parser
