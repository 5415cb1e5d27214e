/*
 * Checks saving and loading of "meta.json" against a real temporary folder, from exact file text
 * and error messages to damaged input and failing directories. Most tests hand a JSON text to the
 * fixture, which writes it to the folder and loads it through load_metas into a shared inventory;
 * json_error strips the fixed wrapping so that a case can state just the parser's message and
 * position. Two forwarding directories stand between the code and the disk: one serves the text
 * from memory for mass damage tests, the other makes chosen operations fail. Expected columns are
 * exact, so changing a test text means recounting them.
 */
#include "engine/index/index_meta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/text_forms.h"
#include "engine/common/testing/test_util.h"
#include "engine/directory/mmap_directory.h"
#include "engine/schema/field_type.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_util::read_file;
using testing_util::TempFolder;
using testing_util::write_file;

// In canonical lower-case hyphenated form, 36 bytes long. The columns expected in the
// malformed-record cases count on that length.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The literal true switches field norms on, as the golden text shows. The result is not stored;
// callers that want that add set_stored().
TextOptions text_options(const char* tokenizer, IndexRecordOption record) {
  TextOptions options;
  options.indexing = TextFieldIndexing{record, true, TokenizerName(tokenizer)};
  return options;
}

// Leaves the field unindexed and without field norms, which the golden text of file_size spells
// out as false.
NumericOptions fast_u64(bool stored) {
  NumericOptions options;
  options.fast = true;
  options.stored = stored;
  return options;
}

// A stored "jieba_nohmm" text field and a stored fast u64 field.
Schema small_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry(
      "content", FieldType::new_str(text_options("jieba_nohmm", IndexRecordOption::kWithFreqsAndPositions).set_stored())));
  builder.add_field(FieldEntry("file_size", FieldType::new_u64(fast_u64(true))));
  return std::move(builder).build();
}

// The folder indexer's schema: exact-match and segmented text fields, fast
// u64 fields.
Schema application_schema() {
  // set_stored() is called on these constants and its result is used, so one set of options can
  // serve several fields.
  const TextOptions exact = text_options("raw", IndexRecordOption::kBasic);
  const TextOptions segmented = text_options("jieba_nohmm", IndexRecordOption::kWithFreqsAndPositions);
  SchemaBuilder builder;
  builder.add_field(FieldEntry("path", FieldType::new_str(exact.set_stored())));
  builder.add_field(FieldEntry("filename", FieldType::new_str(segmented.set_stored())));
  builder.add_field(FieldEntry("content", FieldType::new_str(segmented.set_stored())));
  builder.add_field(FieldEntry("file_type", FieldType::new_str(exact.set_stored())));
  builder.add_field(FieldEntry("file_size", FieldType::new_u64(fast_u64(true))));
  builder.add_field(FieldEntry("modified_ts", FieldType::new_u64(fast_u64(true))));
  builder.add_field(FieldEntry("path_hash", FieldType::new_u64(fast_u64(false))));
  return std::move(builder).build();
}

// Takes the value without checking for an error, so the text must be a valid UUID.
SegmentId id_of(const char* text) { return SegmentId::from_uuid_string(text).value(); }

// Googletest builds a new fixture object for each test, so folder and inventory start empty every
// time. Within one test both are shared: a later write_meta replaces the earlier file.
class IndexMetaTest : public ::testing::Test {
 protected:
  // Opens the folder anew on each call. Separate results still see the same files, because the
  // state they share is on disk.
  MmapDirectory directory() const { return MmapDirectory::open(folder_.path()).value(); }

  void write_meta(std::string_view text) const { write_file(folder_.path() / "meta.json", text); }

  Result<IndexMeta> load(std::string_view text) const {
    write_meta(text);
    return load_metas(directory(), inventory_);
  }

