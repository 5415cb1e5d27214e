// TermDictionarySink: what the field serializer needs of the writer of a
// field's term dictionary.
//
// The dictionary is written beside the postings: every term's key (with its
// ordinal 0, 1, 2, ... in call order) when the term starts, its TermInfo
// once its postings and positions are written, then finish() writes the
// rest of the dictionary. The field serializer appends the dictionary type
// after it. fst_term_dictionary_factory() writes the engine's dictionary
// (the FST of term ordinals and the TermInfoStore); tests substitute their
// own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/composite_file.h"
#include "engine/termdict/term_info.h"

namespace quillon {

class TermDictionarySink {
 public:
  virtual ~TermDictionarySink() = default;
  // Keys must be strictly increasing; a key that is not is refused with an
  // I/O error.
  virtual Result<void, IoError> add_key(std::span<const uint8_t> term, uint64_t term_ord) = 0;
  virtual void add_term_info(const TermInfo& term_info) = 0;
  virtual Result<void, IoError> finish() = 0;
};

// Starts the dictionary of one field on its ".term" section (writing any
// header at once); the writer outlives the sink.
using TermDictionarySinkFactory =
    std::function<Result<std::unique_ptr<TermDictionarySink>, IoError>(CountingWriter& output)>;

// The engine's term dictionary, a TermDictionaryBuilder over the section.
TermDictionarySinkFactory fst_term_dictionary_factory();

}  // namespace quillon
