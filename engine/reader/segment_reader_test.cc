/*
 * Writes small segments with the engine's own format writers and reads them back through
 * SegmentReader. Helpers build the component bodies in memory, standard_files() gathers them for a
 * segment of five documents, and a test adds, drops or replaces entries before write_files() puts
 * them into a temporary index folder. expect_standard_content() is the common check that the
 * components read back as written. The tests go from opening and its failures over deletes to the
 * per-field readers, their cache, damaged sections and concurrent use. A failure while preparing
 * files panics, whereas the behaviour under test is checked with expectations.
 */
#include "engine/reader/segment_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/columnar/columnar_writer.h"
#include "engine/common/error.h"
#include "engine/common/little_endian.h"
#include "engine/common/testing/test_util.h"
#include "engine/common/thread.h"
#include "engine/directory/composite_file.h"
#include "engine/directory/directory.h"
#include "engine/directory/mmap_directory.h"
#include "engine/directory/write_ptr.h"
#include "engine/fieldnorm/fieldnorm_writer.h"
#include "engine/index/index.h"
#include "engine/postings/postings_serializer.h"
#include "engine/postings/terminated.h"
#include "engine/store/store_reader.h"
#include "engine/store/store_writer.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_util::panic_message;
using testing_util::TempFolder;

// ---- the test schema ----

constexpr Field kBody(0);   // text, positions
constexpr Field kTitle(1);  // text, frequencies
constexpr Field kCount(2);  // u64, fast, not indexed
constexpr Field kTag(3);    // u64, indexed
constexpr Field kNotes(4);  // text, positions, never in a segment
constexpr Field kRaw(5);    // text, stored only

TextOptions indexed_text(IndexRecordOption record) {
  return TextOptions{.indexing = TextFieldIndexing{.record = record}, .stored = true};
}

// Field ids follow the order of the add_field() calls, so body is 0 and raw is 5. The constants
// above depend on it: a field inserted in the middle would make those after it name the wrong
// fields.
Schema test_schema() {
  SchemaBuilder builder;
  builder.add_field(FieldEntry("body", FieldType::new_str(indexed_text(IndexRecordOption::kWithFreqsAndPositions))));
  builder.add_field(FieldEntry("title", FieldType::new_str(indexed_text(IndexRecordOption::kWithFreqs))));
  builder.add_field(FieldEntry("count", FieldType::new_u64(NumericOptions{.fast = true})));
  builder.add_field(FieldEntry("tag", FieldType::new_u64(NumericOptions{.indexed = true})));
  builder.add_field(FieldEntry("notes", FieldType::new_str(indexed_text(IndexRecordOption::kWithFreqsAndPositions))));
  builder.add_field(FieldEntry("raw", FieldType::new_str(TextOptions{.stored = true})));
  return std::move(builder).build();
}

// ---- segment files assembled from the format writers ----

using Bytes = std::vector<uint8_t>;

// Collects what a format writer produces. The buffer is shared with the VecWriter inside the
// WritePtr, so it can still be read after a serializer has taken the WritePtr and closed it.
struct MemoryOutput {
  std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>();
  WritePtr write_ptr() const { return WritePtr(std::make_unique<VecWriter>(bytes)); }
};

// One term: its documents and, per document, its positions (the term
// frequency is their count).
struct TermDocs {
  // The raw bytes of the dictionary key: text as it is, a u64 as its 8 big-endian bytes.
  std::string key;
  std::vector<uint32_t> docs;
  // positions[i] belongs to docs[i], so both lists need the same length, and the positions of a
  // document must not decrease, since their unsigned gaps are computed from them.
  std::vector<std::vector<uint32_t>> positions;
};

struct FieldPostings {
  Field field;
  // Written as given and not counted from the terms. The standard body says 12 although its terms
  // hold only 5 positions, so a reader that returns 12 must have read the stored number.
  uint64_t total_num_tokens;
  std::vector<TermDocs> terms;
};

struct InvertedIndexFiles {
  Bytes terms, postings, positions;
};

// Runs the serializer through its nesting: open a field, open a term, write its documents, close
// the term, close the field, and close the serializer at the end. Nothing is sorted here, so
// callers list fields, terms and documents in ascending order.
InvertedIndexFiles write_inverted_index(const Schema& schema, const std::vector<FieldPostings>& fields) {
  MemoryOutput terms, postings, positions;
  InvertedIndexSerializer serializer(CompositeWrite::wrap(terms.write_ptr()),
                                     CompositeWrite::wrap(postings.write_ptr()),
                                     CompositeWrite::wrap(positions.write_ptr()), schema);
  for (const FieldPostings& field : fields) {
    const TextFieldIndexing* indexing = schema.get_field_entry(field.field).field_type().text_indexing();
    // A field without text indexing gets kBasic whether or not the schema indexes it. That lets a
    // test write a section for the unindexed count field.
    const IndexRecordOption option = indexing ? indexing->record : IndexRecordOption::kBasic;
    auto writer = serializer.new_field(field.field, field.total_num_tokens, std::nullopt);
    if (!writer.ok()) panic("new_field failed");
    for (const TermDocs& term : field.terms) {
      const std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(term.key.data()), term.key.size());
      if (!writer->new_term(key, static_cast<uint32_t>(term.docs.size()), true).ok()) panic("new_term failed");
      for (size_t i = 0; i < term.docs.size(); ++i) {
        const std::vector<uint32_t>& doc_positions = term.positions[i];
        std::vector<uint32_t> deltas;
        uint32_t previous = 0;
        for (uint32_t p : doc_positions) {
          // Positions are passed as gaps, the first one counted from 0: {1, 5} becomes {1, 4}.
          deltas.push_back(p - previous);
          previous = p;
        }
        const auto tf = static_cast<uint32_t>(doc_positions.size());
        // What the option does not record is passed as 0 or as an empty list: title gives
        // frequencies without positions, tag gives neither.
        writer->write_doc(term.docs[i], has_freq(option) ? tf : 0,
                          has_positions(option) ? std::span<const uint32_t>(deltas) : std::span<const uint32_t>());
      }
      if (!writer->close_term().ok()) panic("close_term failed");
    }
    if (!writer->close().ok()) panic("field close failed");
  }
  if (!serializer.close().ok()) panic("serializer close failed");
  // Copied after the last close, when nothing more is written to the buffers.
  return {*terms.bytes, *postings.bytes, *positions.bytes};
}

