// ByteSink: where the serialisers of a column append their bytes.
//
// Component `columnar`. The serialisers only append, and measure what they
// wrote by position(), so the bytes may leave between any two of their
// steps. A sink over a vector keeps every byte there (the writer of fresh
// segments assembles each column before writing it). A sink over a writer
// hands the gathered bytes on whenever spill() finds `spill_bytes` or more of
// them (the merge, whose columns grow with the merged segment), so what it
// holds stays below the spill size plus one serialiser step.
//
// The first write error is kept: later bytes are dropped, and status() and
// finish() return it.
//
// Thread safety: belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

class ByteSink {
 public:
  // Keeps every byte, appended to `bytes`; the vector must outlive the sink.
  explicit ByteSink(std::vector<uint8_t>& bytes) : bytes_(&bytes) {}
  // Hands the bytes on to `writer` (which must outlive the sink), at least
  // `spill_bytes` at a time but for the last ones.
  ByteSink(WritePtr& writer, size_t spill_bytes) : bytes_(&own_), writer_(&writer), spill_bytes_(spill_bytes) {}
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  // Append here. The vector stays the same object while the sink lives.
  std::vector<uint8_t>& bytes() { return *bytes_; }
  // The bytes appended so far, handed on or not.
  uint64_t position() const { return handed_on_ + bytes_->size(); }
  // A point where the bytes gathered may leave.
  void spill() {
    if (writer_ != nullptr && bytes_->size() >= spill_bytes_) hand_on();
  }
  // The first write error, if any.
  Result<void, IoError> status() const;
  // Hands on every byte still held, then status().
  Result<void, IoError> finish();

 private:
  void hand_on();

  std::vector<uint8_t> own_;
  std::vector<uint8_t>* bytes_;
  WritePtr* writer_ = nullptr;
  size_t spill_bytes_ = 0;
  uint64_t handed_on_ = 0;
  std::optional<IoError> error_;
};

}  // namespace quillon