  // The comment of the DataCorruption that loading `text` gives.
  std::string corruption_comment(std::string_view text) const {
    Result<IndexMeta> metas = load(text);
    // The markers in angle brackets cannot equal an expected comment, so a text that loads, or
    // fails with another kind of error, shows up as a readable mismatch instead of a crash.
    if (metas.ok()) return "<loaded>";
    const DataCorruption* corruption = metas.error().data_corruption();
    if (corruption == nullptr) return "<" + metas.error().to_string() + ">";
    EXPECT_EQ(corruption->filepath(), fs::path("meta.json"));
    return corruption->comment();
  }

  // The JSON error part of the comment of a file that cannot be read.
  std::string json_error(std::string_view text) const {
    const std::string comment = corruption_comment(text);
    const std::string prefix = "Meta file cannot be deserialized. ";
    const std::string content = ". Content: " + quote_text(text);
    // A comment of another shape is returned whole, so the comparison in the caller fails and
    // prints it. Otherwise what remains is the part between the prefix and the quoted content,
    // such as Error("trailing characters", line: 1, column: 41).
    if (!comment.starts_with(prefix) || !comment.ends_with(content)) return comment;
    return comment.substr(prefix.size(), comment.size() - prefix.size() - content.size());
  }

  TempFolder folder_;
  SegmentMetaInventory inventory_;
};

// Compares the file byte for byte, which pins member order, indentation and the final line feed,
// and then loads the same file to show that nothing was lost. Any deliberate change to the
// writer's layout has to change the golden text too.
TEST_F(IndexMetaTest, SaveWritesTheExactTextAndReadsItBack) {
  SegmentMetaInventory inventory;
  IndexMeta metas;
  metas.index_settings = IndexSettings{Compressor::kNone, false, 1000000};
  metas.segments.push_back(inventory.new_segment_meta(id_of(kId), 1200));
  // Has deletes, while the first segment has none, so both the object and the null form are
  // written. The 3 deletes stay within the 7 documents, as the reader demands.
  metas.segments.push_back(
      inventory.new_segment_meta(id_of("00000000-0000-4000-8000-0000000000ff"), 7).with_delete_meta(3, 1345));
  metas.schema = small_schema();
  metas.opstamp = 1346;
  // Mixes Chinese text with characters that JSON must escape. In the file the Chinese characters
  // appear as they are, while the quotes and the line feed become escapes.
  metas.payload = "提交 \"one\"\n";
  MmapDirectory dir = directory();
  ASSERT_TRUE(save_metas(metas, dir).ok());

  const std::string golden =
      "{\n"
      "  \"index_settings\": {\n"
      "    \"docstore_compression\": \"none\",\n"
      "    \"docstore_compress_dedicated_thread\": false,\n"
      "    \"docstore_blocksize\": 1000000\n"
      "  },\n"
      "  \"segments\": [\n"
      "    {\n"
      "      \"segment_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
      "      \"max_doc\": 1200,\n"
      "      \"deletes\": null\n"
      "    },\n"
      "    {\n"
      "      \"segment_id\": \"00000000-0000-4000-8000-0000000000ff\",\n"
      "      \"max_doc\": 7,\n"
      "      \"deletes\": {\n"
      "        \"num_deleted_docs\": 3,\n"
      "        \"opstamp\": 1345\n"
      "      }\n"
      "    }\n"
      "  ],\n"
      "  \"schema\": [\n"
      "    {\n"
      "      \"name\": \"content\",\n"
      "      \"type\": \"text\",\n"
      "      \"options\": {\n"
      "        \"indexing\": {\n"
      "          \"record\": \"position\",\n"
      "          \"fieldnorms\": true,\n"
      "          \"tokenizer\": \"jieba_nohmm\"\n"
      "        },\n"
      "        \"stored\": true,\n"
      "        \"fast\": false\n"
      "      }\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"file_size\",\n"
      "      \"type\": \"u64\",\n"
      "      \"options\": {\n"
      "        \"indexed\": false,\n"
      "        \"fieldnorms\": false,\n"
      "        \"fast\": true,\n"
      "        \"stored\": true\n"
      "      }\n"
      "    }\n"
      "  ],\n"
      "  \"opstamp\": 1346,\n"
      "  \"payload\": \"提交 \\\"one\\\"\\n\"\n"
      "}\n";
  EXPECT_EQ(read_file(folder_.path() / "meta.json"), golden);

  // A separate inventory, so that the listing checked below can hold only what load_metas
  // registered and not the two segments made for writing.
  SegmentMetaInventory fresh;
  Result<IndexMeta> loaded = load_metas(dir, fresh);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->index_settings, metas.index_settings);
  ASSERT_EQ(loaded->segments.size(), 2u);
  // Compares the underlying records, since the handles on the two sides come from different
  // inventories.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(loaded->segments[i].inner(), metas.segments[i].inner());
  EXPECT_EQ(loaded->schema, metas.schema);
  EXPECT_EQ(loaded->opstamp, 1346u);
  EXPECT_EQ(loaded->payload, metas.payload);
  // The loaded segments are registered in the inventory given, in file order.
  const std::vector<SegmentMeta> listed = fresh.all();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id(), id_of(kId));
  EXPECT_EQ(listed[1].max_doc(), 7u);
}