// A composite file of hand-made sections (field, 0).
Bytes composite(const std::vector<std::pair<Field, Bytes>>& sections) {
  // The section bytes are not checked, so tests can store sections that no field writer would
  // produce. An empty list still gives a readable composite file, one in which every lookup finds
  // nothing.
  MemoryOutput out;
  CompositeWrite write = CompositeWrite::wrap(out.write_ptr());
  for (const auto& [field, bytes] : sections) {
    if (!write.write_field_section(field.field_id(), bytes).ok()) panic("section write failed");
  }
  if (!write.close().ok()) panic("composite close failed");
  return *out.bytes;
}

// Document d stores the bytes "doc d".
Bytes store_file(uint32_t num_docs) {
  MemoryOutput out;
  auto writer = StoreWriter::create(out.write_ptr(), Compressor::kLz4, 16384, false);
  if (!writer.ok()) panic("store writer failed");
  for (uint32_t d = 0; d < num_docs; ++d) {
    // Plain bytes and not an encoded document, which is enough because the tests read them back
    // with get_document_bytes().
    const std::string doc = "doc " + std::to_string(d);
    if (!writer->append_doc_bytes(testing_util::as_bytes(doc)).ok()) panic("append failed");
  }
  if (!std::move(*writer).close().ok()) panic("store close failed");
  return *out.bytes;
}

// "count" of document d is 10 d.
Bytes fast_file(uint32_t num_docs) {
  ColumnarWriter writer;
  // Fixes the column as u64, the type under which expect_standard_content() asks for it.
  writer.force_column_type("count", ColumnType::kU64, false);
  for (uint32_t d = 0; d < num_docs; ++d) {
    if (!writer.record_numerical(d, "count", NumericalValue::u64(10 * d)).ok()) panic("record failed");
  }
  MemoryOutput out;
  WritePtr write_ptr = out.write_ptr();
  if (!std::move(writer).serialize(num_docs, write_ptr).ok()) panic("columnar serialize failed");
  // serialize() borrows the output and leaves it open, so it has to be terminated here.
  if (!write_ptr.terminate().ok()) panic("columnar terminate failed");
  return *out.bytes;
}

// The body of document d has length d + 1.
Bytes fieldnorm_file(const Schema& schema, uint32_t num_docs) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  // Only the body field is given lengths. Document 2 gets 3, the value that
  // expect_standard_content() reads back.
  for (uint32_t d = 0; d < num_docs; ++d) writer.record(d, kBody, d + 1);
  writer.fill_up_to_max_doc(num_docs);
  MemoryOutput out;
  FieldNormsSerializer serializer = CompositeWrite::wrap(out.write_ptr());
  if (!writer.serialize(serializer).ok()) panic("fieldnorm serialize failed");
  return *out.bytes;
}

// Builds the body in the form AliveBitSet::open() reads, the count and then the words. A set bit
// means alive, so deleting {1, 3} of 5 documents leaves bits 0, 2 and 4, the word 0x15.
Bytes delete_body(uint32_t max_doc, const std::vector<uint32_t>& deleted) {
  BitSet alive = BitSet::with_max_value_and_full(max_doc);
  for (uint32_t doc : deleted) alive.remove(doc);
  Bytes out;
  put_u32_le(out, max_doc);
  alive.serialize_words(out);
  return out;
}

// The same selection as delete_body(), but kept in memory, for the second argument of
// SegmentReader::open().
AliveBitSet custom_alive(uint32_t max_doc, const std::vector<uint32_t>& deleted) {
  BitSet alive = BitSet::with_max_value_and_full(max_doc);
  for (uint32_t doc : deleted) alive.remove(doc);
  return AliveBitSet::from_bitset(alive);
}

// The standard postings use the ids 0 to 4, so a smaller count would leave some of them outside
// the segment. The error texts expected below also contain this 5.
constexpr uint32_t kMaxDoc = 5;

// body, title, count and tag get sections; notes and raw get none, which the tests of empty
// readers rely on.
std::vector<FieldPostings> standard_postings() {
  std::string tag_key(8, '\0');
  tag_key[7] = 7;  // the u64 7, big-endian
  return {
      {kBody, 12, {{"apple", {0, 2, 4}, {{0}, {1, 5}, {2}}}, {"banana", {1}, {{3}}}}},
      {kTitle, 2, {{"hello", {0, 1}, {{0}, {0}}}}},
      // A section for a field the schema does not index: never read.
      {kCount, 99, {{"ignored", {0}, {{0}}}}},
      {kTag, 1, {{tag_key, {3}, {{0}}}}},
  };
}

