/*
 * Exercises schemas from both ends: built in memory through SchemaBuilder, and parsed from JSON
 * text through read_schema. The small helpers at the top supply entries, schemas and
 * pretty-printed text, and the tests then check ids, lookups by name and by path, debug text and
 * the JSON form. The expected results are written out literally, so field order, member order,
 * spacing and error positions are all part of what is pinned down. Rows of a case table are
 * independent of each other, and the row's input is streamed into the checks so that a failure
 * names it.
 */
#include "engine/schema/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/common/panic.h"

namespace quillon {
namespace {

// Default text options are enough where a test cares only about names and ids.
FieldEntry text_entry(std::string name) { return FieldEntry(std::move(name), FieldType::new_str({})); }

// Ids follow the order of the list, so the first name gets Field(0). A name repeated in the list
// would stop the thread in add_field.
Schema schema_of(std::initializer_list<std::string_view> names) {
  SchemaBuilder builder;
  for (const std::string_view name : names) builder.add_field(text_entry(std::string(name)));
  // build() is rvalue-qualified because it moves the entries out, so the builder has to be given
  // up explicitly even though it is a local.
  return std::move(builder).build();
}

std::string write_pretty(const Schema& schema) {
  JsonWriter writer(JsonWriter::Style::kPretty);
  schema.write_json(writer);
  return writer.take_text();
}

// Reads one schema and then asks for the end of the input, so a test text has to be the array
// alone. A failure of either step is what the caller gets back.
JsonResult<Schema> read_schema(std::string_view text) {
  JsonReader reader(text);
  QUILLON_TRY_ASSIGN(Schema schema, Schema::read_json(reader));
  QUILLON_TRY(reader.end_of_input());
  return schema;
}

// The "size" field sits between two text fields, so a correct id for it cannot come from counting
// fields of one type.
TEST(SchemaTest, FieldsGetIdsInOrderAdded) {
  SchemaBuilder builder;
  EXPECT_EQ(builder.add_field(text_entry("title")), Field(0));
  EXPECT_EQ(builder.add_field(FieldEntry("size", FieldType::new_u64({.fast = true}))), Field(1));
  EXPECT_EQ(builder.add_field(text_entry("content")), Field(2));
  const Schema schema = std::move(builder).build();

  ASSERT_EQ(schema.num_fields(), 3u);
  EXPECT_EQ(*schema.get_field("size"), Field(1));
  EXPECT_EQ(schema.get_field_name(Field(2)), "content");
  EXPECT_TRUE(schema.get_field_entry(Field(1)).is_fast());
  EXPECT_EQ(schema.fields()[0].name(), "title");

  // Names compare byte for byte.
  const Result<Field> missing = schema.get_field("Content");
  // ASSERT leaves the test here if the lookup succeeded, because the following lines read the
  // error, which exists only on failure.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), QuillonError::Kind::kFieldNotFound);
  EXPECT_EQ(missing.error().to_string(), "The field does not exist: 'Content'");

  // Copies share one body.
  const Schema copy = schema;
  // fields() returns a reference into the shared body, so equal addresses prove sharing. Comparing
  // the lists by value would also pass for a deep copy.
  EXPECT_EQ(&copy.fields(), &schema.fields());
}

// Misuse by the program is reported as a Panic, in contrast to a repeated name in JSON, which
// comes back as an ordinary error in ReadErrors.
TEST(SchemaTest, BrokenInvariantsStopTheThread) {
  SchemaBuilder builder;
  builder.add_field(text_entry("title"));
  try {
    // The second "title" has another type on purpose: the name alone decides whether an entry is a
    // repeat.
    builder.add_field(FieldEntry("title", FieldType::new_u64({})));
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
    FAIL() << "a repeated name was accepted";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.message(), "Field already exists in schema title");
  }
  // The builder is still usable after the refused call, and the count of 1 shows that no part of
  // the rejected entry was kept.
  const Schema schema = std::move(builder).build();
  EXPECT_EQ(schema.num_fields(), 1u);
  // With one field the only valid id is 0, so Field(1) is the first id past the end and tests the
  // exact boundary.
  EXPECT_THROW(schema.get_field_entry(Field(1)), Panic);
}

TEST(SchemaTest, FindFieldByPath) {
  // The ids used in the table are positions in this list: "title" 0, "attrs" 1, "a" 2, "a.b" 3,
  // the name with a backslash 4 and "dotted." 5. Inserting a name anywhere but at the end shifts
  // them.
  const Schema schema = schema_of({"title", "attrs", "a", "a.b", "x\\y", "dotted."});
  // An absent `field` means that the path must not resolve; `rest` is then not looked at.
  struct Case {
    std::string_view path;
    std::optional<uint32_t> field;
    std::string_view rest;
  };
  const Case cases[] = {
      {"title", 0, ""},
      {"attrs.color.name", 1, "color.name"},
      // The longest prefix wins.
      {"a.b.c", 3, "c"},
      {"a.c", 2, "c"},
      // The name with its dot escaped, followed by a path: found through the
      // unescaped prefix; the escaped name alone is no field.
      {"a\\.b.c", 3, "c"},
      {"a\\.b", std::nullopt, ""},
      // A trailing unescaped dot after a field gives an empty rest.
      {"title.", 0, ""},
      // The rest keeps its escapes.
      {"attrs.k\\.ey", 1, "k\\.ey"},
      // A name holding a backslash is found as written.
      {"x\\y.z", 4, "z"},
      // An exact name ending in a dot is the whole text.
      {"dotted.", 5, ""},
      {"Title", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"nothing.here", std::nullopt, ""},
      // A backslash at the very end escapes nothing.
      {"title\\", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto found = schema.find_field_by_path(c.path);
    // This tests whether an id is present, not its value, so the rows that expect field 0 still go
    // on to the checks below.
    if (!c.field) {
      EXPECT_EQ(found, std::nullopt) << c.path;
      continue;
    }
    // Must be an ASSERT, since dereferencing an empty optional on the next line would be undefined
    // behaviour.
    ASSERT_TRUE(found.has_value()) << c.path;
    EXPECT_EQ(found->first, Field(*c.field)) << c.path;
    EXPECT_EQ(found->second, c.rest) << c.path;
  }
}

// Pins the debug text in both layouts: the one-line form for a text field, and the alternate form,
// indented four spaces per level with a comma after the last member, for a number field.
TEST(SchemaTest, FieldEntryDebugText) {
  // Only the record option, the tokenizer and the stored flag are set here. The fieldnorms, fast
  // and coerce values in the expected text are therefore the defaults of the option structs, and
  // changing a default breaks this test.
  const FieldEntry entry(
      "content",
      FieldType::new_str(TextOptions{.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions,
                                                                   .tokenizer = TokenizerName("jieba_nohmm")}}
                             .set_stored()));
  EXPECT_EQ(entry.debug_string(),
            "FieldEntry { name: \"content\", field_type: Str(TextOptions { indexing: Some(TextFieldIndexing { "
            "record: WithFreqsAndPositions, fieldnorms: true, tokenizer: TokenizerName(\"jieba_nohmm\") }), "
            "stored: true, fast: IsEnabled(false), coerce: false }) }");
  // Naming only `fast` leaves the other four options at false, as the expected text shows.
  const FieldEntry size("size", FieldType::new_u64({.fast = true}));
  EXPECT_EQ(size.debug_string(true),
            "FieldEntry {\n"
            "    name: \"size\",\n"
            "    field_type: U64(\n"
            "        NumericOptions {\n"
            "            indexed: false,\n"
            "            fieldnorms: false,\n"
            "            fast: true,\n"
            "            stored: false,\n"
            "            coerce: false,\n"
            "        },\n"
            "    ),\n"
            "}");
  EXPECT_EQ(Field(3).debug_string(), "Field(3)");
  EXPECT_EQ(Field(3).debug_string(true), "Field(\n    3,\n)");
}

// The schema of the application's folder indexes, field by field.
Schema application_schema() {
  // Shared by "path" and "file_type", which are indexed with the "raw" tokenizer and the basic
  // record.
  const TextOptions exact{.indexing = TextFieldIndexing{.record = IndexRecordOption::kBasic,
                                                        .fieldnorms = true,
                                                        .tokenizer = TokenizerName("raw")}};
  // Shared by "filename" and "content", whose record keeps frequencies and positions. In JSON this
  // record option is spelled "position".
  const TextOptions segmented{.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions,
                                                            .fieldnorms = true,
                                                            .tokenizer = TokenizerName("jieba_nohmm")}};
  const NumericOptions stored_fast{.fast = true, .stored = true};
  const NumericOptions fast_only{.fast = true};
  SchemaBuilder builder;
  // `exact` is const, so set_stored() cannot change it and hands back adjusted options instead.
  // That is why the same constant can serve "file_type" further down.
  builder.add_field(FieldEntry("path", FieldType::new_str(exact.set_stored())));
  builder.add_field(FieldEntry("filename", FieldType::new_str(segmented.set_stored())));
  builder.add_field(FieldEntry("content", FieldType::new_str(segmented.set_stored())));
  builder.add_field(FieldEntry("file_type", FieldType::new_str(exact.set_stored())));
  builder.add_field(FieldEntry("file_size", FieldType::new_u64(stored_fast)));
  builder.add_field(FieldEntry("modified_ts", FieldType::new_u64(stored_fast)));
  // The only field that is not stored. It is added last and so has id 6, which the round-trip test
  // relies on.
  builder.add_field(FieldEntry("path_hash", FieldType::new_u64(fast_only)));
  return std::move(builder).build();
}