TEST_F(IndexMetaTest, ApplicationSchemaRoundTrips) {
  IndexMeta metas;
  metas.schema = application_schema();
  metas.opstamp = 9;
  MmapDirectory dir = directory();
  ASSERT_TRUE(save_metas(metas, dir).ok());
  Result<IndexMeta> loaded = load_metas(dir, inventory_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->schema, metas.schema);
  ASSERT_EQ(loaded->schema.num_fields(), 7u);
  // Fields are numbered from 0 in the order they were added, so the seventh one, path_hash, is
  // Field(6) and filename is Field(1). A reader that reordered the schema would fail here.
  EXPECT_EQ(loaded->schema.get_field("path_hash").value(), Field(6));
  EXPECT_EQ(loaded->schema.get_field_entry(Field(1)).field_type().text_indexing()->tokenizer.as_str(),
            "jieba_nohmm");
  // The settings were left at their defaults, but the writer spells them out, so this reads real
  // members and not absent ones.
  EXPECT_EQ(loaded->index_settings, IndexSettings{});
  EXPECT_TRUE(loaded->segments.empty());
  EXPECT_EQ(loaded->opstamp, 9u);
  EXPECT_EQ(loaded->payload, std::nullopt);
}

TEST_F(IndexMetaTest, CorruptedFileGivesTheFullDataCorruptionText) {
  const std::string text = "{\n  \"segments\": [],\n  \"schema\": []\n}\n";
  Result<IndexMeta> metas = load(text);
  ASSERT_FALSE(metas.ok());
  EXPECT_EQ(metas.error().kind(), QuillonError::Kind::kDataCorruption);
  EXPECT_EQ(metas.error().to_string(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be deserialized. "
            "Error(\"missing field `opstamp`\", line: 4, column: 1). "
            "Content: \"{\\n  \\\"segments\\\": [],\\n  \\\"schema\\\": []\\n}\\n\".'");
  EXPECT_TRUE(inventory_.all().empty());

  // Chinese text and control characters inside the quoted content.
  EXPECT_EQ(corruption_comment("{\"payload\":\"索引\",\t\"x\":\"\x01\"\r"),
            "Meta file cannot be deserialized. Error(\"control character (\\\\u0000-\\\\u001F) found while parsing "
            "a string\", line: 1, column: 26). "
            "Content: \"{\\\"payload\\\":\\\"索引\\\",\\t\\\"x\\\":\\\"\\u{1}\\\"\\r\"");
}

// The texts cover an impossible lead byte, an overlong form (C0 AF), a surrogate (ED A0 80) and a
// sequence cut short. In the last, E6 announces three bytes, but the third is the closing quote
// 0x22, which is below 0x80. The message holds no quoted content, because the check comes before
// parsing.
TEST_F(IndexMetaTest, InvalidUtf8IsDataCorruption) {
  for (std::string_view text : {std::string_view("\xff"), std::string_view("{\"payload\":\"\xc0\xaf\"}"),
                                std::string_view("{\"payload\":\"\xed\xa0\x80\"}"),
                                std::string_view("{\"payload\":\"\xe6\x96\"}")}) {
    Result<IndexMeta> metas = load(text);
    ASSERT_FALSE(metas.ok());
    EXPECT_EQ(metas.error().to_string(),
              "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not contain valid "
              "utf8 file..'");
  }
}

// Nothing has been written to the folder, so the read itself fails. The error must reach the
// caller as the directory's own and not be turned into DataCorruption, since a missing index and a
// damaged one are different situations.
TEST_F(IndexMetaTest, MissingFileIsTheDirectoryReadError) {
  Result<IndexMeta> metas = load_metas(directory(), inventory_);
  ASSERT_FALSE(metas.ok());
  ASSERT_NE(metas.error().open_read_error(), nullptr);
  EXPECT_EQ(metas.error().open_read_error()->kind(), OpenReadError::Kind::kFileDoesNotExist);
}

TEST_F(IndexMetaTest, DocstoreCompressionNames) {
  // The settings object ends at column 42 + the value's length + 1, which is
  // where errors of the name are reported.
  struct Case {
    const char* value;
    const char* error;
  };
  // 42 bytes precede the value. "brotli" with its quotes takes 8, so its error is at 42 + 8 + 1 =
  // 51, the closing brace of the settings. The number 1 is different: the reader refuses it on the
  // spot, at column 43. "zst" and "LZ4" show that the zstd hint needs the full prefix and that
  // names are case-sensitive.
  const Case cases[] = {
      {"\"zstd\"",
       "Error(\"unsupported variant `zstd`, please enable Quillon's `zstd-compression` feature\", line: 1, "
       "column: 49)"},
      {"\"zstd(level 3)\"",
       "Error(\"unsupported variant `zstd`, please enable Quillon's `zstd-compression` feature\", line: 1, "
       "column: 58)"},
      {"\"brotli\"", "Error(\"unknown variant `brotli`, expected `none` or `lz4`\", line: 1, column: 51)"},
      {"\"LZ4\"", "Error(\"unknown variant `LZ4`, expected `none` or `lz4`\", line: 1, column: 48)"},
      {"\"zst\"", "Error(\"unknown variant `zst`, expected `none` or `lz4`\", line: 1, column: 48)"},
      {"1", "Error(\"invalid type: integer `1`, expected a string\", line: 1, column: 43)"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("{\"index_settings\":{\"docstore_compression\":") + c.value +
                             "},\"segments\":[],\"schema\":[],\"opstamp\":0}";
    EXPECT_EQ(json_error(text), c.error) << c.value;
  }
  for (const auto& [value, expected] : {std::pair{"\"none\"", Compressor::kNone}, {"\"lz4\"", Compressor::kLz4}}) {
    Result<IndexMeta> metas = load(std::string("{\"index_settings\":{\"docstore_compression\":") + value +
                                   "},\"segments\":[],\"schema\":[],\"opstamp\":0}");
    ASSERT_TRUE(metas.ok()) << value;
    EXPECT_EQ(metas->index_settings.docstore_compression, expected);
  }
}

// Covers an absent settings object, an empty one and one with a single member. In the last case
// the member given must not disturb the defaults of the other two.
TEST_F(IndexMetaTest, MissingSettingsTakeTheirDefaults) {
  for (const char* text : {
           "{\"segments\":[],\"schema\":[],\"opstamp\":0}",
           "{\"index_settings\":{},\"segments\":[],\"schema\":[],\"opstamp\":0}",
       }) {
    Result<IndexMeta> metas = load(text);
    ASSERT_TRUE(metas.ok()) << text;
    EXPECT_EQ(metas->index_settings.docstore_compression, Compressor::kLz4);
    EXPECT_TRUE(metas->index_settings.docstore_compress_dedicated_thread);
    EXPECT_EQ(metas->index_settings.docstore_blocksize, 16384u);
    EXPECT_EQ(metas->payload, std::nullopt);
  }
  Result<IndexMeta> partial =
      load("{\"index_settings\":{\"docstore_blocksize\":100},\"segments\":[],\"schema\":[],\"opstamp\":0}");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->index_settings, (IndexSettings{Compressor::kLz4, true, 100}));
}

// The third text also puts max_doc ahead of segment_id, showing that members are matched by name
// and not by place.
TEST_F(IndexMetaTest, DeletesNullAndAbsentReadTheSame) {
  for (const std::string& segment : {
           std::string("{\"segment_id\":\"") + kId + "\",\"max_doc\":5,\"deletes\":null}",
           std::string("{\"segment_id\":\"") + kId + "\",\"max_doc\":5}",
           std::string("{\"max_doc\":5,\"segment_id\":\"") + kId + "\"}",
       }) {
    Result<IndexMeta> metas = load("{\"segments\":[" + segment + "],\"schema\":[],\"opstamp\":3}");
    ASSERT_TRUE(metas.ok()) << segment;
    ASSERT_EQ(metas->segments.size(), 1u);
    EXPECT_EQ(metas->segments[0].inner(), (InnerSegmentMeta{id_of(kId), 5, std::nullopt}));
  }
}

// Puts unknown members at each level: the top, the settings, a segment and its deletes. The first
// is nested, so skipping it has to consume a whole value and leave the reader at the next member.
// Known members are out of their usual order as well; in deletes, opstamp 4 comes before the count
// 2.
TEST_F(IndexMetaTest, ExtraMembersAreIgnored) {
  const std::string text = std::string("{\"future\":{\"a\":[1,{\"b\":null}]},\"opstamp\":12,") +
                           "\"index_settings\":{\"sort_by_field\":null,\"docstore_blocksize\":7},"
                           "\"segments\":[{\"include_temp_doc_store\":true,\"segment_id\":\"" +
                           kId +
                           "\",\"max_doc\":9,\"deletes\":{\"opstamp\":4,\"extra\":\"x\",\"num_deleted_docs\":2}}],"
                           "\"schema\":[],\"payload\":\"p\",\"z\":0}";
  Result<IndexMeta> metas = load(text);
  ASSERT_TRUE(metas.ok()) << metas.error().to_string();
  EXPECT_EQ(metas->opstamp, 12u);
  EXPECT_EQ(metas->index_settings.docstore_blocksize, 7u);
  ASSERT_EQ(metas->segments.size(), 1u);
  EXPECT_EQ(metas->segments[0].inner(), (InnerSegmentMeta{id_of(kId), 9, DeleteMeta{2, 4}}));
  EXPECT_EQ(metas->payload, "p");
}

// The four forms are 36, 32, 38 and 45 bytes long, the lengths named by the error for a malformed
// id. All must give the same id, or the files of a segment would be looked up under different
// names.
TEST_F(IndexMetaTest, SegmentIdsInEveryUuidForm) {
  for (const char* form : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
       }) {
    Result<IndexMeta> metas =
        load(std::string("{\"segments\":[{\"segment_id\":\"") + form + "\",\"max_doc\":1}],\"schema\":[],\"opstamp\":0}");
    ASSERT_TRUE(metas.ok()) << form;
    EXPECT_EQ(metas->segments[0].id(), id_of(kId)) << form;
  }
}

