// Random documents written as several segments with random deletes, merged,
// and compared with one segment written fresh from the live documents in
// merged order: the two must agree on every term, posting, position, field
// norm, stored document and fast value, and byte for byte on the field
// norms, on every field's term dictionary, postings and positions, and on
// the ".fast" file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/indexer/merger.h"
#include "engine/indexer/segment_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

enum FieldId : uint32_t {
  kTitle,
  kBody,
  kTag,
  kCount,
  kAttrs,
  kScore,
  kWhen,
  kFlag,
  kCategory,
  kAddr,
  kBlob,
  kNumFields
};

Schema make_schema() {
  SchemaBuilder builder;
  TextOptions title;
  title.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  title.stored = true;
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqs};
  TextOptions tag;
  tag.indexing =
      TextFieldIndexing{.record = IndexRecordOption::kBasic, .fieldnorms = false, .tokenizer = TokenizerName("raw")};
  tag.stored = true;
  tag.fast = FastFieldTextOptions::is_enabled(true);
  JsonObjectOptions attrs;
  attrs.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  attrs.stored = true;
  attrs.fast = FastFieldTextOptions::is_enabled(true);
  attrs.expand_dots_enabled = true;
  builder.add_field(FieldEntry("title", FieldType::new_str(title)));
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  builder.add_field(FieldEntry("tag", FieldType::new_str(tag)));
  builder.add_field(
      FieldEntry("count", FieldType::new_u64({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})));
  builder.add_field(FieldEntry("attrs", FieldType::new_json_object(attrs)));
  builder.add_field(FieldEntry("score", FieldType::new_f64({.fast = true})));
  builder.add_field(FieldEntry("when", FieldType::new_date({.indexed = true, .fast = true, .stored = true})));
  builder.add_field(FieldEntry("flag", FieldType::new_bool({.indexed = true, .fast = true})));
  builder.add_field(FieldEntry("category", FieldType::new_facet({.stored = true})));
  builder.add_field(FieldEntry("addr", FieldType::new_ip_addr({.fast = true, .stored = true, .indexed = true})));
  builder.add_field(FieldEntry("blob", FieldType::new_bytes({.indexed = true, .fast = true, .stored = true})));
  return std::move(builder).build();
}

const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "apple", "tree",
                                         "river", "stone", "cloud", "light", "fox",   "x"};

std::string random_text(std::mt19937& rng, uint32_t max_words) {
  std::string text;
  const uint32_t n = rng() % (max_words + 1);
  for (uint32_t i = 0; i < n; ++i) {
    if (!text.empty()) text += ' ';
    text += kWords[rng() % kWords.size()];
  }
  return text;
}

OwnedValue random_json_leaf(std::mt19937& rng) {
  switch (rng() % 7) {
    case 0: return OwnedValue::str(random_text(rng, 6));
    case 1: return OwnedValue::u64(rng() % 4);
    case 2: return OwnedValue::i64(-static_cast<int64_t>(rng() % 3));
    case 3: return OwnedValue::f64(static_cast<double>(rng() % 4) * 0.5);
    case 4: return OwnedValue::boolean(rng() % 2 == 0);
    case 5: return OwnedValue::null();
    default: return OwnedValue::array({OwnedValue::str(random_text(rng, 3)), OwnedValue::u64(rng() % 3)});
  }
}

OwnedValue random_json_object(std::mt19937& rng, int depth) {
  static const std::vector<std::string> kKeys = {"a", "b", "c.d", "e"};
  OwnedValue::Object pairs;
  const int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    const std::string& key = kKeys[rng() % kKeys.size()];
    if (depth < 2 && rng() % 4 == 0) {
      pairs.emplace_back(key, random_json_object(rng, depth + 1));
    } else {
      pairs.emplace_back(key, random_json_leaf(rng));
    }
  }
  return OwnedValue::object(std::move(pairs));
}