// The expected JSON of one stored text field, indented as an element of the outer array. The debug
// text also shows a coerce option, but the written form has no member for it when it is false.
std::string text_field_json(std::string_view name, std::string_view record, std::string_view tokenizer) {
  return "  {\n"
         "    \"name\": \"" + std::string(name) + "\",\n"
         "    \"type\": \"text\",\n"
         "    \"options\": {\n"
         "      \"indexing\": {\n"
         "        \"record\": \"" + std::string(record) + "\",\n"
         "        \"fieldnorms\": true,\n"
         "        \"tokenizer\": \"" + std::string(tokenizer) + "\"\n"
         "      },\n"
         "      \"stored\": true,\n"
         "      \"fast\": false\n"
         "    }\n"
         "  }";
}

// The expected JSON of one fast number field. Only `stored` is a parameter because it is the one
// option in which the three number fields differ.
std::string u64_field_json(std::string_view name, bool stored) {
  return "  {\n"
         "    \"name\": \"" + std::string(name) + "\",\n"
         "    \"type\": \"u64\",\n"
         "    \"options\": {\n"
         "      \"indexed\": false,\n"
         "      \"fieldnorms\": false,\n"
         "      \"fast\": true,\n"
         "      \"stored\": " + (stored ? "true" : "false") + "\n"
         "    }\n"
         "  }";
}