// Each case pairs a text with the exact error. A wrong value is reported where it ends, a missing
// member or a failed record check at the closing brace of the record concerned.
TEST_F(IndexMetaTest, MalformedRecordsNameTheFaultAndItsPlace) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The start of a segment object, 53 bytes long and left open for further members. After the 13
  // bytes of {"segments":[ the next member starts at column 67, so "max_doc":4294967296 ends at 66
  // + 20 = 86.
  const std::string seg = std::string("{\"segment_id\":\"") + kId + "\",";
  const Case cases[] = {
      {"", "Error(\"EOF while parsing a value\", line: 1, column: 0)"},
      {"5", "Error(\"invalid type: integer `5`, expected struct UntrackedIndexMeta\", line: 1, column: 1)"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":0} x", "Error(\"trailing characters\", line: 1, column: 41)"},
      {"{\"schema\":[],\"opstamp\":0}", "Error(\"missing field `segments`\", line: 1, column: 25)"},
      {"{\"segments\":[],\"opstamp\":0}", "Error(\"missing field `schema`\", line: 1, column: 27)"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":0,\"opstamp\":1}",
       "Error(\"duplicate field `opstamp`\", line: 1, column: 48)"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":-1}",
       "Error(\"invalid value: integer `-1`, expected u64\", line: 1, column: 39)"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":\"0\"}",
       "Error(\"invalid type: string \\\"0\\\", expected u64\", line: 1, column: 40)"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":0,\"payload\":5}",
       "Error(\"invalid type: integer `5`, expected a string\", line: 1, column: 50)"},
      {"{\"segments\":{},\"schema\":[],\"opstamp\":0}",
       "Error(\"invalid type: map, expected a sequence\", line: 1, column: 12)"},
      {"{\"segments\":[],\"index_settings\":null,\"schema\":[],\"opstamp\":0}",
       "Error(\"invalid type: null, expected struct IndexSettings\", line: 1, column: 36)"},
      // max_doc is unsigned 32-bit: its largest value is fine, one more is not.
      {"{\"segments\":[" + seg + "\"max_doc\":4294967296}],\"schema\":[],\"opstamp\":0}",
       "Error(\"invalid value: integer `4294967296`, expected u32\", line: 1, column: 86)"},
      {"{\"segments\":[{\"segment_id\":\"not-a-uuid\",\"max_doc\":1}],\"schema\":[],\"opstamp\":0}",
       "Error(\"UUID parsing failed: invalid length: expected 32, 36, 38 or 45 bytes, found 10\", line: 1, "
       "column: 39)"},
      {"{\"segments\":[{\"segment_id\":5,\"max_doc\":1}],\"schema\":[],\"opstamp\":0}",
       "Error(\"invalid type: integer `5`, expected a formatted UUID string\", line: 1, column: 28)"},
      {"{\"segments\":[{\"max_doc\":1}],\"schema\":[],\"opstamp\":0}",
       "Error(\"missing field `segment_id`\", line: 1, column: 26)"},
      {"{\"segments\":[" + seg + "\"max_doc\":1,\"deletes\":{\"opstamp\":1}}],\"schema\":[],\"opstamp\":0}",
       "Error(\"missing field `num_deleted_docs`\", line: 1, column: 101)"},
      {"{\"segments\":[" + seg + "\"max_doc\":1,\"deletes\":5}],\"schema\":[],\"opstamp\":0}",
       "Error(\"invalid type: integer `5`, expected struct DeleteMeta\", line: 1, column: 89)"},
      {"{\"segments\":[],\"schema\":[{\"name\":\"a\",\"type\":\"u64\",\"options\":{\"indexed\":true,\"stored\":true}},"
       "{\"name\":\"a\",\"type\":\"text\",\"options\":{}}],\"opstamp\":0}",
       "Error(\"Field already exists in schema a\", line: 1, column: 132)"},
      // Guards of our own: counts and ids that no writer produces.
      {"{\"segments\":[" + seg + "\"max_doc\":2,\"deletes\":{\"num_deleted_docs\":3,\"opstamp\":1}}],"
       "\"schema\":[],\"opstamp\":0}",
       "Error(\"invalid value: num_deleted_docs 3 is above max_doc 2\", line: 1, column: 123)"},
      {"{\"segments\":[" + seg + "\"max_doc\":2}," + seg + "\"max_doc\":3}],\"schema\":[],\"opstamp\":0}",
       "Error(\"duplicate segment id `67e55044-10b1-426f-9247-bb680e5fe0c8`\", line: 1, column: 144)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_error(c.text), c.error) << c.text;
    // Also holds for the cases whose segments were read before the fault appeared, because
    // registration waits for the complete text.
    EXPECT_TRUE(inventory_.all().empty()) << c.text;
  }
  // The largest values of both widths must survive exactly; a detour through a signed or
  // floating-point number would change the opstamp.
  Result<IndexMeta> largest =
      load("{\"segments\":[" + seg + "\"max_doc\":4294967295}],\"schema\":[],\"opstamp\":18446744073709551615}");
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->segments[0].max_doc(), 4294967295u);
  EXPECT_EQ(largest->opstamp, 18446744073709551615u);
  // White space after the closing brace is fine.
  EXPECT_TRUE(load("{\"segments\":[],\"schema\":[],\"opstamp\":0} \n\t\r\n").ok());
}