// The component bodies of a segment; a missing entry is not written.
using Files = std::map<SegmentComponent, Bytes>;

// Writes each body through the managed directory, footer included.
void write_files(Segment& segment, const Files& files) {
  for (const auto& [component, bytes] : files) {
    auto write = segment.open_write(component);
    if (!write.ok()) panic("cannot create " + write.error().to_string());
    if (!write->write_all(bytes).ok() || !write->terminate().ok()) panic("cannot write a segment file");
  }
}

// ---- the fixture: an index folder to put segments into ----

class SegmentReaderTest : public ::testing::Test {
 protected:
  // folder_ must be declared before index_: members are initialized in that order and the index is
  // created inside the folder. They are destroyed in reverse, so the index goes before its folder.
  SegmentReaderTest() : index_(Index::create_in_dir(folder_.path(), test_schema()).value()) {}

  // Bodies without footers, and without a delete file; tests that need one add kDelete themselves.
  // The map is built anew on each call, so a caller may change it freely.
  Files standard_files() const {
    InvertedIndexFiles inverted = write_inverted_index(index_.schema(), standard_postings());
    return {
        {SegmentComponent::kTerms, inverted.terms},
        {SegmentComponent::kPostings, inverted.postings},
        {SegmentComponent::kPositions, inverted.positions},
        {SegmentComponent::kStore, store_file(kMaxDoc)},
        {SegmentComponent::kFastFields, fast_file(kMaxDoc)},
        {SegmentComponent::kFieldNorms, fieldnorm_file(index_.schema(), kMaxDoc)},
    };
  }

  // A new segment of kMaxDoc documents, with a DeleteMeta when `deletes`.
  Segment new_segment(std::optional<DeleteMeta> deletes = std::nullopt) const {
    // The random id keeps the files of several segments in the same folder apart. Only the meta is
    // made here; no file is written.
    SegmentMeta meta = index_.new_segment_meta(SegmentId::generate_random(), kMaxDoc);
    // The count of deleted documents is taken as given and compared with nothing, so a test can
    // record deletes for which no delete file exists.
    if (deletes) meta = meta.with_delete_meta(deletes->num_deleted_docs, deletes->opstamp);
    return Segment(index_, meta);
  }

  Segment segment_with(const Files& files, std::optional<DeleteMeta> deletes = std::nullopt) const {
    Segment segment = new_segment(deletes);
    write_files(segment, files);
    return segment;
  }

  fs::path file_of(const Segment& segment, SegmentComponent component) const {
    // Paths in the meta are relative to the index folder.
    return folder_.path() / segment.meta().relative_path(component);
  }

  TempFolder folder_;
  Index index_;
};

std::vector<uint32_t> alive_ids(const SegmentReader& reader) {
  std::vector<uint32_t> out;
  DocIdIter it = reader.alive_doc_ids();
  while (auto doc = it.next()) out.push_back(*doc);
  return out;
}

// The documents of `key` with their positions, read through the reader.
std::vector<std::pair<uint32_t, std::vector<uint32_t>>> postings_of(const InvertedIndexReader& reader,
                                                                    std::string_view key) {
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
  auto info = reader.term_dictionary().get(key);
  // A failed lookup and an unknown term both give an empty list, which the caller's comparison
  // then shows as a difference.
  if (!info.ok() || !info.value()) return out;
  // Positions are requested whatever the field records. A field without them, such as title, still
  // yields its documents, each with an empty list.
  auto postings = reader.read_postings(**info, IndexRecordOption::kWithFreqsAndPositions);
  if (!postings.ok()) panic("read_postings failed: " + postings.error().to_string());
  // The cursor already stands on the first document after opening, so doc() is read before the
  // first advance(). TERMINATED marks the end.
  for (uint32_t doc = postings->doc(); doc != TERMINATED; doc = postings->advance()) {
    std::vector<uint32_t> positions;
    postings->positions(positions);
    out.emplace_back(doc, std::move(positions));
  }
  return out;
}

using Postings = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

