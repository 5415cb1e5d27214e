// Random documents written into one segment and read back through the
// segment reader: every term, posting, position, field norm, token total,
// stored value and fast value must be exactly what an independent model of
// the documents says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/common/ordered_u64.h"
#include "engine/fieldnorm/fieldnorm_table.h"
#include "engine/indexer/segment_test_util.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace quillon {
namespace {

using namespace testing_util;

// Values match the order of the add_field calls in make_schema. They serve as Field ids, as
// indexes into the model's vectors and as case labels in random_document, so a new field must be
// added in all those places.
enum FieldId : uint32_t { kTitle = 0, kBody = 1, kTag = 2, kCount = 3, kAttrs = 4, kScore = 5, kNumFields = 6 };

// Gives each field a different mix of options: title is positional and stored, body is positional
// but not stored, tag is an untokenized fast field without norms, count is a number with every
// option on, attrs is JSON, and score is fast only. The expectations in the model and the test
// repeat these choices by hand, so a change here needs one there.
Schema make_schema(const std::string& body_tokenizer) {
  SchemaBuilder builder;
  TextOptions title;
  title.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  title.stored = true;
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions,
                                    .tokenizer = TokenizerName(body_tokenizer)};
  TextOptions tag;
  tag.indexing = TextFieldIndexing{
      .record = IndexRecordOption::kBasic, .fieldnorms = false, .tokenizer = TokenizerName("raw")};
  tag.stored = true;
  tag.fast = FastFieldTextOptions::is_enabled(true);
  JsonObjectOptions attrs;
  attrs.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  attrs.stored = true;
  // Makes the key "c.d" equal to an object "c" holding "d"; index_json rewrites the dot to match.
  attrs.expand_dots_enabled = true;
  builder.add_field(FieldEntry("title", FieldType::new_str(title)));
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  builder.add_field(FieldEntry("tag", FieldType::new_str(tag)));
  builder.add_field(
      FieldEntry("count", FieldType::new_u64({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})));
  builder.add_field(FieldEntry("attrs", FieldType::new_json_object(attrs)));
  builder.add_field(FieldEntry("score", FieldType::new_f64({.fast = true})));
  return std::move(builder).build();
}

// ---- Random documents ----

const std::vector<std::string> kWords = {"alpha", "beta",  "gamma", "delta", "apple", "tree",   "river",
                                         "stone", "cloud", "light", "Quick", "BROWN", "fox42", "x"};
const std::vector<std::string> kChinese = {"我们", "中文", "分词", "搜索", "引擎", "北京", "天气", "很好"};

// Joins 0 to 12 words, so empty texts occur too. Chinese words are appended with no separator,
// which leaves finding the word borders to the tokenizer.
std::string random_text(std::mt19937& rng, bool chinese) {
  std::string text;
  const int n = static_cast<int>(rng() % 13);
  for (int i = 0; i < n; ++i) {
    // A small vocabulary makes frequent terms (full postings blocks).
    if (chinese && rng() % 3 == 0) {
      text += kChinese[rng() % kChinese.size()];
    } else {
      if (!text.empty()) text += rng() % 5 == 0 ? ", " : " ";
      text += kWords[rng() % kWords.size()];
    }
  }
  return text;
}

// The small ranges make values of different types meet in one term: 0 can come from the unsigned,
// the signed and the floating case. The floats are 0, 0.5, 1 and 1.5, so both whole and fractional
// ones appear.
OwnedValue random_json_leaf(std::mt19937& rng) {
  switch (rng() % 7) {
    case 0: return OwnedValue::str(random_text(rng, false));
    case 1: return OwnedValue::u64(rng() % 4);
    case 2: return OwnedValue::i64(-static_cast<int64_t>(rng() % 3));
    case 3: return OwnedValue::f64(static_cast<double>(rng() % 4) * 0.5);
    case 4: return OwnedValue::boolean(rng() % 2 == 0);
    case 5: return OwnedValue::null();
    default: return OwnedValue::array({OwnedValue::str(random_text(rng, false)), OwnedValue::u64(rng() % 3)});
  }
}

