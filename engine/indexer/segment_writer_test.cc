/*
 * Checks the creation of a SegmentWriter; no document is added. The table-size test calls the
 * static function alone, while the others build an index in a temporary folder, make a new segment
 * and look at what for_segment returns. Between them they cover the budget limits, the memory a
 * fresh writer reports and the two places where a missing tokenizer is noticed.
 */
#include "engine/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/index/segment_id.h"

namespace quillon {
namespace {

using testing_util::TempFolder;

// The size of one arena page, 1,048,576 bytes, used to work out the memory baseline.
constexpr uint64_t kPage = 1 << 20;

Index create_index(const TempFolder& folder, Schema schema, IndexSettings settings = {}) {
  return IndexBuilder().schema(std::move(schema)).settings(settings).create_in_dir(folder.path()).value();
}

// The id is random, so a test that wants a file's name has to ask the segment's meta for it.
Segment new_segment(const Index& index) {
  return Segment(index, index.new_segment_meta(SegmentId::generate_random(), 0));
}

// Field norms are switched on, which gives every field built from these options a norm vector in
// the memory baseline.
TextOptions indexed_text(std::string tokenizer = "default") {
  TextOptions options;
  options.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions,
                                       .fieldnorms = true,
                                       .tokenizer = TokenizerName(std::move(tokenizer))};
  return options;
}

Schema one_text_field_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("body", FieldType::new_str(indexed_text())));
  return std::move(builder).build();
}

TEST(SegmentWriterTest, TermTableSizeFollowsTheBudget) {
  struct Case {
    uint64_t budget;
    size_t slots;  // 0: refused
  };
  // Most neighbours sit on either side of a threshold. A table of 2^p slots needs a budget of 3 ×
  // (8 × 2^p + 1): for 1,024 slots that is 3 × 8,193 = 24,579, and for 524,288 slots 3 × 4,194,305
  // = 12,582,915. The last two budgets show that the size stays at its maximum and that nothing
  // overflows.
  const Case cases[] = {
      {0, 0},          {24'578, 0},         {24'579, 1'024},      {49'154, 1'024},      {49'155, 2'048},
      {98'307, 4'096}, {196'611, 8'192},    {393'219, 16'384},    {786'435, 32'768},    {1'572'867, 65'536},
      {3'145'731, 131'072},                 {6'291'459, 262'144}, {12'582'914, 262'144}, {12'582'915, 524'288},
      {1'000'000'000, 524'288},             {UINT64_MAX, 524'288},
  };
  for (const Case& c : cases) {
    const Result<size_t> slots = SegmentWriter::initial_table_size(c.budget);
    if (c.slots == 0) {
      ASSERT_FALSE(slots.ok()) << c.budget;
      EXPECT_EQ(slots.error().kind(), QuillonError::Kind::kInvalidArgument);
      EXPECT_EQ(*slots.error().text(), "per thread memory budget (=" + std::to_string(c.budget) +
                                           ") is too small. Raise the memory budget or lower the number of threads.");
    } else {
      ASSERT_TRUE(slots.ok()) << c.budget;
      EXPECT_EQ(*slots, c.slots) << c.budget;
    }
  }
}

TEST(SegmentWriterTest, TooSmallBudgetOpensNoFile) {
  TempFolder folder;
  const Index index = create_index(folder, one_text_field_schema());
  const Segment segment = new_segment(index);
  // One byte under the minimum. The segment is const and therefore copied into the call, so its
  // meta can still name the store file afterwards.
  const Result<SegmentWriter> writer = SegmentWriter::for_segment(24'578, segment);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind(), QuillonError::Kind::kInvalidArgument);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / segment.meta().relative_path(SegmentComponent::kStore)));
}

// A fresh writer already counts its table, nine arena pages (the term map's,
// the postings', and the column store's seven), its column-name tables and
// one fieldnorm vector per recorded field.
TEST(SegmentWriterTest, FreshWriterMemoryBaseline) {
  TempFolder folder;
  SchemaBuilder builder;
  TextOptions fast_text = indexed_text();
  fast_text.fast = FastFieldTextOptions::is_enabled(true);
  builder.add_field(FieldEntry("title", FieldType::new_str(fast_text)));         // norms, Str dictionary
  builder.add_field(FieldEntry("body", FieldType::new_str(indexed_text())));     // norms
  builder.add_field(FieldEntry("size", FieldType::new_u64({.indexed = true, .fast = true})));
  builder.add_field(FieldEntry("raw", FieldType::new_bytes({.fast = true})));   // Bytes dictionary
  const Index index = create_index(folder, std::move(builder).build());
  SegmentWriter writer = SegmentWriter::for_segment(16'000'000, new_segment(index)).value();
  // A third of 16,000,000 is above 4,194,304, so the table has its full 524,288 slots. That makes
  // 4,194,304 bytes, the nine pages add 9,437,184 and the last product 192, together 13,631,680.
  const uint64_t baseline = 524'288 * 8 + 9 * kPage + 6 * 4 * 8;
  EXPECT_EQ(baseline, 13'631'680u);
  // An exact match, so a change to the starting capacity of any counted part shows up here and the
  // numbers must be worked out again.
  EXPECT_EQ(writer.mem_usage(), baseline + 2 * 1'000 + 2 * 32);
  // With the flush threshold at 15,000,000 bytes, the segment is finalised
  // after at most this much growth.
  EXPECT_LE(15'000'000 - baseline, 1'368'320u);
}

TEST(SegmentWriterTest, MissingAnalyzersFailCreation) {
  {
    TempFolder folder;
    SchemaBuilder builder;
    // A number field first: it takes the "default" analyser and passes, so the error below must
    // come from the text field after it.
    builder.add_field(FieldEntry("n", FieldType::new_u64({.indexed = true})));
    builder.add_field(FieldEntry("title \"x\"", FieldType::new_str(indexed_text("no_such_tokenizer"))));
    const Index index = create_index(folder, std::move(builder).build());
    const Result<SegmentWriter> writer = SegmentWriter::for_segment(16'000'000, new_segment(index));
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().kind(), QuillonError::Kind::kSchemaError);
    // The name as it is, not quoted.
    EXPECT_EQ(*writer.error().text(), "Error getting tokenizer for field: title \"x\"");
  }
  {
    TempFolder folder;
    SchemaBuilder builder;
    // No indexing options here, so the per-field analyser falls back to "default" and is found.
    // The unknown name is met only when the fast-field writer is built, which is why the error
    // kind and the message differ from the block above.
    TextOptions fast_text;
    fast_text.fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("nope"));
    builder.add_field(FieldEntry("title", FieldType::new_str(fast_text)));
    const Index index = create_index(folder, std::move(builder).build());
    const Result<SegmentWriter> writer = SegmentWriter::for_segment(16'000'000, new_segment(index));
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().kind(), QuillonError::Kind::kInvalidArgument);
    EXPECT_EQ(*writer.error().text(), "Tokenizer \"nope\" not found");
  }
}

}  // namespace
}  // namespace quillon