// Everything a reader hands out, read back from an opened reader.
void expect_standard_content(const SegmentReader& reader) {
  // A failing ASSERT leaves only this function, so the calling test carries on after it.
  auto body = reader.inverted_index(kBody);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ((*body)->record_option(), IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_EQ((*body)->total_num_tokens(), 12u);
  EXPECT_EQ((*body)->term_dictionary().num_terms(), 2u);
  // The gaps are turned back into positions: document 2 was written as {1, 4} and reads as {1, 5}.
  EXPECT_EQ(postings_of(**body, "apple"), (Postings{{0, {0}}, {2, {1, 5}}, {4, {2}}}));
  EXPECT_EQ(postings_of(**body, "banana"), (Postings{{1, {3}}}));

  auto title = reader.inverted_index(kTitle);
  ASSERT_TRUE(title.ok()) << title.error();
  EXPECT_EQ((*title)->record_option(), IndexRecordOption::kWithFreqs);
  EXPECT_EQ((*title)->total_num_tokens(), 2u);
  EXPECT_EQ(postings_of(**title, "hello"), (Postings{{0, {}}, {1, {}}}));

  auto tag = reader.inverted_index(kTag);
  ASSERT_TRUE(tag.ok()) << tag.error();
  EXPECT_EQ((*tag)->record_option(), IndexRecordOption::kBasic);
  EXPECT_EQ((*tag)->total_num_tokens(), 1u);
  EXPECT_EQ((*tag)->term_dictionary().num_terms(), 1u);

  auto store = StoreReader::open(reader.store_file(), 0);
  ASSERT_TRUE(store.ok()) << store.error();
  auto doc3 = store->get_document_bytes(3);
  ASSERT_TRUE(doc3.ok());
  EXPECT_EQ(doc3->as_string_view(), "doc 3");

  // Document 4 holds 10 * 4 = 40. The columnar reader further down is the one behind these fast
  // fields, so it finds the same single column.
  auto count = reader.fast_fields().u64_column("count");
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(count->first(4), std::optional<uint64_t>(40));
  auto columns = reader.columnar_reader().read_columns("count");
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(columns->size(), 1u);

  auto norms = reader.fieldnorms_readers().section(kBody);
  ASSERT_TRUE(norms.ok());
  // Two layers are checked before use: the result reports a failure, the optional inside it a
  // field without norms.
  ASSERT_TRUE(norms->has_value());
  EXPECT_EQ((*norms)->num_docs(), kMaxDoc);
  EXPECT_EQ((*norms)->fieldnorm(2), 3u);
}

// ---- opening ----

TEST_F(SegmentReaderTest, OpensEveryComponentOfASegment) {
  const Segment segment = segment_with(standard_files());
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ(reader->segment_id(), segment.id());
  EXPECT_EQ(reader->max_doc(), kMaxDoc);
  EXPECT_EQ(reader->num_docs(), kMaxDoc);
  EXPECT_EQ(reader->delete_opstamp(), std::nullopt);
  // Without deletes no set is built at all. is_deleted() is then false for any id, and the
  // iteration falls back to the plain range 0 to 4.
  EXPECT_FALSE(reader->alive_bitset().has_value());
  EXPECT_FALSE(reader->is_deleted(0));
  EXPECT_EQ(alive_ids(*reader), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(reader->schema(), index_.schema());
  expect_standard_content(*reader);
}

// The files opened for reading through a directory and its clones.
struct OpenLog {
  // Guards paths, because a directory and its clones share one log and may be used from different
  // threads.
  std::mutex mutex;
  std::vector<fs::path> paths;

  void add(const fs::path& path) {
    std::lock_guard lock(mutex);
    paths.push_back(path);
  }
  std::vector<fs::path> take() {
    std::lock_guard lock(mutex);
    // Hands over the entries and leaves the log empty, so the next take() reports only later
    // opens.
    return std::exchange(paths, {});
  }
};

// Logs both ways of opening a file and forwards them to the wrapped directory. Clones must share
// the log, or what is opened through them would go unrecorded.
class RecordingDirectory final : public ForwardingDirectory {
 public:
  RecordingDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<OpenLog> log)
      : ForwardingDirectory(std::move(inner)), log_(std::move(log)) {}

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<RecordingDirectory>(inner().box_clone(), log_);
  }
  Result<SharedFileHandle, OpenReadError> get_file_handle(const fs::path& path) const override {
    log_->add(path);
    return inner().get_file_handle(path);
  }
  Result<FileSlice, OpenReadError> open_read(const fs::path& path) const override {
    // Logged before the open is tried, so failed attempts appear as well.
    log_->add(path);
    return inner().open_read(path);
  }

 private:
  std::shared_ptr<OpenLog> log_;
};

TEST_F(SegmentReaderTest, OpensEachFileOnceAndKeepsWorkingAfterItsFilesAreDeleted) {
  // A merge may have the files of a segment deleted while a searcher still
  // reads it: everything must come from what open() mapped.
  auto log = std::make_shared<OpenLog>();
  auto mmap = MmapDirectory::open(folder_.path());
  ASSERT_TRUE(mmap.ok());
  const Index index =
      Index::open(std::make_unique<RecordingDirectory>(std::make_unique<MmapDirectory>(*mmap), log)).value();
  // The meta has to record at least one delete, or open() would skip the delete file and only six
  // of the seven components would be covered.
  Segment segment(index, index.new_segment_meta(SegmentId::generate_random(), kMaxDoc).with_delete_meta(1, 3));
  Files files = standard_files();
  files[SegmentComponent::kDelete] = delete_body(kMaxDoc, {2});
  write_files(segment, files);
  (void)log->take();

  // The log was emptied after the files were written, so from here it holds only what the reader
  // asks for.
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok()) << reader.error();
  std::vector<fs::path> opened = log->take();
  std::vector<fs::path> expected;
  for (SegmentComponent component : {SegmentComponent::kTerms, SegmentComponent::kStore, SegmentComponent::kPostings,
                                     SegmentComponent::kPositions, SegmentComponent::kFastFields,
                                     SegmentComponent::kFieldNorms, SegmentComponent::kDelete}) {
    expected.push_back(segment.meta().relative_path(component));
  }
  // Compares the order as well as the number of opens: a file opened twice, or earlier than
  // listed, fails here.
  EXPECT_EQ(opened, expected);

  // From here on, opening any of these files by name would fail.
  for (const auto& [component, bytes] : files) ASSERT_TRUE(fs::remove(file_of(segment, component)));
  // No field reader was opened before the files went.
  expect_standard_content(*reader);
  EXPECT_TRUE(reader->is_deleted(2));
  EXPECT_EQ(alive_ids(*reader), (std::vector<uint32_t>{0, 1, 3, 4}));
  // The earlier take() emptied the log, so an empty list now shows that reading fields, store,
  // columns and deletes opened nothing further.
  EXPECT_EQ(log->take(), std::vector<fs::path>());
}