// Builds 0 to 2 pairs, so empty objects occur. A key may be drawn twice in one object; both pairs
// are kept, and one path then gets several values.
OwnedValue random_json_object(std::mt19937& rng, int depth) {
  static const std::vector<std::string> kKeys = {"a", "b", "c.d", "e"};
  OwnedValue::Object pairs;
  const int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    const std::string& key = kKeys[rng() % kKeys.size()];
    // Nesting stops at depth 2, so there are at most three levels of objects.
    if (depth < 2 && rng() % 4 == 0) {
      pairs.emplace_back(key, random_json_object(rng, depth + 1));
    } else {
      pairs.emplace_back(key, random_json_leaf(rng));
    }
  }
  return OwnedValue::object(std::move(pairs));
}

// A document as (field, value) entries in document order.
using Entries = std::vector<std::pair<uint32_t, OwnedValue>>;

Entries random_document(std::mt19937& rng, bool chinese) {
  Entries entries;
  // Most documents have a title, so frequent words fill postings blocks.
  if (rng() % 8 != 0) entries.emplace_back(kTitle, OwnedValue::str(random_text(rng, false)));
  const int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) {
    // The drawn number is itself the FieldId, with kScore falling to the default. Fields come in
    // random order and may repeat, which exercises multi-valued fields and their grouping.
    switch (rng() % 6) {
      case kTitle: entries.emplace_back(kTitle, OwnedValue::str(random_text(rng, false))); break;
      case kBody: entries.emplace_back(kBody, OwnedValue::str(random_text(rng, chinese))); break;
      // Only 12 different tags are possible, so documents share them. The slash would split a tag
      // under a word tokenizer; "raw" must keep it as one term.
      case kTag: entries.emplace_back(kTag, OwnedValue::str(kWords[rng() % 4] + "/" + kWords[rng() % 3])); break;
      case kCount: entries.emplace_back(kCount, OwnedValue::u64(rng() % 5)); break;
      case kAttrs: entries.emplace_back(kAttrs, random_json_object(rng, 0)); break;
      // Multiples of 1/8 from 0 to 12.375 are exact in binary, so the scores can be compared for
      // equality later.
      default: entries.emplace_back(kScore, OwnedValue::f64(static_cast<double>(rng() % 100) / 8)); break;
    }
  }
  return entries;
}

// ---- The model ----

struct Model {
  // Sized for every field, so one that indexes nothing, such as score, is still compared, with no
  // terms and a total of 0.
  std::vector<FieldTerms> terms = std::vector<FieldTerms>(kNumFields);
  std::vector<uint64_t> total_tokens = std::vector<uint64_t>(kNumFields);
  // Recorded fields only.
  std::map<uint32_t, std::vector<uint8_t>> norms;
};

// Progress within one document through one text field, or through one JSON path: the tokens seen
// so far, and the position from which the next value starts.
struct TokenState {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

// Adds one occurrence; postings of a term are per document in doc order,
// positions in position order.
void add_occurrence(FieldTerms& terms, const std::string& term, uint32_t doc, std::optional<uint32_t> position) {
  std::vector<DocPositions>& docs = terms[term];
  // Only the last posting is checked, so documents must arrive in ascending order; otherwise one
  // document would get two postings for a term.
  if (docs.empty() || docs.back().doc != doc) docs.push_back({doc, {}});
  if (position) {
    std::vector<uint32_t>& positions = docs.back().positions;
    // Keeps the list sorted and retains equal positions: adding 2 to [0, 4] gives [0, 2, 4].
    positions.insert(std::upper_bound(positions.begin(), positions.end(), *position), *position);
  }
}

// Works out what the segment should hold by running the tokenizers directly and building terms by
// hand, without the index writer. Call add once per document, with ids rising from 0, then read
// `model`.
class ModelBuilder {
 public:
  explicit ModelBuilder(std::string body_tokenizer)
      : tokenizers_(TokenizerManager::make_default()), body_tokenizer_(std::move(body_tokenizer)) {}

