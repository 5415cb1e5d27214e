/*
 * Exercises creating, opening and configuring an index, and the segment files beneath it, against
 * real temporary folders. Expected results are checked two ways: through the objects returned and
 * through the bytes left on disk, which snapshot() gathers into a map. Most tests create an index
 * from small_schema() and then reopen the folder with open_index() or build a Segment on the
 * index. The sync failure test instead wraps a directory that refuses syncs and hands it to
 * Index::create directly.
 */
#include "engine/index/index.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/common/error.h"
#include "engine/common/testing/test_util.h"
#include "engine/schema/field_type.h"
#include "engine/tokenizer/raw_tokenizer.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_util::as_bytes;
using testing_util::panic_message;
using testing_util::read_file;
using testing_util::TempFolder;
using testing_util::write_file;

// A stored "jieba_nohmm" text field and a stored fast u64 field.
Schema small_schema() {
  TextOptions text;
  // These choices show up in kNewIndexMeta as "record": "position" and "fieldnorms": true, so a
  // change here needs the same change there.
  text.indexing =
      TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true, TokenizerName("jieba_nohmm")};
  // What is left unset here is expected in the JSON as "indexed": false and "fieldnorms": false.
  NumericOptions number;
  number.fast = true;
  number.stored = true;
  SchemaBuilder builder;
  builder.add_field(FieldEntry("content", FieldType::new_str(text.set_stored())));
  builder.add_field(FieldEntry("file_size", FieldType::new_u64(number)));
  return std::move(builder).build();
}

// The exact text expected in meta.json for small_schema() with default settings. It is compared as
// a whole, so key order, indentation, field order and the final newline all count.
constexpr const char* kNewIndexMeta =
    "{\n"
    "  \"index_settings\": {\n"
    "    \"docstore_compression\": \"lz4\",\n"
    "    \"docstore_compress_dedicated_thread\": true,\n"
    "    \"docstore_blocksize\": 16384\n"
    "  },\n"
    "  \"segments\": [],\n"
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
    "  \"opstamp\": 0,\n"
    "  \"payload\": null\n"
    "}\n";

// Every file of the folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Keyed by file name, the map compares equal whatever order the iterator yields. Subfolders are
  // not descended into, and dot files such as .managed.json are included.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// Unwraps both results, so it suits tests where opening has to succeed; tests of failures call
// Index::open themselves.
Index open_index(const fs::path& folder) { return Index::open(MmapDirectory::open(folder).value()).value(); }

TEST(IndexTest, CreateWritesTheFirstMetaAndOpenReadsItBack) {
  TempFolder folder;
  Result<Index> created = Index::create_in_dir(folder.path(), small_schema());
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  // Comparing the whole folder also catches a stray temporary or lock file left behind by
  // creation.
  EXPECT_EQ(snapshot(folder.path()), (std::map<std::string, std::string>{
                                         {"meta.json", kNewIndexMeta},
                                         {".managed.json", "[\"meta.json\"]\n"},
                                     }));
  EXPECT_EQ(created->schema(), small_schema());
  EXPECT_EQ(created->settings(), IndexSettings{});
  EXPECT_EQ(created->executor().kind(), Executor::Kind::kSingleThread);
  EXPECT_TRUE(created->inventory().all().empty());

  // A second Index built from the folder alone, so the checks below depend on what was written and
  // not on state held by `created`.
  Index opened = open_index(folder.path());
  EXPECT_EQ(opened.schema(), small_schema());
  EXPECT_EQ(opened.settings(), IndexSettings{});
  EXPECT_EQ(opened.executor().kind(), Executor::Kind::kSingleThread);
  // The metas read while opening are released again.
  EXPECT_TRUE(opened.inventory().all().empty());

  // The null payload in the JSON comes back as an empty optional, not as an empty string.
  Result<IndexMeta> metas = opened.load_metas();
  ASSERT_TRUE(metas.ok());
  EXPECT_EQ(metas->opstamp, 0u);
  EXPECT_EQ(metas->payload, std::nullopt);
  EXPECT_TRUE(metas->segments.empty());
}

TEST(IndexTest, CreatingTwiceFailsAndTouchesNothing) {
  TempFolder folder;
  ASSERT_TRUE(Index::create_in_dir(folder.path(), small_schema()).ok());
  const auto before = snapshot(folder.path());
  // A schema different from the first one, so that overwriting meta.json would change its bytes
  // and show in the snapshot.
  SchemaBuilder other;
  other.add_field(FieldEntry("title", FieldType::new_str(TextOptions{})));
  Result<Index> again = Index::create_in_dir(folder.path(), std::move(other).build());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), QuillonError::Kind::kIndexAlreadyExists);
  EXPECT_EQ(again.error().to_string(), "Index already exists");
  EXPECT_EQ(snapshot(folder.path()), before);
}