TEST_F(SegmentReaderTest, AMissingOrDamagedComponentFailsTheOpen) {
  // Positions are not in this list because their absence does not fail the open, and the delete
  // file is not because these segments record no deletes.
  for (SegmentComponent component : {SegmentComponent::kTerms, SegmentComponent::kStore, SegmentComponent::kPostings,
                                     SegmentComponent::kFastFields, SegmentComponent::kFieldNorms}) {
    SCOPED_TRACE(static_cast<int>(component));
    Files files = standard_files();
    files.erase(component);
    const Segment segment = segment_with(files);
    Result<SegmentReader> reader = SegmentReader::open(segment);
    ASSERT_FALSE(reader.ok());
    const OpenReadError* error = reader.error().open_read_error();
    ASSERT_NE(error, nullptr) << reader.error();
    EXPECT_EQ(error->kind(), OpenReadError::Kind::kFileDoesNotExist);
    // Only the file name is compared, so it does not matter whether the error's path includes the
    // folder.
    EXPECT_EQ(error->path().filename(), segment.meta().relative_path(component));
  }

  // A file without its footer is the directory's error.
  {
    const Segment segment = segment_with(standard_files());
    // Overwrites the finished file directly, bypassing the managed directory, so that no footer is
    // written.
    testing_util::write_file(file_of(segment, SegmentComponent::kStore), "no footer here");
    Result<SegmentReader> reader = SegmentReader::open(segment);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().kind(), QuillonError::Kind::kOpenReadError) << reader.error();
  }
  // A composite table that cannot be read is its decoder's error.
  {
    Files files = standard_files();
    // These two bytes get a valid footer from write_files(), so the file itself opens and the
    // failure comes from decoding the composite table.
    files[SegmentComponent::kPostings] = {1, 2};
    Result<SegmentReader> reader = SegmentReader::open(segment_with(files));
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().kind(), QuillonError::Kind::kIoError) << reader.error();
  }
}

TEST_F(SegmentReaderTest, ASegmentWithoutPositionsFileOpens) {
  Files files = standard_files();
  files.erase(SegmentComponent::kPositions);
  Result<SegmentReader> reader = SegmentReader::open(segment_with(files));
  ASSERT_TRUE(reader.ok()) << reader.error();

  // Every indexed field with postings now misses its positions section,
  // whatever it records.
  for (const auto& [field, name] : {std::pair(kBody, "body"), std::pair(kTitle, "title"), std::pair(kTag, "tag")}) {
    auto field_reader = reader->inverted_index(field);
    ASSERT_FALSE(field_reader.ok()) << name;
    const DataCorruption* corruption = field_reader.error().data_corruption();
    ASSERT_NE(corruption, nullptr) << field_reader.error();
    EXPECT_EQ(corruption->filepath(), std::nullopt);
    EXPECT_EQ(corruption->comment(), "Failed to open field \"" + std::string(name) +
                                         "\"'s positions in the composite file. Has the schema been modified?");
  }
  // Fields without postings are not concerned.
  EXPECT_TRUE(reader->inverted_index(kNotes).ok());
}

// ---- deletes ----

TEST_F(SegmentReaderTest, ADeleteMetaWithoutDeletesReadsNoFile) {
  // No delete file exists: reading one would fail.
  const Segment segment = segment_with(standard_files(), DeleteMeta{0, 9});
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ(reader->num_docs(), kMaxDoc);
  EXPECT_FALSE(reader->alive_bitset().has_value());
  // The stamp comes from the meta and not from a delete file, so it is known even with zero
  // deletes.
  EXPECT_EQ(reader->delete_opstamp(), std::optional<Opstamp>(9));
}

TEST_F(SegmentReaderTest, ReadsTheDeleteFileOfItsOpstamp) {
  Files files = standard_files();
  files[SegmentComponent::kDelete] = delete_body(kMaxDoc, {1, 3});
  const Segment segment = segment_with(files, DeleteMeta{2, 4});
  // The opstamp 4 is part of the file name, so deletes recorded under another stamp belong to
  // another file.
  ASSERT_TRUE(fs::exists(folder_.path() / (segment.id().uuid_string() + ".4.del")));
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ(reader->max_doc(), kMaxDoc);
  // Counted from the bits of the file, 5 less the 2 cleared ones, and not computed from the number
  // of deletes in the meta.
  EXPECT_EQ(reader->num_docs(), 3u);
  EXPECT_EQ(reader->delete_opstamp(), std::optional<Opstamp>(4));
  ASSERT_TRUE(reader->alive_bitset().has_value());
  EXPECT_EQ(reader->alive_bitset()->num_alive(), 3u);
  EXPECT_TRUE(reader->is_deleted(1));
  EXPECT_FALSE(reader->is_deleted(2));
  EXPECT_EQ(alive_ids(*reader), (std::vector<uint32_t>{0, 2, 4}));
}