  void add(uint32_t doc, const Entries& entries) {
    std::vector<std::pair<uint32_t, const OwnedValue*>> by_field;
    for (const auto& [field, value] : entries) by_field.emplace_back(field, &value);
    // Stable, because the positions in a field depend on the order of its values in the document.
    std::stable_sort(by_field.begin(), by_field.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Fresh for each document, so positions and token counts start again from 0.
    std::map<uint32_t, TokenState> text_states;
    std::map<std::string, TokenState> json_states;
    uint32_t num_counts = 0;
    for (const auto& [field, value] : by_field) {
      switch (field) {
        case kTitle: index_text(kTitle, "", "default", *value->as_str(), doc, text_states[kTitle], true); break;
        case kBody: index_text(kBody, "", body_tokenizer_, *value->as_str(), doc, text_states[kBody], true); break;
        case kTag: index_text(kTag, "", "raw", *value->as_str(), doc, text_states[kTag], false); break;
        case kCount:
          // Each value is a single term made of its big-endian bytes. It has no position but
          // counts as one token, both in the field's total and in the document's norm.
          add_occurrence(model.terms[kCount], be_u64(*value->as_u64()), doc, std::nullopt);
          ++model.total_tokens[kCount];
          ++num_counts;
          break;
        case kAttrs: index_json(doc, *value, "", json_states); break;
        default: break;  // score: fast only
      }
    }
    // Runs for every document, even one without the field, whose norm is that of 0 tokens. The
    // id's place in the list is the document number, so skipping one would shift all later norms.
    for (const uint32_t field : {kTitle, kBody}) {
      model.norms[field].push_back(fieldnorm_to_id(text_states[field].num_tokens));
    }
    model.norms[kCount].push_back(fieldnorm_to_id(num_counts));
  }

  Model model;

 private:
  // Subscribes the tokens of one text value after the state's end position.
  void index_text(uint32_t field, const std::string& prefix, const std::string& analyzer_name,
                  const std::string& text, uint32_t doc, TokenState& state, bool positions) {
    TextAnalyzer analyzer = *tokenizers_.get(analyzer_name);
    auto stream = analyzer.token_stream(text);
    // Tokens are placed relative to state.end_position, which stays fixed until the loop ends;
    // `end` gathers the furthest reach meanwhile.
    uint32_t end = state.end_position;
    while (stream->advance()) {
      const Token& token = stream->token();
      const uint32_t position = state.end_position + static_cast<uint32_t>(token.position);
      end = std::max(end, position + static_cast<uint32_t>(token.position_length));
      add_occurrence(model.terms[field], prefix + token.text, doc,
                     positions ? std::optional<uint32_t>(position) : std::nullopt);
      ++model.total_tokens[field];
      ++state.num_tokens;
    }
    // The extra 1 leaves a gap between values, so a phrase can't match across them. With tokens of
    // length 1, "alpha beta" takes positions 0 and 1 and the end becomes 3, so a following "gamma"
    // sits at 3. A value without tokens still moves the end by 1.
    state.end_position = end + 1;
  }

  void index_json(uint32_t doc, const OwnedValue& value, const std::string& path,
                  std::map<std::string, TokenState>& states) {
    // A non-text term is the path, a zero byte, a type code and the value as big-endian bytes. It
    // counts towards the token total but has no position.
    auto leaf = [&](char code, uint64_t bits) {
      add_occurrence(model.terms[kAttrs], path + '\0' + code + be_u64(bits), doc, std::nullopt);
      ++model.total_tokens[kAttrs];
    };
    if (const auto* pairs = value.as_object()) {
      for (const auto& [key, child] : *pairs) {
        std::string segment = key;
        std::replace(segment.begin(), segment.end(), '.', '\x01');  // expand dots
        // Byte 1 joins path steps, so the key "c.d" under "a" yields the same path as "a" holding
        // "c" holding "d".
        index_json(doc, child, path.empty() ? segment : path + '\x01' + segment, states);
      }
    } else if (const auto* elements = value.as_array()) {
      // Elements keep the array's own path and share its state, so strings in one array continue
      // each other's positions: in ["alpha", "beta"] the words sit at 0 and 2.
      for (const OwnedValue& element : *elements) index_json(doc, element, path, states);
    } else if (const auto* text = value.as_str()) {
      // The state is kept per path, not per field, so texts under different keys each start from
      // position 0.
      index_text(kAttrs, path + '\0' + 's', "default", *text, doc, states[path], true);
    } else if (const auto* u = value.as_u64()) {
      // The cast can't overflow here, as the generator yields only 0 to 3.
      leaf('i', i64_to_ordered_u64(static_cast<int64_t>(*u)));
    } else if (const auto* i = value.as_i64()) {
      leaf('i', i64_to_ordered_u64(*i));
    } else if (const auto* f = value.as_f64()) {
      // Whole floats become integer terms: 1.0 gives the same term as the integer 1, while 0.5
      // keeps a float term of its own.
      if (*f == std::trunc(*f)) {
        leaf('i', i64_to_ordered_u64(static_cast<int64_t>(*f)));
      } else {
        leaf('f', f64_to_ordered_u64(*f));
      }
    } else if (const auto* b = value.as_bool()) {
      // A null matches none of the branches and leaves no term.
      leaf('o', *b ? 1 : 0);
    }
  }

  TokenizerManager tokenizers_;
  std::string body_tokenizer_;
};

// The first zero byte ends the path, since no generated key contains one; the type code follows
// it. Searching from the back would fail, because the encoded numbers can contain zero bytes
// themselves.
bool is_json_text_term(const std::string& term) { return term[term.find('\0') + 1] == 's'; }

// The same postings without positions.
FieldTerms documents_only(FieldTerms terms) {
  for (auto& [term, postings] : terms) {
    for (DocPositions& posting : postings) posting.positions.clear();
  }
  return terms;
}

// ---- The test ----

class SegmentRoundTripTest : public ::testing::TestWithParam<std::string> {};

// Feeds the same random documents to the segment writer and to the model, then compares all that
// the reader returns. Documents are matched by number throughout, so the segment must keep them in
// the order they were written.
TEST_P(SegmentRoundTripTest, ReadsBackWhatWentIn) {
  const std::string body_tokenizer = GetParam();
  const bool chinese = body_tokenizer != "default";
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Seed 1 covers a segment with a single document; the others have 300 to 699.
    const uint32_t num_docs = seed == 1 ? 1 : 300 + rng() % 400;
    std::vector<Entries> documents;
    std::vector<CompactDoc> docs;
    ModelBuilder model_builder(body_tokenizer);
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      documents.push_back(random_document(rng, chinese));
      CompactDoc compact;
      for (const auto& [field, value] : documents.back()) compact.add_field_value(Field(field), value);
      docs.push_back(std::move(compact));
      model_builder.add(doc, documents.back());
    }
    const Model& model = model_builder.model;
    if (seed != 1) {
      // The fixture must reach full 128-document postings blocks.
      size_t max_doc_freq = 0;
      for (const auto& [term, postings] : model.terms[kTitle]) max_doc_freq = std::max(max_doc_freq, postings.size());
      // Guards the test itself: if a change to the generator made every title term rarer than 129
      // documents, full blocks would go untested without any other check failing.
      ASSERT_GT(max_doc_freq, 128u);
    }

