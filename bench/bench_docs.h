// The text collection the benchmarks over real documents share.
//
// Documents: every regular file under BENCH_DOCS_DIR when it is set;
// otherwise the manual pages rendered into bench/data by
// bench/prepare_bench_texts.sh, one document per page; otherwise the
// uncompressed files under /usr/share/doc. Paths and contents are made valid
// UTF-8, as the indexer's extractors make them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/document/compact_doc.h"
#include "engine/schema/schema.h"

namespace quillon::bench {

struct Document {
  std::string path;
  std::string content;
};

struct Collection {
  // Where the documents came from.
  std::string source;
  // Set when no document could be loaded.
  std::string error;
  std::vector<Document> docs;
  // Bytes of paths and contents together.
  size_t text_bytes = 0;
};

// Loads the collection; `data_dir` is bench/data.
Collection load_collection(const std::string& data_dir);

// The fields the application gives a file: path (raw, stored), file name and
// content (analysed by `tokenizer` with positions, stored), size (indexed,
// fast) and path hash (fast).
Schema file_schema(std::string_view tokenizer = "default");
// A document of file_schema for `doc`.
CompactDoc file_document(const Document& doc);

}  // namespace quillon::bench
