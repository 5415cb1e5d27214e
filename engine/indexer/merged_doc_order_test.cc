/*
 * Checks the merged document order together with both views derived from it, on small segments
 * written to a temporary folder. The cases are inputs without deletes, one input with deletes
 * followed by one without, and no input at all. Each test builds the remap, where it has one,
 * before the row plan, because the plan takes the order by move and drains its address list.
 */
#include "engine/indexer/merged_doc_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/indexer/segment_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

Schema title_schema() {
  SchemaBuilder builder;
  TextOptions title;
  title.indexing = TextFieldIndexing{};
  title.stored = true;
  builder.add_field(FieldEntry("title", FieldType::new_str(title)));
  return std::move(builder).build();
}

// Writes documents "doc0", "doc1" and so on into Field(0), the title, which is the only field the
// schema adds. Only the number of documents matters to these tests.
Segment segment_of(const Index& index, uint32_t num_docs) {
  std::vector<CompactDoc> docs(num_docs);
  for (uint32_t i = 0; i < num_docs; ++i) docs[i].add_field_value(Field(0), ValueView::str("doc" + std::to_string(i)));
  return write_segment(index, docs);
}

// Drains the set's iterator into a vector so that gtest can compare and print its members.
std::vector<uint32_t> members(const BitSet& set) {
  std::vector<uint32_t> out;
  BitSetIter it = set.iter();
  while (const auto v = it.next()) out.push_back(*v);
  return out;
}

// With 3 and 4 documents the second input starts at new id 3, so its document 3 becomes 3 + 3 = 6.
TEST(MergedDocOrderTest, InputsWithoutDeletesAreStacked) {
  TempFolder folder;
  const Index index = create_index(folder, title_schema());
  std::vector<SegmentReader> readers = {SegmentReader::open(segment_of(index, 3)).value(),
                                        SegmentReader::open(segment_of(index, 4)).value()};
  MergedDocOrder order = merged_doc_order(readers);
  EXPECT_EQ(order.old_doc_addresses, (std::vector<DocAddress>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  EXPECT_FALSE(order.with_deletes);
  ASSERT_EQ(order.input_alive_bitsets.size(), 2u);
  EXPECT_FALSE(order.input_alive_bitsets[0].has_value());
  EXPECT_FALSE(order.input_alive_bitsets[1].has_value());

  const DocIdRemap remap = DocIdRemap::build(order, {3, 4});
  EXPECT_EQ(remap.new_doc_id(0, 2), 2u);
  EXPECT_EQ(remap.new_doc_id(1, 0), 3u);
  EXPECT_EQ(remap.new_doc_id(1, 3), 6u);

  const MergeRowPlan plan = into_row_plan(std::move(order), {3, 4});
  ASSERT_NE(plan.as_stacked(), nullptr);
  EXPECT_EQ(plan.as_stacked()->row_ends, (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(plan.num_rows(), 7u);
}

// Deleting 1 and 3 of five documents leaves 0, 2 and 4, which become 0, 1 and 2; the second input
// then starts at 3, its offset being the live count and not the 5 old rows.
TEST(MergedDocOrderTest, DeletedDocumentsAreLeftOutAndTheRestRenumbered) {
  TempFolder folder;
  const Index index = create_index(folder, title_schema());
  std::vector<SegmentReader> readers = {SegmentReader::open(with_deletes(segment_of(index, 5), {1, 3})).value(),
                                        SegmentReader::open(segment_of(index, 2)).value()};
  MergedDocOrder order = merged_doc_order(readers);
  EXPECT_EQ(order.old_doc_addresses, (std::vector<DocAddress>{{0, 0}, {0, 2}, {0, 4}, {1, 0}, {1, 1}}));
  EXPECT_TRUE(order.with_deletes);
  ASSERT_TRUE(order.input_alive_bitsets[0].has_value());
  EXPECT_EQ(order.input_alive_bitsets[0]->num_alive(), 3u);
  EXPECT_FALSE(order.input_alive_bitsets[1].has_value());

  const DocIdRemap remap = DocIdRemap::build(order, {5, 2});
  const std::vector<std::optional<uint32_t>> first = {0, std::nullopt, 1, std::nullopt, 2};
  for (uint32_t doc = 0; doc < 5; ++doc) EXPECT_EQ(remap.new_doc_id(0, doc), first[doc]) << doc;
  EXPECT_EQ(remap.new_doc_id(1, 0), 3u);
  EXPECT_EQ(remap.new_doc_id(1, 1), 4u);

  const MergeRowPlan plan = into_row_plan(std::move(order), {5, 2});
  const MergeRowPlan::Shuffled* shuffled = plan.as_shuffled();
  ASSERT_NE(shuffled, nullptr);
  EXPECT_EQ(shuffled->source_rows, (std::vector<SourceRow>{{0, 0}, {0, 2}, {0, 4}, {1, 0}, {1, 1}}));
  ASSERT_EQ(shuffled->live_rows.size(), 2u);
  ASSERT_TRUE(shuffled->live_rows[0].has_value());
  EXPECT_EQ(members(*shuffled->live_rows[0]), (std::vector<uint32_t>{0, 2, 4}));
  // The live set still spans all five old rows, although only three are members.
  EXPECT_EQ(shuffled->live_rows[0]->max_value(), 5u);
  EXPECT_FALSE(shuffled->live_rows[1].has_value());
}

// Without readers with_deletes stays false, so the plan takes the stacked path with no row ends
// and zero rows.
TEST(MergedDocOrderTest, NoInputGivesAnEmptyOrder) {
  MergedDocOrder order = merged_doc_order({});
  EXPECT_TRUE(order.old_doc_addresses.empty());
  EXPECT_FALSE(order.with_deletes);
  EXPECT_TRUE(order.input_alive_bitsets.empty());
  const MergeRowPlan plan = into_row_plan(std::move(order), {});
  ASSERT_NE(plan.as_stacked(), nullptr);
  EXPECT_EQ(plan.num_rows(), 0u);
}

}  // namespace
}  // namespace quillon