    // Declared before the index and the reader, so it is destroyed after them.
    TempFolder folder;
    const Index index = create_index(folder, make_schema(body_tokenizer));
    const Segment segment = write_segment(index, docs);
    const SegmentReader reader = SegmentReader::open(segment).value();
    ASSERT_EQ(reader.max_doc(), num_docs);

    // Terms, documents and positions; token totals.
    for (uint32_t field = 0; field < kNumFields; ++field) {
      SCOPED_TRACE(field);
      // attrs is compared without positions here because it mixes text terms, which have them,
      // with numbers and booleans, which don't. Its text terms get a second comparison with
      // positions below.
      const bool positions = field == kTitle || field == kBody;
      EXPECT_EQ(read_terms(reader, Field(field), positions),
                positions ? model.terms[field] : documents_only(model.terms[field]));
      EXPECT_EQ(reader.inverted_index(Field(field)).value()->total_num_tokens(), model.total_tokens[field]);
    }
    // JSON text terms carry positions.
    FieldTerms json_text;
    for (const auto& [term, postings] : read_terms(reader, Field(kAttrs), true)) {
      if (is_json_text_term(term)) json_text[term] = postings;
    }
    FieldTerms expected_json_text;
    for (const auto& [term, postings] : model.terms[kAttrs]) {
      if (is_json_text_term(term)) expected_json_text[term] = postings;
    }
    EXPECT_EQ(json_text, expected_json_text);