// Serves "meta.json" from memory, so that thousands of texts are read
// without a trip to the disk each.
class MemoryMetaDirectory final : public ForwardingDirectory {
 public:
  using ForwardingDirectory::ForwardingDirectory;
  // Returns a copy, so the caller's bytes do not change when the text is replaced for the next
  // load. Other paths go to the wrapped directory.
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const fs::path& path) const override {
    if (path != META_FILEPATH) return ForwardingDirectory::atomic_read(path);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  // Set by the test before each load; it stands in for the file's content.
  std::string text;
};

// Starts from a valid file with a segment, deletes, the larger schema and a non-ASCII payload,
// then damages it systematically. The promise is that load_metas either succeeds or returns
// DataCorruption, whatever the bytes are.
TEST_F(IndexMetaTest, DamagedFilesNeverCrash) {
  SegmentMetaInventory writer_inventory;
  IndexMeta metas;
  metas.segments.push_back(writer_inventory.new_segment_meta(id_of(kId), 5).with_delete_meta(1, 2));
  metas.schema = application_schema();
  metas.payload = "负载";
  MmapDirectory dir = directory();
  ASSERT_TRUE(save_metas(metas, dir).ok());
  const std::string valid = read_file(folder_.path() / "meta.json");
  MemoryMetaDirectory memory(std::make_unique<MmapDirectory>(dir));
  auto load_text = [&](std::string text) {
    memory.text = std::move(text);
    return load_metas(memory, inventory_);
  };
  // Shows that the undamaged text loads through the memory directory; without this the refusals
  // below could have some other cause.
  ASSERT_TRUE(load_text(valid).ok());
  // Every cut of the file before its final closing brace is refused.
  const size_t last_brace = valid.rfind('}');
  // The longest cut drops the last brace and the line feed after it. Dropping the line feed alone
  // leaves a complete record, so that length is not tried. Cuts inside a Chinese character of the
  // payload fail the UTF-8 check instead of the parser, with the same error kind.
  for (size_t len = 0; len <= last_brace; ++len) {
    Result<IndexMeta> loaded = load_text(valid.substr(0, len));
    ASSERT_FALSE(loaded.ok()) << len << ": " << valid.substr(0, len);
    EXPECT_EQ(loaded.error().kind(), QuillonError::Kind::kDataCorruption) << len;
  }
  // Every byte replaced by a few troublesome ones gives a meta or
  // DataCorruption.
  for (size_t i = 0; i < valid.size(); ++i) {
    for (char replacement : {'\0', '"', '9', '[', '{', '\xff'}) {
      std::string damaged = valid;
      damaged[i] = replacement;
      Result<IndexMeta> loaded = load_text(damaged);
      // Success is allowed because some replacements leave a valid meta: a 9 in place of max_doc 5
      // still loads. The same 9 in place of the single deleted document is refused, since 9 is
      // above 5.
      if (!loaded.ok()) {
        EXPECT_EQ(loaded.error().kind(), QuillonError::Kind::kDataCorruption) << i;
      }
    }
  }
  // Deep nesting: skipped without recursion inside an ignored member,
  // refused where a record is expected.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(load_text("{\"x\":" + nested + ",\"segments\":[],\"schema\":[],\"opstamp\":0}").ok());
  // The damaged member comes first, so its own reader has to refuse the nested arrays. For
  // segments, schema and opstamp the later repeat of the member is not reached.
  for (const char* member : {"segments", "schema", "index_settings", "payload", "opstamp"}) {
    Result<IndexMeta> loaded =
        load_text(std::string("{\"") + member + "\":" + nested + ",\"segments\":[],\"schema\":[],\"opstamp\":0}");
    ASSERT_FALSE(loaded.ok()) << member;
    EXPECT_EQ(loaded.error().kind(), QuillonError::Kind::kDataCorruption) << member;
  }
  // The valid text and some damaged ones did register a segment. The inventory is empty again
  // because those loaded metas, and with them their handles, are gone by now.
  EXPECT_TRUE(inventory_.all().empty());
}