TEST_F(SegmentReaderTest, AliveOnlyWhenAliveInTheFileAndInTheCustomSet) {
  Files files = standard_files();
  files[SegmentComponent::kDelete] = delete_body(kMaxDoc, {1, 3});
  const Segment segment = segment_with(files, DeleteMeta{2, 4});
  Result<SegmentReader> reader = SegmentReader::open(segment, custom_alive(kMaxDoc, {3, 4}));
  ASSERT_TRUE(reader.ok()) << reader.error();
  // The file deletes {1, 3} and the custom set {3, 4}. Document 3 is in both and counts once, so 5
  // - 3 = 2 remain.
  EXPECT_EQ(reader->num_docs(), 2u);
  EXPECT_EQ(alive_ids(*reader), (std::vector<uint32_t>{0, 2}));
  for (uint32_t doc : {1u, 3u, 4u}) EXPECT_TRUE(reader->is_deleted(doc)) << doc;

  // Without committed deletes the custom set alone decides.
  Result<SegmentReader> custom_only = SegmentReader::open(segment_with(standard_files()), custom_alive(kMaxDoc, {0}));
  ASSERT_TRUE(custom_only.ok());
  EXPECT_EQ(custom_only->num_docs(), 4u);
  // A custom set changes which documents are alive but not the stamp, which stays the one of the
  // meta.
  EXPECT_EQ(custom_only->delete_opstamp(), std::nullopt);
  EXPECT_TRUE(custom_only->is_deleted(0));

  // A set for 6 documents is a mistake of the caller rather than bad data, so it panics instead of
  // returning an error.
  EXPECT_EQ(panic_message([&] { (void)SegmentReader::open(segment, custom_alive(kMaxDoc + 1, {})); }),
            "the custom alive set covers 6 documents, but the segment holds 5");
}

TEST_F(SegmentReaderTest, BadDeleteFilesFailTheOpen) {
  // Deletes recorded, but no file.
  {
    Result<SegmentReader> reader = SegmentReader::open(segment_with(standard_files(), DeleteMeta{1, 2}));
    ASSERT_FALSE(reader.ok());
    ASSERT_NE(reader.error().open_read_error(), nullptr) << reader.error();
    EXPECT_EQ(reader.error().open_read_error()->kind(), OpenReadError::Kind::kFileDoesNotExist);
  }
  struct Case {
    const char* what;
    Bytes body;
    std::string comment;
  };
  // The last body is well formed: 5 + 64 = 69 documents in 2 words. AliveBitSet::open() accepts
  // it, and only the comparison with the segment's max_doc turns it down.
  const Case cases[] = {
      {"short body", {5, 0}, "Delete file body of 2 bytes is shorter than its 4-byte document count"},
      {"partial word", {5, 0, 0, 0, 0xFF}, "Delete file word area of 1 bytes is not a whole number of 8-byte words"},
      {"another segment's", delete_body(kMaxDoc + 64, {}),
       "Delete file covers 69 documents, but the segment holds 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files files = standard_files();
    files[SegmentComponent::kDelete] = c.body;
    const Segment segment = segment_with(files, DeleteMeta{1, 2});
    Result<SegmentReader> reader = SegmentReader::open(segment);
    ASSERT_FALSE(reader.ok());
    const DataCorruption* corruption = reader.error().data_corruption();
    ASSERT_NE(corruption, nullptr) << reader.error();
    // The decoder's own errors carry no path, so this shows that the segment reader added the
    // delete file's relative path.
    EXPECT_EQ(corruption->filepath(), std::optional<fs::path>(segment.meta().relative_path(SegmentComponent::kDelete)));
    EXPECT_EQ(corruption->comment(), c.comment);
  }
}

// ---- per-field readers ----

TEST_F(SegmentReaderTest, FieldReadersAreCachedAndSharedByCopies) {
  Result<SegmentReader> reader = SegmentReader::open(segment_with(standard_files()));
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto first = reader->inverted_index(kBody);
  ASSERT_TRUE(first.ok());
  const SegmentReader copy = *reader;
  // Comparing shared pointers compares addresses, so equality means the very same reader and not
  // just one with equal content. The copy finds it too, because it holds the same cache object.
  EXPECT_EQ(reader->inverted_index(kBody).value(), first.value());
  EXPECT_EQ(copy.inverted_index(kBody).value(), first.value());
}

TEST_F(SegmentReaderTest, FieldsWithoutPostingsGetFreshEmptyReaders) {
  Result<SegmentReader> reader = SegmentReader::open(segment_with(standard_files()));
  ASSERT_TRUE(reader.ok()) << reader.error();
  struct Case {
    Field field;
    IndexRecordOption record_option;
  };
  // notes: indexed, absent from the segment; count: not indexed although
  // the segment has a section for it; raw: text without indexing.
  for (const Case& c : {Case{kNotes, IndexRecordOption::kWithFreqsAndPositions},
                        Case{kCount, IndexRecordOption::kBasic}, Case{kRaw, IndexRecordOption::kBasic}}) {
    SCOPED_TRACE(c.field.field_id());
    // Held until the last check of the loop, so that the second reader cannot pass for this one by
    // reusing its address.
    auto empty = reader->inverted_index(c.field);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ((*empty)->record_option(), c.record_option);
    EXPECT_EQ((*empty)->total_num_tokens(), 0u);
    EXPECT_EQ((*empty)->term_dictionary().num_terms(), 0u);
    EXPECT_TRUE((*empty)->postings_file_slice().is_empty_slice());
    EXPECT_TRUE((*empty)->positions_file_slice().is_empty_slice());
    // Not cached: every call builds another.
    EXPECT_NE(reader->inverted_index(c.field).value(), empty.value());
  }
}

TEST_F(SegmentReaderTest, RecordOptionsOfEmptyReadersFollowTheFieldType) {
  TextFieldIndexing freqs{.record = IndexRecordOption::kWithFreqs};
  SchemaBuilder builder;
  builder.add_field(FieldEntry("text", FieldType::new_str(TextOptions{.indexing = freqs})));
  builder.add_field(FieldEntry("json", FieldType::new_json_object(JsonObjectOptions{
                                           .indexing = TextFieldIndexing{
                                               .record = IndexRecordOption::kWithFreqsAndPositions}})));
  builder.add_field(FieldEntry("json_unindexed", FieldType::new_json_object(JsonObjectOptions{})));
  builder.add_field(FieldEntry("u64", FieldType::new_u64(NumericOptions{.indexed = true})));
  builder.add_field(FieldEntry("i64", FieldType::new_i64(NumericOptions{.indexed = true})));
  builder.add_field(FieldEntry("f64", FieldType::new_f64(NumericOptions{.indexed = false})));
  builder.add_field(FieldEntry("bool", FieldType::new_bool(NumericOptions{.indexed = true})));
  builder.add_field(FieldEntry("date", FieldType::new_date(DateOptions{.indexed = true})));
  builder.add_field(FieldEntry("bytes", FieldType::new_bytes(BytesOptions{.indexed = true})));
  builder.add_field(FieldEntry("ip", FieldType::new_ip_addr(IpAddrOptions{.indexed = true})));
  builder.add_field(FieldEntry("facet", FieldType::new_facet(FacetOptions{})));
  const Schema schema = std::move(builder).build();
  // One entry per field in the order added above, since the loop below uses the field id as the
  // index. The indexed text and JSON fields keep their own option; the other nine get kBasic,
  // indexed or not.
  const std::vector<IndexRecordOption> expected = {
      IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kBasic,
      IndexRecordOption::kBasic,     IndexRecordOption::kBasic,                 IndexRecordOption::kBasic,
      IndexRecordOption::kBasic,     IndexRecordOption::kBasic,                 IndexRecordOption::kBasic,
      IndexRecordOption::kBasic,     IndexRecordOption::kBasic};

  TempFolder folder;
  const Index index = Index::create_in_dir(folder.path(), schema).value();
  Segment segment(index, index.new_segment_meta(SegmentId::generate_random(), 2));
  // Empty composites leave every field without a postings section, so inverted_index() returns an
  // empty reader before it looks for terms or positions.
  write_files(segment, {{SegmentComponent::kTerms, composite({})},
                        {SegmentComponent::kPostings, composite({})},
                        {SegmentComponent::kPositions, composite({})},
                        {SegmentComponent::kStore, store_file(2)},
                        {SegmentComponent::kFastFields, fast_file(2)},
                        {SegmentComponent::kFieldNorms, composite({})}});
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok()) << reader.error();
  for (uint32_t id = 0; id < schema.num_fields(); ++id) {
    SCOPED_TRACE(schema.get_field_name(Field(id)));
    auto empty = reader->inverted_index(Field(id));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ((*empty)->record_option(), expected[id]);
  }
  // A field id beyond the schema is a caller's broken invariant.
  EXPECT_EQ(panic_message([&] { (void)reader->inverted_index(Field(11)); }),
            "index out of bounds: the len is 11 but the index is 11");
}

