/*
 * Follows field norms from record() through padding and serialization to the exact file bytes, and
 * reads them back with FieldNormReaders. Other tests pin down which field types get a vector and
 * when recording panics. The shared schema puts a field without norms between two with norms, so
 * field ids and section positions differ.
 */
#include "engine/fieldnorm/fieldnorm_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/directory/write_ptr.h"
#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/schema/schema.h"

namespace quillon {
namespace {

using testing_util::panic_message;

// Field 0: text with norms; 1: u64 without norms; 2: text with norms.
Schema test_schema() {
  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{};
  builder.add_field(FieldEntry("title", FieldType::new_str(text)));
  builder.add_field(FieldEntry("count", FieldType::new_u64(NumericOptions{.indexed = true})));
  builder.add_field(FieldEntry("body", FieldType::new_str(text)));
  return std::move(builder).build();
}

// Copies the ids out so they can be compared with a vector. A field without a vector and one with
// nothing recorded both come back empty, so tests of absence call fieldnorm_ids() directly.
std::vector<uint8_t> ids(const FieldNormsWriter& writer, Field field) {
  const auto span = writer.fieldnorm_ids(field);
  if (!span) return {};
  return std::vector<uint8_t>(span->begin(), span->end());
}

TEST(FieldNormsWriterTest, RecordsIdsAndFillsSkippedDocumentsWithZero) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(test_schema());
  // The first record is for document 5, so documents 0 to 4 are padded with id 0 before 42 is
  // stored as id 41.
  writer.record(5, Field(0), 42);
  EXPECT_EQ(ids(writer, Field(0)), (std::vector<uint8_t>{0, 0, 0, 0, 0, 41}));
  writer.record(6, Field(0), 3);
  // This is the table's last entry, so it maps to id 255.
  writer.record(1, Field(2), 2013265944);
  // Fields without norms and ids beyond the schema are ignored.
  writer.record(0, Field(1), 7);
  writer.record(0, Field(9), 7);
  EXPECT_FALSE(writer.fieldnorm_ids(Field(1)).has_value());
  EXPECT_FALSE(writer.fieldnorm_ids(Field(9)).has_value());

  // Field 0 holds 7 ids and field 2 holds 2; both must reach 8.
  writer.fill_up_to_max_doc(8);
  EXPECT_EQ(ids(writer, Field(0)), (std::vector<uint8_t>{0, 0, 0, 0, 0, 41, 3, 0}));
  EXPECT_EQ(ids(writer, Field(2)), (std::vector<uint8_t>{0, 255, 0, 0, 0, 0, 0, 0}));
  // Two fields have vectors, each with room for at least 1,000 one-byte ids.
  EXPECT_GE(writer.mem_usage(), 2000u);
}

// Norms are kept for indexed fields that ask for them; a bytes or IP field
// asking for norms without being indexed gets no vector.
TEST(FieldNormsWriterTest, RecordedFieldsAreIndexedFieldsWithNorms) {
  SchemaBuilder builder;
  TextOptions text_with_norms;
  text_with_norms.indexing = TextFieldIndexing{};
  TextOptions text_without_norms;
  text_without_norms.indexing = TextFieldIndexing{};
  // The line above has to set indexing first, because this writes through the optional.
  text_without_norms.indexing->fieldnorms = false;
  builder.add_field(FieldEntry("text", FieldType::new_str(text_with_norms)));                     // 0 yes
  builder.add_field(FieldEntry("text_no_norms", FieldType::new_str(text_without_norms)));         // 1 no
  builder.add_field(FieldEntry("stored_text", FieldType::new_str(TextOptions{})));                // 2 no
  builder.add_field(FieldEntry("u64", FieldType::new_u64({.indexed = true, .fieldnorms = true})));  // 3 yes
  builder.add_field(FieldEntry("u64_fast", FieldType::new_u64({.fieldnorms = true, .fast = true})));  // 4 no
  builder.add_field(FieldEntry("bytes", FieldType::new_bytes({.indexed = true, .fieldnorms = true})));  // 5 yes
  builder.add_field(FieldEntry("bytes_unindexed", FieldType::new_bytes({.fieldnorms = true})));     // 6 no
  builder.add_field(FieldEntry("ip", FieldType::new_ip_addr({.fieldnorms = true})));                // 7 no
  builder.add_field(FieldEntry("ip_indexed", FieldType::new_ip_addr({.indexed = true, .fieldnorms = true})));  // 8 yes
  builder.add_field(FieldEntry("facet", FieldType::new_facet(FacetOptions{})));                    // 9 no
  builder.add_field(FieldEntry("json", FieldType::new_json_object(JsonObjectOptions{.indexing = TextFieldIndexing{}})));  // 10 no
  const Schema schema = std::move(builder).build();
  // Both conditions must hold: fields 4, 6 and 7 ask for norms but are not indexed, while field 1
  // is indexed but declines them. The JSON field gets none even with text indexing set.
  EXPECT_EQ(FieldNormsWriter::recorded_fields(schema), (std::vector<Field>{Field(0), Field(3), Field(5), Field(8)}));
  const FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  for (uint32_t i = 0; i < schema.num_fields(); ++i) {
    const bool recorded = i == 0 || i == 3 || i == 5 || i == 8;
    // for_schema() has to agree with recorded_fields(), otherwise record() would drop norms for a
    // field that is expected to have them.
    EXPECT_EQ(writer.fieldnorm_ids(Field(i)).has_value(), recorded) << i;
  }
  // Four vectors of 1,000 bytes each. Exact equality relies on reserve() allocating just what was
  // asked for.
  EXPECT_EQ(writer.mem_usage(), 4000u);
}

TEST(FieldNormsWriterTest, RecordingADocumentTwicePanics) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(test_schema());
  writer.record(3, Field(0), 1);
  EXPECT_EQ(panic_message([&] { writer.record(3, Field(0), 1); }), "Cannot register a given fieldnorm twice");
  // Document 1 was never recorded itself, but the padding before document 3 already gave it an id,
  // so going backwards panics in the same way.
  EXPECT_EQ(panic_message([&] { writer.record(1, Field(0), 1); }), "Cannot register a given fieldnorm twice");
}

