/*
 * Passes gathered bytes to the writer until a write fails.
 */
#include "engine/columnar/byte_sink.h"

namespace quillon {

void ByteSink::hand_on() {
  if (!error_) {
    Result<void, IoError> written = writer_->write_all(*bytes_);
    if (!written.ok()) error_ = std::move(written).error();
  }
  // Counted before clear() and even after an error, so position() never steps back.
  handed_on_ += bytes_->size();
  bytes_->clear();
}

Result<void, IoError> ByteSink::status() const {
  if (error_) return *error_;
  return {};
}

Result<void, IoError> ByteSink::finish() {
  if (writer_ != nullptr && !bytes_->empty()) hand_on();
  return status();
}

}  // namespace quillon
