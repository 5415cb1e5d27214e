// The schema every folder index of the application shares: seven fields
// whose ids (their positions) are part of each index's on-disk format.
//
//   0 path        text "raw", basic, fieldnorms, stored  (delete key)
//   1 filename    text "jieba_nohmm", positions, fieldnorms, stored
//   2 content     text "jieba_nohmm", positions, fieldnorms, stored
//   3 file_type   text "raw", basic, fieldnorms, stored
//   4 file_size   u64 stored, fast
//   5 modified_ts u64 stored, fast (Unix seconds)
//   6 path_hash   u64 fast only
//
// Includes the engine's schema. Any thread.
#pragma once

#include <string_view>

#include "engine/schema/schema.h"

namespace nimbat::indexer {

inline constexpr std::string_view kFieldPath = "path";
inline constexpr std::string_view kFieldFilename = "filename";
inline constexpr std::string_view kFieldContent = "content";
inline constexpr std::string_view kFieldFileType = "file_type";
inline constexpr std::string_view kFieldFileSize = "file_size";
inline constexpr std::string_view kFieldModifiedTs = "modified_ts";
inline constexpr std::string_view kFieldPathHash = "path_hash";

// One exact-match term per value: the whole text, tokenizer "raw".
quillon::TextOptions exact_text_options();
// Chinese word segmentation in search mode without the HMM step, with
// positions for phrase queries and BM25.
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