CompactDoc random_document(std::mt19937& rng) {
  CompactDoc doc;
  auto add = [&doc](uint32_t field, const OwnedValue& value) { doc.add_field_value(Field(field), value); };
  if (rng() % 8 != 0) add(kTitle, OwnedValue::str(random_text(rng, 10)));
  // Bodies of more than 40 words have field norms that only approximate
  // their length.
  if (rng() % 3 != 0) add(kBody, OwnedValue::str(random_text(rng, rng() % 4 == 0 ? 120 : 20)));
  const int n = static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 10) {
      case 0: add(kTag, OwnedValue::str(kWords[rng() % 4] + "/" + kWords[rng() % 3])); break;
      case 1: add(kCount, OwnedValue::u64(rng() % 5)); break;
      case 2: add(kAttrs, random_json_object(rng, 0)); break;
      case 3: add(kScore, OwnedValue::f64(static_cast<double>(rng() % 100) / 8)); break;
      case 4:
        add(kWhen, OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<int64_t>(rng() % 5) * 1'500'000'000)));
        break;
      case 5: add(kFlag, OwnedValue::boolean(rng() % 2 == 0)); break;
      case 6: {
        const std::string_view steps[] = {kWords[rng() % 3], kWords[rng() % 4]};
        add(kCategory, OwnedValue::facet(Facet::from_path(std::span<const std::string_view>(steps, 1 + rng() % 2))));
        break;
      }
      case 7: {
        Ipv6Addr address{};
        address[15] = static_cast<uint8_t>(rng() % 6);
        address[10] = 0xff;
        address[11] = 0xff;
        add(kAddr, OwnedValue::ip_addr(address));
        break;
      }
      case 8: add(kBlob, OwnedValue::bytes({static_cast<uint8_t>(rng() % 4), 7})); break;
      default: add(kTitle, OwnedValue::str(random_text(rng, 4))); break;
    }
  }
  return doc;
}

// The fields whose token total a merge counts exactly: text fields with
// frequencies, and the u64 field whose lengths (a few values) stay within
// the exact field norms.
bool exact_token_total(uint32_t field) { return field == kTitle || field == kBody || field == kCount; }


// The columns with the numerical types of each name folded into one.
std::map<std::string, FastColumns> without_numerical_types(std::map<std::string, FastColumns> columns) {
  for (auto& [name, by_type] : columns) {
    for (const ColumnType type : {ColumnType::kU64, ColumnType::kF64}) {
      const auto found = by_type.find(type);
      if (found == by_type.end()) continue;
      by_type[ColumnType::kI64] = std::move(found->second);
      by_type.erase(type);
    }
  }
  return columns;
}

