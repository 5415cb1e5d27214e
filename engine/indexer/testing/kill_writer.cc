// A writer to be killed: indexes numbered documents into INDEX_DIR and
// commits every BATCH documents, forever, printing "ready" once the index
// exists and then "committed N" (the number of documents committed so far)
// after each commit returns.
//
//   quillon_kill_writer INDEX_DIR BATCH
//
// It starts from what the index holds (N documents numbered 0..N-1) and
// creates the index when there is none. Used by the kill test, which stops
// it with SIGKILL at random moments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/directory/mmap_directory.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"

using namespace quillon;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillon_kill_writer INDEX_DIR BATCH\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const uint64_t batch = std::strtoull(argv[2], nullptr, 10);
  SchemaBuilder builder;
  builder.add_field(FieldEntry("serial", FieldType::new_u64({.indexed = true, .fast = true, .stored = true})));
  TextOptions body;
  body.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  builder.add_field(FieldEntry("body", FieldType::new_str(body)));
  Result<Index> index = Index::open(MmapDirectory::open(path).value());
  if (!index.ok()) index = Index::create_in_dir(path, std::move(builder).build());
  if (!index.ok()) {
    std::fprintf(stderr, "%s\n", index.error().to_string().c_str());
    return 1;
  }
  // The test kills only after this line: before it there may be no index
  // to reopen.
  std::printf("ready\n");
  std::fflush(stdout);
  uint64_t next = 0;
  const IndexMeta committed_meta = index->load_metas().value();
  for (const SegmentMeta& segment : committed_meta.segments) next += segment.num_docs();
  // A small budget: segments are cut often, so merges run while it is killed.
  auto writer = IndexWriter::create(*index, 2, 2 * 1'500'000).value();
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 3;
  writer->set_merge_policy(policy);
  while (true) {
    for (uint64_t i = 0; i < batch; ++i, ++next) {
      CompactDoc doc;
      doc.add_field_value(Field(0), OwnedValue::u64(next));
      doc.add_field_value(Field(1), OwnedValue::str("document number " + std::to_string(next) + " of many"));
      if (!writer->add_document(std::move(doc)).ok()) return 1;
    }
    const auto committed = writer->commit();
    if (!committed.ok()) {
      std::fprintf(stderr, "%s\n", committed.error().to_string().c_str());
      return 1;
    }
    std::printf("committed %llu\n", static_cast<unsigned long long>(next));
    std::fflush(stdout);
  }
}
