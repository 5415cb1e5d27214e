// Helpers shared by the postings tests: a term dictionary that only records
// what it is given, and one field written through the real serializers into
// memory. Include from tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/directory/composite_file.h"
#include "engine/directory/write_ptr.h"
#include "engine/postings/postings_serializer.h"
#include "engine/postings/term_dictionary_sink.h"

namespace quillon::postings_test {

// What a RecordingTermDictionary was given.
struct DictionaryLog {
  std::vector<std::string> keys;
  std::vector<uint64_t> ords;
  std::vector<TermInfo> term_infos;
  bool finished = false;
};

// Refuses keys that do not increase, as the real dictionary does, and writes
// nothing into the section.
class RecordingTermDictionary final : public TermDictionarySink {
 public:
  explicit RecordingTermDictionary(std::shared_ptr<DictionaryLog> log) : log_(std::move(log)) {}

  Result<void, IoError> add_key(std::span<const uint8_t> term, uint64_t term_ord) override {
    std::string key(reinterpret_cast<const char*>(term.data()), term.size());
    if (!log_->keys.empty() && key <= log_->keys.back()) {
      return IoError(IoErrorKind::kOther, "key out of order");
    }
    log_->keys.push_back(std::move(key));
    log_->ords.push_back(term_ord);
    return {};
  }
  void add_term_info(const TermInfo& term_info) override { log_->term_infos.push_back(term_info); }
  Result<void, IoError> finish() override {
    log_->finished = true;
    return {};
  }

 private:
  std::shared_ptr<DictionaryLog> log_;
};

inline TermDictionarySinkFactory recording_factory(std::shared_ptr<DictionaryLog> log) {
  return [log](CountingWriter&) -> Result<std::unique_ptr<TermDictionarySink>, IoError> {
    return std::unique_ptr<TermDictionarySink>(std::make_unique<RecordingTermDictionary>(log));
  };
}

// The three files of an inverted index written into memory.
struct MemoryInvertedIndex {
  std::shared_ptr<std::vector<uint8_t>> terms = std::make_shared<std::vector<uint8_t>>();
  std::shared_ptr<std::vector<uint8_t>> postings = std::make_shared<std::vector<uint8_t>>();
  std::shared_ptr<std::vector<uint8_t>> positions = std::make_shared<std::vector<uint8_t>>();
  std::shared_ptr<DictionaryLog> log = std::make_shared<DictionaryLog>();

  InvertedIndexSerializer serializer(const Schema& schema) const {
    return InvertedIndexSerializer(CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(terms))),
                                   CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(postings))),
                                   CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(positions))), schema,
                                   recording_factory(log));
  }

  // Section (field, 0) of a closed file.
  static FileSlice section(const std::vector<uint8_t>& file, Field field) {
    auto composite = CompositeFile::open(FileSlice::from_bytes(OwnedBytes::from_vec(file)));
    EXPECT_TRUE(composite.ok());
    auto slice = composite->open_read(field.field_id());
    EXPECT_TRUE(slice.has_value());
    return *slice;
  }
  // The field's postings body: its ".idx" section after the token total.
  FileSlice postings_body(Field field) const { return section(*postings, field).slice_from(8); }
  FileSlice positions_section(Field field) const { return section(*positions, field); }
};

// A schema with one text field indexed with `option`, and a u64 field.
inline Schema text_schema(IndexRecordOption option) {
  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{.record = option};
  builder.add_field(FieldEntry("text", FieldType::new_str(text)));
  builder.add_field(FieldEntry("number", FieldType::new_u64(NumericOptions{.indexed = true})));
  return std::move(builder).build();
}

// One term's postings as the tests mean them.
struct TermPostings {
  std::string key;
  std::vector<uint32_t> docs;
  // Per document; used when the field and the term record frequencies.
  std::vector<uint32_t> tfs;
  // Per document, absolute and increasing; used for positions fields.
  std::vector<std::vector<uint32_t>> positions;
  bool record_freqs = true;
};

// n documents with gaps of 1 to 40 (now and then much more), frequencies 1
// to 6 (now and then up to 400) and as many increasing positions.
inline TermPostings random_term(std::mt19937& rng, std::string key, uint32_t n, uint32_t first_doc = 0) {
  TermPostings term;
  term.key = std::move(key);
  uint32_t doc = first_doc;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0) doc += 1 + (rng() % 8 == 0 ? rng() % 5000 : rng() % 40);
    term.docs.push_back(doc);
    const uint32_t tf = rng() % 50 == 0 ? 1 + rng() % 400 : 1 + rng() % 6;
    term.tfs.push_back(tf);
    std::vector<uint32_t> positions;
    uint32_t position = rng() % 3;
    for (uint32_t k = 0; k < tf; ++k) {
      positions.push_back(position);
      position += rng() % 4 == 0 ? 1 + rng() % 1000 : 1 + rng() % 5;
    }
    term.positions.push_back(std::move(positions));
  }
  return term;
}

// Writes `terms` (in increasing key order) as the only field, 0, of
// `schema`, and closes the files.
inline void write_terms(MemoryInvertedIndex& index, const Schema& schema, const std::vector<TermPostings>& terms,
                        std::optional<FieldNormReader> fieldnorm_reader = std::nullopt, uint64_t total_tokens = 0) {
  InvertedIndexSerializer serializer = index.serializer(schema);
  auto field = serializer.new_field(Field(0), total_tokens, std::move(fieldnorm_reader));
  ASSERT_TRUE(field.ok());
  const TextFieldIndexing* indexing = schema.get_field_entry(Field(0)).field_type().text_indexing();
  const IndexRecordOption option = indexing ? indexing->record : IndexRecordOption::kBasic;
  std::vector<uint32_t> deltas;
  for (const TermPostings& term : terms) {
    const std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(term.key.data()), term.key.size());
    ASSERT_TRUE(field->new_term(key, static_cast<uint32_t>(term.docs.size()), term.record_freqs).ok());
    for (size_t i = 0; i < term.docs.size(); ++i) {
      deltas.clear();
      uint32_t tf = 0;
      if (has_freq(option) && term.record_freqs) tf = term.tfs[i];
      if (has_positions(option) && term.record_freqs) {
        uint32_t previous = 0;
        for (uint32_t p : term.positions[i]) {
          deltas.push_back(p - previous);
          previous = p;
        }
      }
      field->write_doc(term.docs[i], tf, deltas);
    }
    ASSERT_TRUE(field->close_term().ok());
  }
  ASSERT_TRUE(field->close().ok());
  ASSERT_TRUE(serializer.close().ok());
}

}  // namespace quillon::postings_test