// Sections written by hand around the standard postings: the terms and
// positions files of each case replace the standard ones.
class DamagedSectionsTest : public SegmentReaderTest {
 protected:
  // Opening the segment has to succeed here, because damage inside a section shows only when the
  // field is first used. A failed open therefore panics, and the result returned is that of the
  // field lookup alone.
  Result<std::shared_ptr<const InvertedIndexReader>> open_body(const Files& replaced) {
    Files files = standard_files();
    // Replaces whole component files; components not named keep their standard bodies.
    for (const auto& [component, bytes] : replaced) files[component] = bytes;
    Result<SegmentReader> reader = SegmentReader::open(segment_with(files));
    if (!reader.ok()) panic("open failed: " + reader.error().to_string());
    return reader->inverted_index(kBody);
  }
};

// A section of 12 bytes: 8 bytes of filler, then the type in the last 4, where the dictionary
// looks for it. The filler need not be a dictionary, since an unsupported type is refused before
// anything else is decoded.
Bytes section_with_type(uint32_t type) {
  Bytes bytes = {'a', 'n', 'y', 't', 'h', 'i', 'n', 'g'};
  put_u32_le(bytes, type);
  return bytes;
}

TEST_F(DamagedSectionsTest, UnsupportedDictionaryTypesAreIoErrors) {
  struct Case {
    uint32_t type;
    std::string message;
  };
  // Type 2 is recognised and named in its message, while 7 and 0 are reported by number.
  for (const Case& c : {Case{2, "Unsupported dictionary type, compiled quillon with Fst, but got SSTable"},
                        Case{7, "Unsupported dictionary type, found 7"},
                        Case{0, "Unsupported dictionary type, found 0"}}) {
    SCOPED_TRACE(c.type);
    // Postings and positions stay standard, so the lookup gets as far as the dictionary type.
    auto body = open_body({{SegmentComponent::kTerms, composite({{kBody, section_with_type(c.type)}})}});
    ASSERT_FALSE(body.ok());
    const SharedIoError* io = body.error().io_error();
    ASSERT_NE(io, nullptr) << body.error();
    EXPECT_EQ((*io)->kind(), IoErrorKind::kOther);
    EXPECT_EQ((*io)->message(), c.message);
  }
}

