#include "src/indexer/schema.h"

#include <gtest/gtest.h>

#include "engine/common/testing/test_util.h"
#include "engine/json/json_writer.h"
#include "src/indexer/file_types.h"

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
      R"("options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"nimbat_segmented_lower"},"stored":true,"fast":false})";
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

struct Cut {
  std::string text;
  uint64_t from, to, position;
  bool operator==(const Cut&) const = default;
};

std::vector<Cut> cut(const quillon::Index& index, std::string_view analyzer, std::string_view text) {
  std::optional<quillon::TextAnalyzer> found = index.tokenizers().get(analyzer);
  EXPECT_TRUE(found.has_value()) << analyzer;
  std::vector<Cut> out;
  if (!found) return out;
  auto stream = found->token_stream(text);
  stream->process([&](const quillon::Token& t) { out.push_back({t.text, t.offset_from, t.offset_to, t.position}); });
  return out;
}

// The segmented fields' analyser is the engine's segmentation with every
// token lower-cased, in every script that has case; offsets and positions
// stay those of the text as written, so phrases and snippets still line
// up. The engine's own "jieba_nohmm" keeps the case.
TEST(SchemaTest, SegmentedFieldsAreLowerCasedWordsOfTheSegmenter) {
  quillon::testing_util::TempFolder dir;
  const quillon::Index index = quillon::Index::create_in_dir(dir.path(), build_schema()).value();
  EXPECT_FALSE(index.tokenizers().get(kSegmentedAnalyzer).has_value());
  register_analyzers(index);

  const std::vector<std::pair<std::string, std::vector<Cut>>> cases = {
      {"PostgreSQL", {{"postgresql", 0, 10, 0}}},
      {"LINUX Kernel", {{"linux", 0, 5, 0}, {" ", 5, 6, 5}, {"kernel", 6, 12, 6}}},
      // Letters beyond ASCII are words of one character each.
      {"ΑΘΗ", {{"α", 0, 2, 0}, {"θ", 2, 4, 1}, {"η", 4, 6, 2}}},
      {"МИр", {{"м", 0, 2, 0}, {"и", 2, 4, 1}, {"р", 4, 6, 2}}},
      {"Ärger", {{"ä", 0, 2, 0}, {"rger", 2, 6, 1}}},
      // Chinese words and their sub-words as the segmenter cuts them.
      {"中华人民共和国", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::vector<Cut> lowered = cut(index, kSegmentedAnalyzer, text);
    const std::vector<Cut> as_written = cut(index, "jieba_nohmm", text);
    ASSERT_EQ(lowered.size(), as_written.size());
    for (size_t i = 0; i < lowered.size(); ++i) {
      EXPECT_EQ(lowered[i].text, lowercase_text(as_written[i].text));
      EXPECT_EQ(std::tie(lowered[i].from, lowered[i].to, lowered[i].position),
                std::tie(as_written[i].from, as_written[i].to, as_written[i].position));
    }
    if (!expected.empty()) {
      EXPECT_EQ(lowered, expected);
    }
  }
  EXPECT_EQ(cut(index, "jieba_nohmm", "PostgreSQL").front().text, "PostgreSQL");
  // Copies of the index share the registration.
  const quillon::Index copy = index;
  EXPECT_TRUE(copy.tokenizers().get(kSegmentedAnalyzer).has_value());
  EXPECT_TRUE(is_segmenting_analyzer(kSegmentedAnalyzer));
  EXPECT_TRUE(is_segmenting_analyzer("jieba_nohmm"));
  EXPECT_FALSE(is_segmenting_analyzer("default"));
}

}  // namespace
}  // namespace nimbat::indexer
