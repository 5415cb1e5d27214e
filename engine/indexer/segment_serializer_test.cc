/*
 * Checks how SegmentSerializer opens and closes its files and when the compressor thread runs, on
 * real files in temporary folders. One test writes the same documents with and without the
 * dedicated thread through SegmentWriter and compares the store files byte for byte. Another
 * blocks one component file at a time and looks at what was created; the last closes a serializer
 * with its field norms left in or taken out. Thread checks read names from /proc, so they need
 * Linux and see the whole process.
 */
#include "engine/indexer/segment_serializer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/index/segment_id.h"
#include "engine/indexer/segment_writer.h"

namespace quillon {
namespace {

using testing_util::read_file;
using testing_util::TempFolder;
using testing_util::write_file;

// The order is part of the check: it must match the order in which for_segment() opens files,
// since the failed-open test expects the files before the blocked one and none after it.
constexpr SegmentComponent kWrittenComponents[] = {SegmentComponent::kStore, SegmentComponent::kFastFields,
                                                   SegmentComponent::kFieldNorms, SegmentComponent::kTerms,
                                                   SegmentComponent::kPostings, SegmentComponent::kPositions};

Schema stored_text_schema() {
  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  text.stored = true;
  builder.add_field(FieldEntry("body", FieldType::new_str(text)));
  return std::move(builder).build();
}

Index create_index(const TempFolder& folder, bool dedicated_thread) {
  IndexSettings settings;
  settings.docstore_compress_dedicated_thread = dedicated_thread;
  settings.docstore_blocksize = 512;  // several blocks for a few documents
  return IndexBuilder().schema(stored_text_schema()).settings(settings).create_in_dir(folder.path()).value();
}

Segment new_segment(const Index& index) {
  return Segment(index, index.new_segment_meta(SegmentId::generate_random(), 0));
}

// OS names of this process's threads (cut to 15 bytes).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    // If a thread ends between the listing and this read, the name stays empty and matches no
    // prefix.
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

bool compressor_thread_named() {
  for (const std::string& name : thread_names()) {
    // Cut to 15 bytes, "docstore-compressor-thread" reads "docstore-compre", which this
    // 14-character prefix still matches.
    if (name.starts_with("docstore-compr")) return true;
  }
  return false;
}

// A new thread names itself once it runs, so on a busy machine its name may
// show up a little after the writer started it: wait a generous while for it.
bool compressor_thread_running() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!compressor_thread_named()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writes `num_docs` documents through a segment writer and returns the
// ".store" file, whole.
std::string write_store(bool dedicated_thread, int num_docs, bool* saw_thread) {
  TempFolder folder;
  const Index index = create_index(folder, dedicated_thread);
  const Segment segment = new_segment(index);
  SegmentWriter writer = SegmentWriter::for_segment(16'000'000, segment).value();
  // At 40 documents this makes over 2,000 bytes of text, about four times the 512-byte block size.
  for (int i = 0; i < num_docs; ++i) {
    AddOperation op;
    op.opstamp = static_cast<Opstamp>(i);
    op.document.add_field_value(Field(0), OwnedValue::str("document number " + std::to_string(i) +
                                                          " with some words to fill the block"));
    EXPECT_TRUE(writer.add_document(op).ok());
  }
  *saw_thread = dedicated_thread ? compressor_thread_running() : compressor_thread_named();
  // The thread is looked for above while the writer still exists, as finalize() consumes it.
  // Without a dedicated thread one look is enough; waiting for a name that should not appear would
  // take the full ten seconds.
  EXPECT_TRUE(std::move(writer).finalize().ok());
  return read_file(folder.path() / segment.meta().relative_path(SegmentComponent::kStore));
}

TEST(SegmentSerializerTest, StoreIsTheSameWithAndWithoutTheCompressorThread) {
  for (const int num_docs : {0, 1, 40}) {
    bool thread_with = false;
    // Both flags start at the wrong answer, so a run that never set them would fail.
    bool thread_without = true;
    const std::string with_thread = write_store(true, num_docs, &thread_with);
    // The threaded run goes first, so this one also fails if that compressor thread is still alive
    // after its write has returned.
    const std::string without_thread = write_store(false, num_docs, &thread_without);
    EXPECT_TRUE(thread_with);
    EXPECT_FALSE(thread_without);
    EXPECT_EQ(with_thread, without_thread) << num_docs;
  }
}

TEST(SegmentSerializerTest, AnExistingComponentFileFailsTheOpen) {
  for (const SegmentComponent existing : kWrittenComponents) {
    TempFolder folder;
    const Index index = create_index(folder, true);
    const Segment segment = new_segment(index);
    const std::filesystem::path existing_path = folder.path() / segment.meta().relative_path(existing);
    write_file(existing_path, "already here");
    const Result<SegmentSerializer> serializer = SegmentSerializer::for_segment(segment);
    ASSERT_FALSE(serializer.ok());
    ASSERT_EQ(serializer.error().kind(), QuillonError::Kind::kOpenWriteError);
    EXPECT_EQ(serializer.error().open_write_error()->kind(), OpenWriteError::Kind::kFileAlreadyExists);
    EXPECT_EQ(read_file(existing_path), "already here");
    // Files are opened in the order of kWrittenComponents; none after the
    // failing one is created.
    bool after = false;
    for (const SegmentComponent component : kWrittenComponents) {
      if (component == existing) {
        after = true;
        continue;
      }
      // With the term file blocked, for example, store, fast fields and field norms must exist
      // while postings and positions must not.
      EXPECT_EQ(std::filesystem::exists(folder.path() / segment.meta().relative_path(component)), !after);
    }
    // The store file is opened before the compressor starts, so this failure must leave no thread.
    // The answer false comes only after the ten-second wait.
    if (existing == SegmentComponent::kStore) {
      EXPECT_FALSE(compressor_thread_running());
    }
  }
}

TEST(SegmentSerializerTest, FieldNormSerializerIsTakenOnceAndCloseFinishesEveryFile) {
  // Left in, the field norms are finished by close(); taken out, they are closed by the test
  // itself, and close() must skip them.
  for (const bool take_fieldnorms : {false, true}) {
    TempFolder folder;
    const Index index = create_index(folder, true);
    const Segment segment = new_segment(index);
    SegmentSerializer serializer = SegmentSerializer::for_segment(segment).value();
    if (take_fieldnorms) {
      std::optional<FieldNormsSerializer> fieldnorms = serializer.extract_fieldnorms_serializer();
      ASSERT_TRUE(fieldnorms.has_value());
      EXPECT_FALSE(serializer.extract_fieldnorms_serializer().has_value());
      ASSERT_TRUE(fieldnorms->close().ok());
    }
    ASSERT_TRUE(std::move(serializer).close().ok());
    for (const SegmentComponent component : kWrittenComponents) {
      const auto body = index.directory().open_read(segment.meta().relative_path(component));
      EXPECT_TRUE(body.ok()) << segment.meta().relative_path(component);
    }
  }
}

}  // namespace
}  // namespace quillon
