// Tests only: indexes of the application's schema built from folders (as
// the application builds them) or written document by document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/schema/schema.h"
#include "src/indexer/index_manager.h"

namespace nimbat::testing_util {

// Builds (or updates) the index of `folder` in `index_dir`; the registry
// entry a search selects.
IndexInfo build_folder_index(const std::filesystem::path& folder, const std::filesystem::path& index_dir,
                             const std::string& id);

// One document written directly; absent values are left out.
struct TestDoc {
  std::string path = {};
  std::string content = {};
  std::optional<uint64_t> file_size = 1;
  std::string file_type = "text";
  uint64_t modified_ts = 0;
  std::optional<uint64_t> path_hash = {};  // default: the path's hash
};

// Writes `docs` into a new index of `schema` in `index_dir`, in `commits`
// commits of about equal size (one segment each). A schema of only the
// first six fields is an index from before the path hash existed.
IndexInfo write_index(const std::filesystem::path& folder, const std::filesystem::path& index_dir,
                      const std::string& id, const quillon::Schema& schema, const std::vector<TestDoc>& docs,
                      size_t commits = 1);

// The application's schema without its last field, `path_hash`.
quillon::Schema schema_without_path_hash();

// The application's schema as it was before its segmented fields were
// lower-cased: their terms are the engine's "jieba_nohmm" words as written.
quillon::Schema schema_of_terms_as_written();

// The index of `folder` as a build made it before the segmented fields were
// lower-cased: every file's document, with terms as written, and the
// manifest of that time (format version 6).
IndexInfo write_index_of_terms_as_written(const std::filesystem::path& folder, const std::filesystem::path& index_dir,
                                          const std::string& id);

}  // namespace nimbat::testing_util