TEST_F(DamagedSectionsTest, MissingOrShortSectionsAreDataCorruption) {
  struct Case {
    const char* what;
    Files replaced;
    std::string comment;
  };
  InvertedIndexFiles standard = write_inverted_index(index_.schema(), standard_postings());
  // The standard body's terms, cut out of its file.
  auto terms_file = CompositeFile::open(FileSlice::from_bytes(OwnedBytes::from_vec(standard.terms)));
  // The last case needs a valid dictionary, because it is opened before the length of the postings
  // section is checked. With a damaged one the dictionary's error would come first.
  const OwnedBytes body_terms = terms_file->open_read(kBody.field_id())->read_bytes().value();
  // The first two cases give title a section but body none, so the composite files open and only
  // the lookup of body fails. The other two are one byte short: 3 bytes for a 4-byte type and 7
  // for an 8-byte token count.
  const Case cases[] = {
      {"no term dictionary",
       {{SegmentComponent::kTerms, composite({{kTitle, {}}})}},
       "Failed to open field \"body\"'s term dictionary in the composite file. Has the schema been modified?"},
      {"no positions",
       {{SegmentComponent::kPositions, composite({{kTitle, {}}})}},
       "Failed to open field \"body\"'s positions in the composite file. Has the schema been modified?"},
      {"terms section without its type",
       {{SegmentComponent::kTerms, composite({{kBody, {1, 0, 0}}})}},
       "Term dictionary section of 3 bytes has no dictionary type"},
      {"postings section without its token count",
       {{SegmentComponent::kTerms, composite({{kBody, Bytes(body_terms.begin(), body_terms.end())}})},
        {SegmentComponent::kPostings, composite({{kBody, {1, 2, 3, 4, 5, 6, 7}}})}},
       "Postings section of field \"body\" has 7 bytes, too few for its 8-byte token count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = open_body(c.replaced);
    ASSERT_FALSE(body.ok());
    const DataCorruption* corruption = body.error().data_corruption();
    ASSERT_NE(corruption, nullptr) << body.error();
    EXPECT_EQ(corruption->filepath(), std::nullopt);
    EXPECT_EQ(corruption->comment(), c.comment);
  }
}

TEST(SegmentReaderFieldNameTest, NamesInCommentsAreQuoted) {
  SchemaBuilder builder;
  // The name contains quotes and ends in a backslash, and both kinds of character must come out
  // escaped in the error text.
  builder.add_field(FieldEntry(R"(say "hi"\)", FieldType::new_str(indexed_text(IndexRecordOption::kBasic))));
  const Schema schema = std::move(builder).build();
  InvertedIndexFiles inverted = write_inverted_index(schema, {{Field(0), 1, {{"x", {0}, {{0}}}}}});

  TempFolder folder;
  const Index index = Index::create_in_dir(folder.path(), schema).value();
  Segment segment(index, index.new_segment_meta(SegmentId::generate_random(), 1));
  // The terms file is left without sections while the postings have one for the field, which leads
  // to the error that quotes the name.
  write_files(segment, {{SegmentComponent::kTerms, composite({})},
                        {SegmentComponent::kPostings, inverted.postings},
                        {SegmentComponent::kPositions, inverted.positions},
                        {SegmentComponent::kStore, store_file(1)},
                        {SegmentComponent::kFastFields, fast_file(1)},
                        {SegmentComponent::kFieldNorms, composite({})}});
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto field = reader->inverted_index(Field(0));
  ASSERT_FALSE(field.ok());
  ASSERT_NE(field.error().data_corruption(), nullptr);
  EXPECT_EQ(field.error().data_corruption()->comment(),
            R"(Failed to open field "say \"hi\"\\"'s term dictionary in the composite file. )"
            "Has the schema been modified?");
}

// ---- threads ----

TEST_F(SegmentReaderTest, ThreadsOpeningTheSameFieldsAllGetWorkingReaders) {
  Result<SegmentReader> opened = SegmentReader::open(segment_with(standard_files()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  const SegmentReader reader = std::move(opened).value();
  std::atomic<int> failures{0};
  std::vector<JoinHandle> threads;
  for (int t = 0; t < 8; ++t) {
    auto handle = spawn_thread("reader-test-" + std::to_string(t), [&reader, &failures] {
      // The first rounds race to fill an empty cache and later ones mostly find their reader
      // there. notes has no postings and is never cached, so its empty reader is built again in
      // each round.
      for (int round = 0; round < 50; ++round) {
        for (Field field : {kBody, kTitle, kTag, kNotes}) {
          auto field_reader = reader.inverted_index(field);
          // Failures are counted in the atomic and checked once after the joins, so the threads
          // themselves make no test assertions.
          if (!field_reader.ok()) {
            ++failures;
            continue;
          }
          // apple occurs in the documents 0, 2 and 4, so a working reader gives 3 entries.
          if (field == kBody && postings_of(**field_reader, "apple").size() != 3) ++failures;
        }
      }
    });
    ASSERT_TRUE(handle.ok());
    threads.push_back(std::move(handle).value());
  }
  // The threads use reader and failures by reference, so they must have ended before the counter
  // is read and before either object is destroyed.
  for (JoinHandle& thread : threads) EXPECT_TRUE(thread.join());
  EXPECT_EQ(failures.load(), 0);
  // Once the races are over, the cached reader stays.
  EXPECT_EQ(reader.inverted_index(kBody).value(), reader.inverted_index(kBody).value());
}

}  // namespace
}  // namespace quillon
