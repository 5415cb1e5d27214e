/*
 * Makes the indexes that the search tests run on, in two ways: through the application's own build
 * of a folder, or document by document with an index writer. The second way takes any schema with
 * the basic fields, which lets the schema functions here stand in for older index formats. Both
 * ways end in an IndexInfo whose id also serves as its name, ready to be passed to a search.
 */
#include "src/searcher/search_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/document/compact_doc.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "src/indexer/build.h"
#include "src/indexer/file_types.h"
#include "src/indexer/manifest.h"
#include "src/indexer/scan.h"
#include "src/indexer/schema.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::testing_util {

namespace fs = std::filesystem;

// rx is not read but stays in scope during the build; the channel is unbounded, so events can pile
// up in it. A failed build is recorded as a test failure and the IndexInfo is returned all the
// same.
IndexInfo build_folder_index(const fs::path& folder, const fs::path& index_dir, const std::string& id) {
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  const auto built = indexer::build_index_in(folder.native(), id, id, index_dir, {}, tx, false);
  EXPECT_TRUE(built.ok()) << built.error();
  IndexInfo info;
  info.id = id;
  info.name = id;
  info.folder_path = folder.string();
  info.index_path = index_dir.string();
  return info;
}

quillon::Schema schema_without_path_hash() {
  const quillon::Schema full = indexer::build_schema();
  quillon::SchemaBuilder builder;
  // Drops whatever field comes last, so it relies on path_hash staying at the end of the schema.
  // The others are added in their old order and keep their numbers.
  for (uint32_t i = 0; i + 1 < full.num_fields(); ++i) builder.add_field(full.get_field_entry(quillon::Field(i)));
  return std::move(builder).build();
}

quillon::Schema schema_of_terms_as_written() {
  const quillon::Schema full = indexer::build_schema();
  quillon::SchemaBuilder builder;
  for (uint32_t i = 0; i < full.num_fields(); ++i) {
    quillon::FieldEntry entry = full.get_field_entry(quillon::Field(i));
    if (entry.name() == indexer::kFieldFilename || entry.name() == indexer::kFieldContent) {
      // Starts from the current options and changes just the tokenizer, so later changes to the
      // other options carry over to this schema.
      quillon::TextOptions options = indexer::segmented_text_options().set_stored();
      options.indexing->tokenizer = quillon::TokenizerName("jieba_nohmm");
      entry = quillon::FieldEntry(entry.name(), quillon::FieldType::new_str(options));
    }
    builder.add_field(entry);
  }
  return std::move(builder).build();
}

IndexInfo write_index_of_terms_as_written(const fs::path& folder, const fs::path& index_dir, const std::string& id) {
  std::vector<TestDoc> docs;
  indexer::IndexManifest manifest;
  manifest.format_version = 6;
  for (const indexer::ScannedFile& file : indexer::scan_folder(folder.native(), false)) {
    // The result is taken unchecked, so the folder must hold files the extractor can read.
    const std::string content = zhextractor::extract_text(file.path).value();
    // Documents hold whole seconds, the manifest milliseconds: 1999 ms is stored as 1 here and as
    // 1999 below. The manifest keeps the scanned size and time, so that the files count as
    // unchanged and the version is what calls for a rebuild.
    docs.push_back({.path = file.path.string(), .content = content, .file_size = file.size,
                    .modified_ts = file.modified_ms / 1000});
    manifest.files.insert_or_assign(file.path.string(), indexer::FileMeta{file.size, file.modified_ms});
  }
  const IndexInfo info = write_index(folder, index_dir, id, schema_of_terms_as_written(), docs);
  // Has to follow write_index(), which creates index_dir.
  EXPECT_TRUE(indexer::IndexManifest::save(manifest, index_dir / indexer::kManifestFile).ok());
  return info;
}

IndexInfo write_index(const fs::path& folder, const fs::path& index_dir, const std::string& id,
                      const quillon::Schema& schema, const std::vector<TestDoc>& docs, size_t commits) {
  fs::create_directories(index_dir);
  quillon::Index index = quillon::Index::create_in_dir(index_dir, schema).value();
  indexer::register_analyzers(index);
  auto writer = quillon::IndexWriter::create(index, 1, 16'000'000).value();
  const auto field = [&](std::string_view name) { return schema.get_field(name); };
  const size_t parts = std::max<size_t>(commits, 1);
  // Rounded up: 5 documents in 2 commits make batches of 3 and 2. Rounding can also give fewer
  // commits than asked for: 5 in 4 makes batches of 2, 2 and 1.
  const size_t per_commit = std::max<size_t>((docs.size() + parts - 1) / parts, 1);
  for (size_t i = 0; i < docs.size(); ++i) {
    const TestDoc& d = docs[i];
    quillon::CompactDoc doc;
    doc.add_field_value(*field(indexer::kFieldPath), quillon::ValueView::str(d.path));
    doc.add_field_value(*field(indexer::kFieldFilename), quillon::ValueView::str(fs::path(d.path).filename().string()));
    doc.add_field_value(*field(indexer::kFieldContent), quillon::ValueView::str(d.content));
    doc.add_field_value(*field(indexer::kFieldFileType), quillon::ValueView::str(d.file_type));
    if (d.file_size) doc.add_field_value(*field(indexer::kFieldFileSize), quillon::ValueView::u64(*d.file_size));
    doc.add_field_value(*field(indexer::kFieldModifiedTs), quillon::ValueView::u64(d.modified_ts));
    // The one field that may be missing from the schema; the others are dereferenced unchecked and
    // must be there. A hash set in the TestDoc replaces the path's own, which lets a test make two
    // paths collide.
    if (auto hash = field(indexer::kFieldPathHash); hash.ok()) {
      doc.add_field_value(*hash, quillon::ValueView::u64(d.path_hash.value_or(indexer::path_hash(d.path))));
    }
    EXPECT_TRUE(writer->add_document(std::move(doc)).ok());
    // The last batch is left to the commit after the loop, which also runs when docs is empty;
    // without the second condition, 4 documents in 2 commits would be committed three times.
    if ((i + 1) % per_commit == 0 && i + 1 < docs.size()) {
      EXPECT_TRUE(writer->commit().ok());
    }
  }
  EXPECT_TRUE(writer->commit().ok());
  IndexInfo info;
  info.id = id;
  info.name = id;
  info.folder_path = folder.string();
  info.index_path = index_dir.string();
  return info;
}

}  // namespace nimbat::testing_util
