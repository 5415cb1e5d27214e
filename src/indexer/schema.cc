/*
 * Defines the index fields with their options, supplies the analyser that the segmented fields
 * name, and finds the fields again in a given schema. A schema holds only an analyser's name, so
 * `register_analyzers` has to provide the pipeline under the same constant before text of those
 * fields is tokenized. `build_schema` and `SchemaFields::of` use the same name constants, which
 * keeps definition and lookup in step.
 */
#include "src/indexer/schema.h"

#include <string>

#include "engine/common/panic.h"
#include "engine/tokenizer/lower_caser.h"
#include "engine/tokenizer/segmenting_tokenizer.h"
#include "src/main/file_io.h"

namespace nimbat::indexer {

using quillon::FieldEntry;
using quillon::FieldType;
using quillon::IndexRecordOption;
using quillon::NumericOptions;
using quillon::TextFieldIndexing;
using quillon::TextOptions;
using quillon::TokenizerName;

quillon::Result<quillon::MmapDirectory, quillon::OpenDirectoryError> open_index_folder(
    const std::filesystem::path& index_dir) {
  return quillon::MmapDirectory::open(index_dir, quillon::MmapDirectoryOptions{.file_mode = kPrivateFileMode});
}

void register_analyzers(const quillon::Index& index) {
  // Copies of a manager share its map.
  quillon::TokenizerManager tokenizers = index.tokenizers();
  // Lower-casing runs on the tokens after segmentation, so offsets still refer to the text as
  // written: "LINUX" gives "linux" at 0 to 5.
  tokenizers.register_analyzer(
      kSegmentedAnalyzer,
      quillon::TextAnalyzerBuilder(std::make_unique<quillon::SegmentingTokenizer>(/*search_mode=*/true, /*hmm=*/false))
          .filter<quillon::LowerCaser>()
          .build());
}

// The match is on the exact name, so "raw" and "default" give false. Another analyser built on the
// segmenter has to be added here too.
bool is_segmenting_analyzer(std::string_view name) {
  return name == kSegmentedAnalyzer || name == "jieba" || name == "jieba_nohmm";
}

TextOptions exact_text_options() {
  TextOptions options;
  options.indexing = TextFieldIndexing{IndexRecordOption::kBasic, true, TokenizerName("raw")};
  return options;
}

TextOptions segmented_text_options() {
  TextOptions options;
  options.indexing = TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true, TokenizerName(std::string(kSegmentedAnalyzer))};
  return options;
}

quillon::Schema build_schema() {
  // With `indexed` false these numbers get no terms; they are read from the fast column or, where
  // `stored` is set, from the document.
  const NumericOptions stored_fast{.indexed = false, .fieldnorms = false, .fast = true, .stored = true, .coerce = false};
  const NumericOptions fast_only{.indexed = false, .fieldnorms = false, .fast = true, .stored = false, .coerce = false};
  quillon::SchemaBuilder builder;
  // The order of these calls assigns the ids, from 0 for path to 6 for path_hash; a field inserted
  // earlier would shift every later id.
  builder.add_field(FieldEntry(std::string(kFieldPath), FieldType::new_str(exact_text_options().set_stored())));
  builder.add_field(
      FieldEntry(std::string(kFieldFilename), FieldType::new_str(segmented_text_options().set_stored())));
  builder.add_field(FieldEntry(std::string(kFieldContent), FieldType::new_str(segmented_text_options().set_stored())));
  builder.add_field(FieldEntry(std::string(kFieldFileType), FieldType::new_str(exact_text_options().set_stored())));
  builder.add_field(FieldEntry(std::string(kFieldFileSize), FieldType::new_u64(stored_fast)));
  builder.add_field(FieldEntry(std::string(kFieldModifiedTs), FieldType::new_u64(stored_fast)));
  builder.add_field(FieldEntry(std::string(kFieldPathHash), FieldType::new_u64(fast_only)));
  return std::move(builder).build();
}

SchemaFields SchemaFields::of(const quillon::Schema& schema) {
  // Looks up by name rather than assuming positions, so the ids are those of the schema passed in.
  const auto field = [&schema](std::string_view name) {
    auto found = schema.get_field(name);
    if (!found.ok()) quillon::panic("the application's index schema has no field " + std::string(name));
    return *found;
  };
  return SchemaFields{field(kFieldPath),     field(kFieldFilename),   field(kFieldContent), field(kFieldFileType),
                      field(kFieldFileSize), field(kFieldModifiedTs), field(kFieldPathHash)};
}

}  // namespace nimbat::indexer
