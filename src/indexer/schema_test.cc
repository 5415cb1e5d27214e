#include "src/indexer/schema.h"

#include <gtest/gtest.h>

#include "engine/json/json_writer.h"

namespace nimbat::indexer {
namespace {

std::string schema_json(const quillon::Schema& schema) {
  quillon::JsonWriter writer;
  schema.write_json(writer);
  return writer.take_text();
}

// The schema as it goes into every index's meta.json: names, order (the
// field ids) and options are part of the stored format.
TEST(SchemaTest, SevenFieldsWithTheirOptionsInOrder) {
  const quillon::Schema schema = build_schema();
  const std::string exact =
      R"("options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":true,"fast":false})";
  const std::string segmented =
      R"("options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"jieba_nohmm"},"stored":true,"fast":false})";
  const std::string expected =
      R"([{"name":"path","type":"text",)" + exact + "}," +
      R"({"name":"filename","type":"text",)" + segmented + "}," +
      R"({"name":"content","type":"text",)" + segmented + "}," +
      R"({"name":"file_type","type":"text",)" + exact + "}," +
      R"({"name":"file_size","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":true}},)"
      R"({"name":"modified_ts","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":true}},)"
      R"({"name":"path_hash","type":"u64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}}])";
  EXPECT_EQ(schema_json(schema), expected);

  const SchemaFields fields = SchemaFields::of(schema);
  EXPECT_EQ(fields.path.field_id(), 0u);
  EXPECT_EQ(fields.content.field_id(), 2u);
  EXPECT_EQ(fields.path_hash.field_id(), 6u);
}

TEST(SchemaTest, EveryBuildIsTheSame) {
  EXPECT_EQ(build_schema(), build_schema());
  EXPECT_EQ(schema_json(build_schema()), schema_json(build_schema()));
}

}  // namespace
}  // namespace nimbat::indexer