TEST(FieldNormsWriterTest, SerializesOneSectionPerFieldWithNormsAndReadsBack) {
  const Schema schema = test_schema();
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  writer.record(0, Field(0), 1);
  writer.record(2, Field(0), 100);
  // Needed before serializing: field 0 has 3 ids and field 2 none, and both sections must cover 4
  // documents.
  writer.fill_up_to_max_doc(4);

  // The test keeps its own handle on the vector, so the output can be inspected after the writer
  // is closed.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  FieldNormsSerializer serializer = CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(bytes)));
  ASSERT_TRUE(writer.serialize(serializer).ok());
  // Sections: field 0 [1, 0, 65, 0], then field 2 [0, 0, 0, 0]; the table
  // has 2 entries (start delta, u32 field, idx) and its u32 length.
  const std::vector<uint8_t> expected = {
      1,    0, 57, 0,  // field 0: 100 rounds down to 96, id 57
      0,    0, 0,  0,  // field 2: never recorded
      0x82,            // two sections
      0x80, 0, 0,  0, 0, 0x80,  // at 0, field 0, idx 0
      0x84, 2, 0,  0, 0, 0x80,  // at 4, field 2, idx 0
      13,   0, 0,  0,
  };
  // Ids 41 to 48 climb in steps of 2 to 56, ids 49 to 56 in steps of 4 to 88, and id 57 adds the
  // first step of 8, giving 96.
  EXPECT_EQ(FIELD_NORMS_TABLE[57], 96u);
  // In the table, the high bit marks the last byte of a variable-length number, so 0x82 is 2 and
  // 0x84 is 4, the offset where field 2 starts. The closing length 13 is 1 byte for the count plus
  // two entries of 6 bytes.
  ASSERT_EQ(*bytes, expected);

  auto readers = FieldNormReaders::open(FileSlice::from_bytes(OwnedBytes::from_vec(*bytes)));
  ASSERT_TRUE(readers.ok());
  auto title = readers->get_field(Field(0), schema);
  ASSERT_TRUE(title.ok());
  // The count comes from the section's length, which is why the padded document 3 is included.
  EXPECT_EQ(title->num_docs(), 4u);
  EXPECT_EQ(title->fieldnorm_id(2), 57);
  // The rounding is lossy: 100 was recorded, but 96 is what a reader gets back. Lengths up to 40,
  // such as the 1 below, survive unchanged.
  EXPECT_EQ(title->fieldnorm(2), 96u);
  EXPECT_EQ(title->fieldnorm(0), 1u);
}

}  // namespace
}  // namespace quillon
