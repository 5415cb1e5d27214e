/*
 * Adapts TermDictionaryBuilder to the TermDictionarySink interface: the factory creates a builder
 * on the given output and moves it into a sink, which forwards keys and term infos to it. The
 * builder sits in an optional, so that finish() can end its use for good.
 */
#include "engine/postings/term_dictionary_sink.h"

#include <optional>

#include "engine/common/panic.h"
#include "engine/termdict/term_dictionary.h"

namespace quillon {

namespace {

class FstTermDictionarySink final : public TermDictionarySink {
 public:
  explicit FstTermDictionarySink(TermDictionaryBuilder<CountingWriter*> builder) : builder_(std::move(builder)) {}

  Result<void, IoError> add_key(std::span<const uint8_t> term, uint64_t term_ord) override {
    return builder().add_key(term, term_ord);
  }
  void add_term_info(const TermInfo& term_info) override { builder().add_term_info(term_info); }
  Result<void, IoError> finish() override {
    auto output = std::move(builder()).finish();
    // Cleared before the result is checked: after a failed finish() too, any further call, a
    // second finish() included, reaches the panic in builder().
    builder_.reset();
    if (!output.ok()) return std::move(output).error();
    return {};
  }

 private:
  TermDictionaryBuilder<CountingWriter*>& builder() {
    if (!builder_) panic("term dictionary used after it was finished");
    return *builder_;
  }

  std::optional<TermDictionaryBuilder<CountingWriter*>> builder_;
};

}  // namespace

TermDictionarySinkFactory fst_term_dictionary_factory() {
  return [](CountingWriter& output) -> Result<std::unique_ptr<TermDictionarySink>, IoError> {
    QUILLON_TRY_ASSIGN(auto builder, TermDictionaryBuilder<CountingWriter*>::create(&output));
    return std::unique_ptr<TermDictionarySink>(std::make_unique<FstTermDictionarySink>(std::move(builder)));
  };
}

}  // namespace quillon
