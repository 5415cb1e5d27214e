/*
 * Checks both reader forms, the panic on a document past the end, and how a missing section or a
 * damaged file is reported. The file tests build their input in memory, so no directory is needed.
 */
#include "engine/fieldnorm/fieldnorm_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/directory/write_ptr.h"

namespace quillon {
namespace {

using testing_util::panic_message;

TEST(FieldNormReaderTest, BytesAndConstantForms) {
  const FieldNormReader bytes = FieldNormReader::open(OwnedBytes::from_vec({0, 40, 41, 255}));
  EXPECT_EQ(bytes.num_docs(), 4u);
  EXPECT_EQ(bytes.fieldnorm_id(2), 41);
  EXPECT_EQ(bytes.fieldnorm(2), 42u);
  EXPECT_EQ(bytes.fieldnorm(3), 2013265944u);

  // 43 lies between the table entries 42 (id 41) and 44 (id 42), so it is stored as 41 and reads
  // back as 42.
  const FieldNormReader constant = FieldNormReader::constant(10, 43);
  EXPECT_EQ(constant.num_docs(), 10u);
  EXPECT_EQ(constant.fieldnorm_id(0), 41);
  EXPECT_EQ(constant.fieldnorm(9), 42u);
}

TEST(FieldNormReaderTest, DocBeyondTheSectionPanicsWithoutReadingIt) {
  // Two bytes mean documents 0 and 1, so 2 is the first document out of range.
  const FieldNormReader bytes = FieldNormReader::open(OwnedBytes::from_vec({1, 2}));
  EXPECT_EQ(panic_message([&] { (void)bytes.fieldnorm_id(2); }),
            "fieldnorm requested for doc 2 of a segment of 2 docs");
}

TEST(FieldNormReadersTest, MissingSectionIsNoneOrASchemaError) {
  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{};
  builder.add_field(FieldEntry("with norms", FieldType::new_str(text)));
  // The quotes in this name show that the error message escapes them.
  builder.add_field(FieldEntry("say \"hi\"", FieldType::new_str(text)));
  const Schema schema = std::move(builder).build();

  auto bytes = std::make_shared<std::vector<uint8_t>>();
  CompositeWrite write = CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(bytes)));
  const std::vector<uint8_t> norms = {3, 4, 5};
  // Both schema fields are text with indexing, but a section is written for field 0 alone, which
  // leaves field 1 as the missing case.
  ASSERT_TRUE(write.write_field_section(0, norms).ok());
  ASSERT_TRUE(write.close().ok());

  auto readers = FieldNormReaders::open(FileSlice::from_bytes(OwnedBytes::from_vec(*bytes)));
  ASSERT_TRUE(readers.ok());
  auto present = readers->section(Field(0));
  ASSERT_TRUE(present.ok());
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ((*present)->fieldnorm_id(1), 4);

  auto absent = readers->section(Field(1));
  // section() treats the absence as a success without a value; get_field() below turns the same
  // absence into an error.
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  auto missing = readers->get_field(Field(1), schema);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), QuillonError::Kind::kSchemaError);
  EXPECT_EQ(*missing.error().text(),
            "Field norm not found for field \"say \\\"hi\\\"\". Was the field set to record norm during indexing?");
}

TEST(FieldNormReadersTest, DamagedFileIsAnError) {
  // The last four bytes are the little-endian length of the section table, here 200, while just
  // three bytes come before them.
  auto readers = FieldNormReaders::open(FileSlice::from_bytes(OwnedBytes::from_vec({1, 2, 3, 200, 0, 0, 0})));
  EXPECT_FALSE(readers.ok());
}

}  // namespace
}  // namespace quillon