TEST(IndexTest, FoldersThatHoldNoIndex) {
  TempFolder folder;
  // The folder itself is absent, so the error is about opening a directory; an existing but empty
  // folder fails later, on reading a file.
  Result<Index> missing = Index::create_in_dir(folder.path() / "absent", small_schema());
  ASSERT_FALSE(missing.ok());
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(missing.error().open_directory_error(), nullptr);
  EXPECT_EQ(missing.error().open_directory_error()->kind(), OpenDirectoryError::Kind::kDoesNotExist);

  Result<Index> empty = Index::open(MmapDirectory::open(folder.path()).value());
  ASSERT_FALSE(empty.ok());
  ASSERT_NE(empty.error().open_read_error(), nullptr);
  EXPECT_EQ(empty.error().open_read_error()->kind(), OpenReadError::Kind::kFileDoesNotExist);

  // A damaged list of managed files stops the opening before meta.json.
  write_file(folder.path() / ".managed.json", "{}");
  // "{}" parses as JSON, but the list is an array of names, as in ["meta.json"], so the content
  // counts as corrupt.
  Result<Index> damaged = Index::open(MmapDirectory::open(folder.path()).value());
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), QuillonError::Kind::kDataCorruption);
}

// Refuses every folder sync from the `fail_from`-th on.
class SyncFailingDirectory final : public ForwardingDirectory {
 public:
  SyncFailingDirectory(std::unique_ptr<Directory> inner, int fail_from)
      : ForwardingDirectory(std::move(inner)), fail_from_(fail_from) {}
  Result<void, IoError> sync_directory() const override {
    // The count is raised before the comparison: with fail_from 1 the first sync is refused, with
    // 3 two pass and the third is refused. The count is never reset, so later syncs are refused
    // too.
    if (++*syncs_ >= fail_from_) return IoError(IoErrorKind::kOther, "sync refused");
    return ForwardingDirectory::sync_directory();
  }

 private:
  int fail_from_;
  // Held through a pointer so that the const sync_directory can raise it.
  std::shared_ptr<int> syncs_ = std::make_shared<int>(0);
};

TEST(IndexTest, FailedSyncWhileCreatingIsIoError) {
  // Creation syncs before writing meta.json, once when ".managed.json" is
  // first written, and once at the end.
  for (int fail_from = 1; fail_from <= 3; ++fail_from) {
    // A new folder for each round, since a failed creation may leave files that would change the
    // outcome of the next one.
    TempFolder folder;
    // Wrapping has to succeed even when fail_from is 1, so that the refusal surfaces in
    // Index::create.
    ManagedDirectory directory =
        ManagedDirectory::wrap(std::make_unique<SyncFailingDirectory>(
                                   std::make_unique<MmapDirectory>(MmapDirectory::open(folder.path()).value()),
                                   fail_from))
            .value();
    Result<void> created = Index::create(small_schema(), IndexSettings{}, directory);
    ASSERT_FALSE(created.ok()) << fail_from;
    EXPECT_EQ(created.error().to_string(), "An IO error occurred: 'sync refused'") << fail_from;
  }
}

TEST(IndexTest, OpeningAMetaWithoutSettingsGivesTheDefaults) {
  TempFolder folder;
  // Written by hand with neither "index_settings" nor "payload". The folder has no .managed.json
  // either, so opening must accept its absence.
  write_file(folder.path() / "meta.json", "{\"segments\":[],\"schema\":[],\"opstamp\":4}");
  Index index = open_index(folder.path());
  EXPECT_EQ(index.settings(), IndexSettings{});
  EXPECT_EQ(index.schema().num_fields(), 0u);
}

TEST(IndexTest, BuilderNeedsASchema) {
  TempFolder folder;
  IndexBuilder builder;
  Result<Schema> schema = builder.schema_or_error();
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().kind(), QuillonError::Kind::kIndexBuilderMissingArgument);
  EXPECT_EQ(*schema.error().text(), "schema");
  // The missing schema has to be noticed before anything is written, hence the empty folder
  // checked below.
  Result<Index> index = builder.create_in_dir(folder.path());
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().kind(), QuillonError::Kind::kIndexBuilderMissingArgument);
  EXPECT_TRUE(snapshot(folder.path()).empty());

  // Settings given to the builder are written and read back.
  const IndexSettings settings{Compressor::kNone, false, 512};
  // The same builder is used again: the failed attempt above must leave it usable.
  ASSERT_TRUE(builder.schema(small_schema()).settings(settings).create_in_dir(folder.path()).ok());
  EXPECT_EQ(open_index(folder.path()).settings(), settings);
}

