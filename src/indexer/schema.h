// The schema every folder index of the application shares: seven fields
// whose ids (their positions) are part of each index's on-disk format.
//
//   0 path        text "raw", basic, fieldnorms, stored  (delete key)
//   1 filename    text kSegmentedAnalyzer, positions, fieldnorms, stored
//   2 content     text kSegmentedAnalyzer, positions, fieldnorms, stored
//   3 file_type   text "raw", basic, fieldnorms, stored
//   4 file_size   u64 stored, fast
//   5 modified_ts u64 stored, fast (Unix seconds)
//   6 path_hash   u64 fast only
//
// Searches find what users type whatever its case: the two segmented
// fields are indexed and queried through the application's own analyser,
// the engine's word segmentation (search mode, no HMM step) with every
// token lower-cased. The engine's tokenizer managers do not know it, so
// every Index the application creates or opens registers it first
// (`register_analyzers`); the schema recorded in an index names the
// analyser its terms were made with, so an index made before keeps being
// queried as it was indexed until a build replaces it.
//
// Includes the engine's schema and index. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "engine/directory/mmap_directory.h"
#include "engine/index/index.h"
#include "engine/schema/schema.h"

namespace nimbat::indexer {

inline constexpr std::string_view kFieldPath = "path";
inline constexpr std::string_view kFieldFilename = "filename";
inline constexpr std::string_view kFieldContent = "content";
inline constexpr std::string_view kFieldFileType = "file_type";
inline constexpr std::string_view kFieldFileSize = "file_size";
inline constexpr std::string_view kFieldModifiedTs = "modified_ts";
inline constexpr std::string_view kFieldPathHash = "path_hash";

// The application's analyser of `filename` and `content`.
inline constexpr std::string_view kSegmentedAnalyzer = "nimbat_segmented_lower";

// Registers the application's analysers in the tokenizer manager of
// `index` (shared by every copy of it), before anything tokenizes with it.
void register_analyzers(const quillon::Index& index);

// The folder of an index, opened as every index of the application is: the
// files the engine creates in it (segments, metadata, lock files) are its
// user's alone, 0600, since they hold the text of the user's documents.
quillon::Result<quillon::MmapDirectory, quillon::OpenDirectoryError> open_index_folder(
    const std::filesystem::path& index_dir);

// Whether the analyser named `name` cuts text with the word segmenter, so
// its words never run across an ASCII character outside the segmenter's
// blocks.
bool is_segmenting_analyzer(std::string_view name);

// One exact-match term per value: the whole text, tokenizer "raw".
quillon::TextOptions exact_text_options();
// Lower-cased Chinese word segmentation, with positions for phrase queries
// and BM25.
quillon::TextOptions segmented_text_options();

// A new schema of the seven fields, in order.
quillon::Schema build_schema();

// The seven fields of a schema that has them (an application index); a
// missing one is a broken invariant and stops the thread.
struct SchemaFields {
  quillon::Field path;
  quillon::Field filename;
  quillon::Field content;
  quillon::Field file_type;
  quillon::Field file_size;
  quillon::Field modified_ts;
  quillon::Field path_hash;

  static SchemaFields of(const quillon::Schema& schema);
};

}  // namespace nimbat::indexer