// Fails the operations chosen by its flags, after counting them.
class FailingDirectory final : public ForwardingDirectory {
 public:
  // Held through a shared pointer, so the test can flip a flag or read the count while the
  // directory, or a clone of it, is in use.
  struct Flags {
    std::atomic<bool> fail_sync{false};
    std::atomic<bool> fail_write{false};
    std::atomic<int> writes{0};
  };
  FailingDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<Flags> flags)
      : ForwardingDirectory(std::move(inner)), flags_(std::move(flags)) {}
  std::unique_ptr<Directory> box_clone() const override {
    // Passes the same flags on, so a clone fails and counts together with its source.
    return std::make_unique<FailingDirectory>(inner().box_clone(), flags_);
  }
  Result<void, IoError> atomic_write(const fs::path& path, std::span<const uint8_t> bytes) override {
    // Counted before the failure test, so a refused write counts too. An unchanged count therefore
    // means that atomic_write was not called at all.
    ++flags_->writes;
    if (flags_->fail_write) return IoError(IoErrorKind::kOther, "disk full");
    return ForwardingDirectory::atomic_write(path, bytes);
  }
  Result<void, IoError> sync_directory() const override {
    if (flags_->fail_sync) return IoError(IoErrorKind::kOther, "sync refused");
    return ForwardingDirectory::sync_directory();
  }

 private:
  std::shared_ptr<Flags> flags_;
};