// The expected text is assembled by hand rather than taken from the writer, so a mistake made
// alike by writer and reader is still caught.
TEST(SchemaTest, ApplicationSchemaRoundTripsThroughPrettyJson) {
  const std::string expected = "[\n" + text_field_json("path", "basic", "raw") + ",\n" +
                               text_field_json("filename", "position", "jieba_nohmm") + ",\n" +
                               text_field_json("content", "position", "jieba_nohmm") + ",\n" +
                               text_field_json("file_type", "basic", "raw") + ",\n" +
                               u64_field_json("file_size", true) + ",\n" + u64_field_json("modified_ts", true) +
                               ",\n" + u64_field_json("path_hash", false) + "\n]";
  const Schema schema = application_schema();
  const std::string written = write_pretty(schema);
  EXPECT_EQ(written, expected);

  const JsonResult<Schema> read = read_schema(written);
  // The checks below dereference `read`, so the test has to end here if parsing failed.
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, schema);
  EXPECT_EQ(write_pretty(*read), expected);
  // Schema equality compares only the entry lists. This loop goes through get_field, so it also
  // shows that the name lookup was rebuilt with the right ids.
  for (uint32_t id = 0; id < schema.num_fields(); ++id) {
    EXPECT_EQ(*read->get_field(schema.get_field_name(Field(id))), Field(id));
  }
  // Field 6 is "path_hash" and field 0 is "path".
  EXPECT_FALSE(read->get_field_entry(Field(6)).is_stored());
  EXPECT_TRUE(read->get_field_entry(Field(0)).has_fieldnorms());
}