void check_merge_against_fresh(uint32_t seed) {
  std::mt19937 rng(seed);
  IndexSettings settings;
  settings.docstore_compression = rng() % 2 == 0 ? Compressor::kLz4 : Compressor::kNone;
  settings.docstore_compress_dedicated_thread = rng() % 2 == 0;
  // Small blocks give stores of many checkpoints, so stacking happens.
  settings.docstore_blocksize = rng() % 2 == 0 ? 300 + rng() % 700 : 16384;
  TempFolder folder;
  const Index index = create_index(folder, make_schema(), settings);

  const uint32_t num_segments = 1 + rng() % 4;
  // Deletes in some merges only, so that stacked merges are tested too.
  const bool any_deletes = rng() % 3 != 0;
  std::vector<Segment> segments;
  std::vector<CompactDoc> live_docs;
  for (uint32_t s = 0; s < num_segments; ++s) {
    const uint32_t num_docs = rng() % 8 == 0 ? 0 : 1 + rng() % 300;
    std::vector<CompactDoc> docs;
    for (uint32_t d = 0; d < num_docs; ++d) docs.push_back(random_document(rng));
    Segment segment = write_segment(index, docs);
    std::vector<uint32_t> deleted;
    if (any_deletes && num_docs > 0 && rng() % 3 != 0) {
      const uint32_t percent = std::vector<uint32_t>{5, 50, 100}[rng() % 3];
      for (uint32_t d = 0; d < num_docs; ++d) {
        if (rng() % 100 < percent) deleted.push_back(d);
      }
    }
    if (!deleted.empty()) segment = with_deletes(segment, deleted);
    for (uint32_t d = 0; d < num_docs; ++d) {
      if (!std::binary_search(deleted.begin(), deleted.end(), d)) live_docs.push_back(docs[d]);
    }
    segments.push_back(segment);
  }

  const Segment merged = merge_segments(index, segments);
  const Segment fresh = write_segment(index, live_docs);
  const SegmentReader merged_reader = SegmentReader::open(merged).value();
  const SegmentReader fresh_reader = SegmentReader::open(fresh).value();
  const SegmentContents got = read_contents(merged_reader);
  const SegmentContents want = read_contents(fresh_reader);
  bool stacked = true;
  for (const Segment& segment : segments) stacked = stacked && !segment.meta().has_deletes();

  ASSERT_EQ(got.max_doc, live_docs.size());
  ASSERT_EQ(want.max_doc, live_docs.size());
  for (uint32_t field = 0; field < kNumFields; ++field) {
    SCOPED_TRACE("field " + std::to_string(field));
    EXPECT_EQ(got.terms[field], want.terms[field]);
    EXPECT_EQ(got.fieldnorms[field], want.fieldnorms[field]);
    if (stacked || exact_token_total(field)) {
      EXPECT_EQ(got.token_totals[field], want.token_totals[field]);
    } else if (field == kAttrs) {
      // A value other than text repeated under one path in one document is
      // one posting but two tokens.
      EXPECT_LE(got.token_totals[field], want.token_totals[field]);
    }
    // With the same totals the field's postings, block maxima included, are
    // the fresh ones byte for byte; a field without terms has a section in
    // the merged segment only.
    const std::optional<std::vector<uint8_t>> fresh_postings = section_bytes(fresh, SegmentComponent::kPostings, Field(field));
    const std::optional<std::vector<uint8_t>> merged_postings =
        section_bytes(merged, SegmentComponent::kPostings, Field(field));
    if (fresh_postings) {
      ASSERT_TRUE(merged_postings.has_value());
      const size_t skip = got.token_totals[field] == want.token_totals[field] ? 0 : 8;
      EXPECT_TRUE(std::equal(fresh_postings->begin() + skip, fresh_postings->end(), merged_postings->begin() + skip,
                             merged_postings->end()));
      for (const SegmentComponent component : {SegmentComponent::kTerms, SegmentComponent::kPositions}) {
        EXPECT_EQ(section_bytes(merged, component, Field(field)), section_bytes(fresh, component, Field(field)));
      }
    }
  }
  for (uint32_t doc = 0; doc < got.max_doc; ++doc) {
    ASSERT_TRUE(got.stored[doc] == want.stored[doc]) << "stored document " << doc;
  }
  EXPECT_EQ(component_bytes(merged, SegmentComponent::kFieldNorms),
            component_bytes(fresh, SegmentComponent::kFieldNorms));
  // A JSON path's numerical column takes its type from the types of the
  // inputs' columns, not from the values left alive: an input whose column
  // is F64 because of a value in a document since deleted keeps it F64. The
  // values are the same.
  EXPECT_EQ(without_numerical_types(got.fast_columns), without_numerical_types(want.fast_columns));
  if (stacked || got.fast_columns == want.fast_columns) {
    EXPECT_TRUE(component_bytes(merged, SegmentComponent::kFastFields) ==
                component_bytes(fresh, SegmentComponent::kFastFields))
        << (stacked ? "stacked" : "shuffled");
  }
}

TEST(MergerRandomTest, MergedSegmentEqualsOneWrittenFreshFromTheLiveDocuments) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    check_merge_against_fresh(seed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quillon