// Runs three failing saves against one good file: a failed write, a failed sync and a payload that
// is not UTF-8. The file is compared once at the end, which covers all three.
TEST_F(IndexMetaTest, FailedSaveIsIoErrorAndKeepsThePreviousFile) {
  auto flags = std::make_shared<FailingDirectory::Flags>();
  FailingDirectory dir(std::make_unique<MmapDirectory>(directory()), flags);
  IndexMeta first;
  first.schema = small_schema();
  ASSERT_TRUE(save_metas(first, dir).ok());
  const std::string before = read_file(folder_.path() / "meta.json");

  IndexMeta second = first;
  // Makes the second text differ from the first, so a save that replaced the file despite its
  // error would show in the final comparison.
  second.opstamp = 5;
  flags->fail_write = true;
  Result<void> saved = save_metas(second, dir);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "An IO error occurred: 'disk full'");

  // The folder is synced before the file is replaced: no write after a
  // failed sync.
  flags->fail_write = false;
  flags->fail_sync = true;
  // Two by now: the first save and the refused write. Neither of the failures that follow may
  // raise it.
  const int writes = flags->writes;
  saved = save_metas(second, dir);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "An IO error occurred: 'sync refused'");
  EXPECT_EQ(flags->writes, writes);

  // A payload that is not UTF-8 would leave a file no one can read.
  flags->fail_sync = false;
  second.payload = std::string("\xff\xfe");
  saved = save_metas(second, dir);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), QuillonError::Kind::kIoError);
  EXPECT_EQ(flags->writes, writes);

  EXPECT_EQ(read_file(folder_.path() / "meta.json"), before);
}

}  // namespace
}  // namespace quillon