    // Field norms: exactly the recorded fields, one id per document.
    for (uint32_t field = 0; field < kNumFields; ++field) {
      const auto expected = model.norms.find(field);
      const auto norms = read_fieldnorms(reader, Field(field));
      // tag, attrs and score have no entry in the model, so the reader must report no norms for
      // them, not a list of zeros.
      if (expected == model.norms.end()) {
        EXPECT_FALSE(norms.has_value()) << field;
      } else {
        EXPECT_EQ(norms, expected->second) << field;
      }
    }

    // Stored values: the stored fields, in document order.
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      Entries expected;
      for (const auto& entry : documents[doc]) {
        // body and score are the two fields not marked as stored in make_schema.
        if (entry.first != kBody && entry.first != kScore) expected.push_back(entry);
      }
      ASSERT_EQ(read_stored(reader, doc), expected) << doc;
    }

    // Fast values: the tags as they are, the counts and the scores, per row.
    const auto tags = reader.fast_fields().str_column("tag").value();
    ASSERT_TRUE(tags.has_value());
    const Column<uint64_t> counts = reader.fast_fields().u64_column("count").value();
    const auto score_handle = reader.fast_fields().typed_column_handle("score", ColumnType::kF64).value();
    // Checked with ASSERT because the handle is dereferenced next; the same goes for the tags and
    // the score column.
    ASSERT_TRUE(score_handle.has_value());
    const auto scores = score_handle->open().value();
    const Column<double>* score_column = scores.get<Column<double>>();
    ASSERT_NE(score_column, nullptr);
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      std::vector<std::string> expected_tags;
      std::vector<uint64_t> expected_counts;
      std::vector<double> expected_scores;
      for (const auto& [field, value] : documents[doc]) {
        if (field == kTag) expected_tags.push_back(*value.as_str());
        if (field == kCount) expected_counts.push_back(*value.as_u64());
        if (field == kScore) expected_scores.push_back(*value.as_f64());
      }
      std::vector<uint64_t> ords;
      // The column gives ordinals, which are turned back into text through its dictionary. A tag
      // given twice in a document is expected twice.
      tags->term_ords(doc, ords);
      std::vector<std::string> got_tags;
      for (const uint64_t ord : ords) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(tags->ord_to_bytes(ord, bytes).value());
        got_tags.emplace_back(bytes.begin(), bytes.end());
      }
      // Values within a row may come back in another order.
      std::sort(expected_tags.begin(), expected_tags.end());
      std::sort(got_tags.begin(), got_tags.end());
      EXPECT_EQ(got_tags, expected_tags) << doc;
      std::vector<uint64_t> got_counts;
      counts.values_for_doc(doc, got_counts);
      // Sorting both sides, rather than collecting into sets, keeps repeats: counts 3, 1, 3 must
      // come back as 1, 3, 3.
      std::sort(expected_counts.begin(), expected_counts.end());
      std::sort(got_counts.begin(), got_counts.end());
      EXPECT_EQ(got_counts, expected_counts) << doc;
      std::vector<double> got_scores;
      score_column->values_for_doc(doc, got_scores);
      std::sort(expected_scores.begin(), expected_scores.end());
      std::sort(got_scores.begin(), got_scores.end());
      EXPECT_EQ(got_scores, expected_scores) << doc;
    }
  }
}

// The parameter is the body tokenizer. Any name other than "default" also turns on Chinese words
// in the body texts, while titles and JSON texts stay with the English list in both runs.
INSTANTIATE_TEST_SUITE_P(Analyzers, SegmentRoundTripTest, ::testing::Values("default", "jieba_nohmm"));

}  // namespace
}  // namespace quillon
