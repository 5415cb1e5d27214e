#include "engine/tokenizer/segmenting_tokenizer.h"

#include <cstdint>

#include "engine/common/panic.h"

namespace quillon {

namespace {

// Each thread keeps the list of a finished stream for its next stream to cut
// into: indexing makes one stream per field value, and growing a new list
// from nothing every time cost a sixth of the work on short texts such as
// file names. A list too big to keep is freed, so that one huge text does
// not pin its memory for the life of the thread.
constexpr std::size_t kMaxSpareEntries = std::size_t{1} << 16;  // 3 MiB

struct SpareList {
  std::vector<JiebaToken> list;
  ~SpareList();
};

// Trivially destructible, so it can be read while the thread's other
// thread-local objects are being destroyed (a stream may die then).
thread_local bool t_spare_gone = false;
thread_local SpareList t_spare;

SpareList::~SpareList() { t_spare_gone = true; }

std::vector<JiebaToken> take_spare_list() {
  if (t_spare_gone) return {};
  return std::move(t_spare.list);  // leaves the spare empty
}

void give_back(std::vector<JiebaToken>& list) {
  if (t_spare_gone) return;
  const std::size_t capacity = list.capacity();
  if (capacity > kMaxSpareEntries || capacity <= t_spare.list.capacity()) return;
  list.clear();
  t_spare.list = std::move(list);
}

}  // namespace

VecTokenStream::VecTokenStream(std::vector<JiebaToken> tokens, std::string_view text)
    : tokens_(std::move(tokens)), text_start_(text.data()), text_length_(text.size()) {
  if (!tokens_.empty()) set_token(tokens_.front());
}

VecTokenStream::~VecTokenStream() { give_back(tokens_); }

bool VecTokenStream::advance() {
  if (next_ == tokens_.size()) return false;
  set_token(tokens_[next_]);
  ++next_;
  return true;
}

void VecTokenStream::set_token(const JiebaToken& entry) {
  // Unsigned, so a word in front of the text wraps to a huge offset and
  // fails the check as well as one past its end.
  const auto from = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(entry.word.data()) -
                                          reinterpret_cast<uintptr_t>(text_start_));
  const uint64_t to = from + entry.word.size();
  QUILLON_ASSERT(from <= text_length_ && to <= text_length_);
  token_.offset_from = from;
  token_.offset_to = to;
  token_.position = entry.start;
  token_.position_length = entry.end - entry.start;
  token_.text.assign(entry.word);
}

std::unique_ptr<TokenStream> SegmentingTokenizer::box_token_stream(std::string_view text) {
  const Jieba& segmenter = own_segmenter_ ? *own_segmenter_ : Jieba::default_instance();
  std::vector<JiebaToken> tokens = take_spare_list();
  segmenter.cut(text, search_mode_ ? CutMode::kSearch : CutMode::kDefault, hmm_, tokens);
  return std::make_unique<VecTokenStream>(std::move(tokens), text);
}

std::unique_ptr<BoxableTokenizer> SegmentingTokenizer::box_clone() const {
  return std::make_unique<SegmentingTokenizer>(*this);
}

}  // namespace quillon
