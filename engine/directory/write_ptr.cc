/*
 * Moves bytes from callers through a fixed-size buffer to an inner writer, repeating partial
 * writes until everything is accepted. Flushing, terminating and handing over the inner writer all
 * empty the buffer first, which keeps the bytes in order. After terminate() the WritePtr has no
 * inner writer, and further writes or flushes panic.
 */
#include "engine/directory/write_ptr.h"

#include "engine/common/panic.h"

namespace quillon {

Result<size_t, IoError> TerminatingWrite::write_vectored(std::span<const std::span<const uint8_t>> buffers) {
  for (const auto& b : buffers) {
    if (!b.empty()) return write(b);
  }
  return size_t{0};
}

Result<void, IoError> TerminatingWrite::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n.ok()) {
      if (n.error().kind() == IoErrorKind::kInterrupted) continue;
      return std::move(n).error();
    }
    // Without this check a writer that accepts nothing would keep the loop running forever.
    if (n.value() == 0) return IoError(IoErrorKind::kWriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(n.value());
  }
  return {};
}

Result<void, IoError> TerminatingWrite::write_all_vectored(std::span<const std::span<const uint8_t>> buffers) {
  for (const auto& b : buffers) {
    auto r = write_all(b);
    if (!r.ok()) return r;
  }
  return {};
}

WritePtr::WritePtr(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {
  buffer_.reserve(kBufferSize);
}

WritePtr::~WritePtr() {
  // The inner writer is null after a move, terminate() or a successful into_inner(), and then
  // nothing is left to write.
  if (inner_) (void)flush_buffer();
}

Result<void, IoError> WritePtr::flush_buffer() {
  if (buffer_.empty()) return {};
  auto r = inner_->write_all(buffer_);
  // Cleared on failure too: part of the bytes may already be out, and a later flush or the
  // destructor would write them twice.
  buffer_.clear();
  return r;
}

Result<void, IoError> WritePtr::write_all(std::span<const uint8_t> bytes) {
  if (!inner_) panic("write on a terminated WritePtr");
  if (buffer_.size() + bytes.size() > kBufferSize) {
    auto r = flush_buffer();
    if (!r.ok()) return r;
  }
  // The buffer is empty here, since any buffered byte plus 8,192 or more exceeds the limit and was
  // flushed above. Writing directly therefore keeps the order.
  if (bytes.size() >= kBufferSize) return inner_->write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void, IoError> WritePtr::flush() {
  if (!inner_) panic("flush on a terminated WritePtr");
  auto r = flush_buffer();
  if (!r.ok()) return r;
  return inner_->flush();
}

Result<void, IoError> WritePtr::terminate() {
  auto r = flush();
  if (!r.ok()) return r;
  // Moved out first, so the inner writer is destroyed on return even if finishing it fails.
  auto inner = std::move(inner_);
  return inner->terminate_ref();
}

Result<std::unique_ptr<TerminatingWrite>, IoError> WritePtr::into_inner() {
  auto r = flush_buffer();
  if (!r.ok()) return std::move(r).error();
  return std::move(inner_);
}

Result<size_t, IoError> VecWriter::write(std::span<const uint8_t> bytes) {
  if (terminated_) panic("write after terminate");
  out_->insert(out_->end(), bytes.begin(), bytes.end());
  return bytes.size();
}

Result<void, IoError> VecWriter::terminate_ref() {
  if (terminated_) panic("terminate called twice");
  terminated_ = true;
  return {};
}

}  // namespace quillon
