#include "engine/tokenizer/segmenting_tokenizer.h"

#include <algorithm>
#include <cstdint>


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

SegmentingTokenStream::SegmentingTokenStream(const Jieba& jieba, std::string_view text, CutMode mode, bool hmm)
    : cursor_(jieba, text, mode, hmm), words_(take_spare_list()) {
  if (refill()) set_token(words_.front());
}

SegmentingTokenStream::~SegmentingTokenStream() { give_back(words_); }

bool SegmentingTokenStream::refill() {
  next_ = 0;
  if (!cursor_.next_words(words_, kWordsPerRefill)) return false;
  peak_words_ = std::max(peak_words_, words_.size());
  return true;
}

bool SegmentingTokenStream::advance() {
  if (next_ == words_.size() && !refill()) return false;
  set_token(words_[next_]);
  ++next_;
  return true;
}

void SegmentingTokenStream::set_token(const JiebaToken& entry) {
  token_.offset_from = entry.byte_start;
  token_.offset_to = entry.byte_end;
  token_.position = entry.start;
  token_.position_length = entry.end - entry.start;
  token_.text.assign(entry.word);
}

std::unique_ptr<TokenStream> SegmentingTokenizer::box_token_stream(std::string_view text) {
  const Jieba& segmenter = own_segmenter_ ? *own_segmenter_ : Jieba::default_instance();
  return std::make_unique<SegmentingTokenStream>(segmenter, text, search_mode_ ? CutMode::kSearch : CutMode::kDefault,
                                                 hmm_);
}

std::unique_ptr<BoxableTokenizer> SegmentingTokenizer::box_clone() const {
  return std::make_unique<SegmentingTokenizer>(*this);
}

}  // namespace quillon
