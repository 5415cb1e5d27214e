/*
 * Default cursor operations built only on the virtual doc() and advance(), so they step through
 * documents one by one; each starts from the current document, and whatever it passes cannot be
 * visited again.
 */
#include "engine/query/doc_set.h"

namespace quillon {

DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

SeekExact DocSet::seek_exact(DocId target) {
  if (target > kMaxSeekTarget) return SeekExact::miss(target);
  DocId d = doc();
  if (d < target) d = seek(target);
  return d == target ? SeekExact::hit(d) : SeekExact::miss(d);
}

size_t DocSet::fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) {
  if (doc() == TERMINATED) return 0;
  // The id is copied before advancing: with exactly 64 documents left this returns 64, and the
  // next call returns 0.
  for (size_t i = 0; i < DOC_BUFFER_LEN; ++i) {
    buffer[i] = doc();
    if (advance() == TERMINATED) return i + 1;
  }
  return DOC_BUFFER_LEN;
}

uint32_t DocSet::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) n += alive.is_alive(d) ? 1 : 0;
  return n;
}

uint32_t DocSet::count_including_deleted() {
  if (doc() == TERMINATED) return 0;
  uint32_t n = 1;
  while (advance() != TERMINATED) ++n;
  return n;
}

}  // namespace quillon