TEST(IndexTest, TheTwoTokenizerManagersAreDistinct) {
  TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), small_schema()).value();
  EXPECT_TRUE(index.tokenizers().get("raw").has_value());
  EXPECT_TRUE(index.fast_field_tokenizers().get("raw").has_value());
  // A copy of the manager, yet what is registered on it is visible through the index, so copies
  // must share one registry.
  TokenizerManager text = index.tokenizers();
  text.register_analyzer("mine", RawTokenizer());
  EXPECT_TRUE(index.tokenizers().get("mine").has_value());
  EXPECT_FALSE(index.fast_field_tokenizers().get("mine").has_value());
  // A copy of the index shares its managers; another index has its own.
  const Index copy = index;
  EXPECT_TRUE(copy.tokenizers().get("mine").has_value());
  // Registrations are not stored in the folder: after each opening, custom analyzers have to be
  // registered again.
  EXPECT_FALSE(open_index(folder.path()).tokenizers().get("mine").has_value());
}

TEST(IndexTest, SegmentFilesAreCreatedOnceThroughTheManagedDirectory) {
  TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), small_schema()).value();
  // Parsed from the hyphenated form, while the file names below use the 32 digits without hyphens.
  const SegmentId id = SegmentId::from_uuid_string("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  Segment segment(index, index.new_segment_meta(id, 0));
  {
    // The inner block ends the writer's life before the file is read back.
    Result<WritePtr, OpenWriteError> writer = segment.open_write(SegmentComponent::kStore);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write_all(as_bytes("body")).ok());
    ASSERT_TRUE(writer->terminate().ok());
  }
  const fs::path store = folder.path() / "67e5504410b1426f9247bb680e5fe0c8.store";
  const std::string written = read_file(store);
  // The body, then the footer.
  EXPECT_TRUE(written.starts_with("body"));
  EXPECT_GT(written.size(), 4u);
  // The managed list now names the new file beside meta.json, which shows that the write went
  // through the managed directory.
  EXPECT_EQ(read_file(folder.path() / ".managed.json"),
            "[\"67e5504410b1426f9247bb680e5fe0c8.store\",\"meta.json\"]\n");
  // Reading through the index's directory yields the body alone, although the raw file is longer
  // than four bytes.
  EXPECT_EQ(
      index.directory().open_read("67e5504410b1426f9247bb680e5fe0c8.store").value().read_bytes()->as_string_view(),
      "body");

  // Segment files are write-once: a second open for the same component fails and leaves the first
  // content as it was.
  Result<WritePtr, OpenWriteError> again = segment.open_write(SegmentComponent::kStore);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), OpenWriteError::Kind::kFileAlreadyExists);
  EXPECT_EQ(read_file(store), written);
}

TEST(IndexTest, SegmentFilesAreReadBackWithoutTheirFooter) {
  TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), small_schema()).value();
  // The 7 given here becomes part of the delete file's name, "<id>.7.del", as checked below.
  Segment segment(index, index.new_segment_meta(SegmentId::generate_random(), 3).with_delete_meta(1, 7));
  {
    Result<WritePtr, OpenWriteError> writer = segment.open_write(SegmentComponent::kDelete);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write_all(as_bytes("alive")).ok());
    ASSERT_TRUE(writer->terminate().ok());
  }
  EXPECT_TRUE(fs::exists(folder.path() / (segment.id().uuid_string() + ".7.del")));
  Result<FileSlice, OpenReadError> body = segment.open_read(SegmentComponent::kDelete);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->read_bytes()->as_string_view(), "alive");

  // No positions file was written for this segment, so the read reports a missing file.
  Result<FileSlice, OpenReadError> missing = segment.open_read(SegmentComponent::kPositions);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OpenReadError::Kind::kFileDoesNotExist);
}

TEST(IndexTest, WithMaxDocRegistersTheFinishedSegment) {
  TempFolder folder;
  Index index = Index::create_in_dir(folder.path(), small_schema()).value();
  const SegmentId id = SegmentId::generate_random();
  // Held in an optional so that the original segment can be destroyed while `finished` lives on.
  // The inventory should then list a single meta, the one with max_doc 10.
  std::optional<Segment> fresh(Segment(index, index.new_segment_meta(id, 0)));
  const Segment finished = fresh->with_max_doc(10);
  fresh.reset();
  EXPECT_EQ(finished.id(), id);
  EXPECT_EQ(finished.meta().max_doc(), 10u);
  EXPECT_EQ(finished.meta().deletes(), std::nullopt);
  const std::vector<SegmentMeta> listed = index.inventory().all();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].max_doc(), 10u);

  // with_max_doc requires a current max_doc of 0. `finished` already has 10, which gives left 10
  // and right 0.
  EXPECT_EQ(panic_message([&] { (void)finished.with_max_doc(3); }),
            "assertion `left == right` failed\n  left: 10\n right: 0");
  // Here max_doc is still 0, so that check passes and the one on deletes is reached. Delete
  // information counts as present even with 0 as the first argument.
  const Segment deleted(index, index.new_segment_meta(id, 0).with_delete_meta(0, 1));
  EXPECT_EQ(panic_message([&] { (void)deleted.with_max_doc(3); }),
            "assertion failed: self.tracked.deletes.is_none()");
}

}  // namespace
}  // namespace quillon