TEST(SchemaTest, ReadsEntriesLeniently) {
  // The reference text has its members in the order in which the writer puts them. Each variant
  // below must read as a schema equal to this one.
  const std::string_view written_order =
      R"([{"name": "t", "type": "text", "options": {"stored": true}}, {"name": "n", "type": "u64", "options": {"indexed": true, "stored": false}}])";
  const JsonResult<Schema> expected = read_schema(written_order);
  ASSERT_TRUE(expected.ok()) << expected.error().to_string();
  ASSERT_EQ(expected->num_fields(), 2u);
  // Field 1 is "n", whose options leave fieldnorms out. The reader accepts the indexed field and
  // fills the option in as true.
  EXPECT_TRUE(expected->get_field_entry(Field(1)).has_fieldnorms());

  const std::string_view variants[] = {
      // Options before type, name last.
      R"([{"options": {"stored": true}, "type": "text", "name": "t"}, {"type": "u64", "options": {"stored": false, "indexed": true}, "name": "n"}])",
      // Extra members anywhere, of any kind.
      R"([{"extra": [1, {"a": null}], "name": "t", "type": "text", "x": "y", "options": {"stored": true}},
          {"name": "n", "type": "u64", "options": {"indexed": true, "stored": false}, "later": 1.5}])",
  };
  for (const std::string_view text : variants) {
    const JsonResult<Schema> read = read_schema(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, *expected) << text;
  }

  // An empty array is a valid schema without fields, and the pretty style writes it as "[]" with
  // no line break inside.
  const JsonResult<Schema> empty = read_schema("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_fields(), 0u);
  EXPECT_EQ(write_pretty(*empty), "[]");
}

// Checks the message and the position of each failure. Errors noticed while scanning are placed
// where the reader stands: the second "name" key ends at column 21. Errors from the set-aside type
// and options are placed after the entry's closing brace, as in column 60 for a repeated "type".
TEST(SchemaTest, ReadErrors) {
  // Lines count from 1, and the column is the number of characters already consumed on that line.
  // A wrong outermost object is thus reported at 1:0, before anything is consumed, while the
  // string "fields" with its quotes gives column 8.
  struct Case {
    std::string_view text;
    std::string_view message;
    uint64_t line;
    uint64_t column;
  };
  const Case cases[] = {
      {R"({"name": "t"})", "invalid type: map, expected struct Schema", 1, 0},
      {R"("fields")", R"(invalid type: string "fields", expected struct Schema)", 1, 8},
      {R"([["t", "text", {}]])", "invalid type: sequence, expected struct FieldEntry", 1, 1},
      {R"([{"type": "text", "options": {}}])", "missing field `name`", 1, 32},
      {R"([{"name": "t", "options": {}}])", "missing field `type`", 1, 29},
      // Missing options, even when every option has a default.
      {R"([{"name": "t", "type": "text"}])", "missing field `options`", 1, 30},
      {R"([{"name": "t", "name": "u", "type": "text", "options": {}}])", "duplicate field `name`", 1, 21},
      {R"([{"name": 1, "type": "text", "options": {}}])", "invalid type: integer `1`, expected a string", 1, 11},
      {R"([{"name": "t", "type": "text", "type": "u64", "options": {}}])", "duplicate field `type`", 1, 60},
      {R"([{"name": "t", "options": {}, "options": {}, "type": "text"}])", "duplicate field `options`", 1, 60},
      {R"([{"name": "t", "type": "text", "options": {}, "options": {}}])", "duplicate field `options`", 1, 60},
      // The tag is judged before a later duplicate is noticed.
      {R"([{"name": "t", "type": "txt", "type": "text", "options": {}}])",
       "unknown variant `txt`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`",
       1, 60},
      {R"([{"name": "t", "type": null, "options": {}}])", "invalid type: null, expected string or map", 1, 43},
      // Errors inside the options are placed after the entry, too.
      {R"([{"name": "t", "options": {"stored": 1}, "type": "facet"}])",
       "invalid type: integer `1`, expected a boolean", 1, 57},
      {"[{\"name\": \"t\", \"type\": \"u64\",\n  \"options\": {\"indexed\": true}\n}]", "missing field `stored`", 3,
       1},
      // A repeated name in a file is refused, not asserted.
      {R"([{"name": "t", "type": "text", "options": {}}, {"name": "t", "type": "u64", "options": {"indexed": true, "stored": true}}])",
       "Field already exists in schema t", 1, 122},
  };
  for (const Case& c : cases) {
    const JsonResult<Schema> read = read_schema(c.text);
    // Ends the test on an unexpected success, as there would be no error to inspect.
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
    EXPECT_EQ(read.error().line, c.line) << c.text;
    EXPECT_EQ(read.error().column, c.column) << c.text;
  }
}

}  // namespace
}  // namespace quillon
