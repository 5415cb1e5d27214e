/*
 * Implements reading as the cutting of views. An OwnedBytes points into a buffer and shares its
 * owner, and a FileSlice holds a range within a shared handle, so a cut makes new bounds and
 * copies no bytes. Reads on a FileSlice shift the range by its start and go to the handle; when
 * that handle is an OwnedBytes, they end as another view of the same buffer.
 */
#include "engine/ownedbytes/owned_bytes.h"

#include "engine/common/panic.h"

namespace quillon {

// OwnedBytes inherits this form; FileSlice overrides it to shift the range first.
Result<OwnedBytes, IoError> FileHandle::read_bytes_async(size_t from, size_t to) const {
  return read_bytes(from, to);
}

// ---- OwnedBytes -------------------------------------------------------------

OwnedBytes OwnedBytes::from_vec(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // Pointer and length are read before owner is moved, because the order in which a call evaluates
  // its arguments is not fixed. Moving the shared pointer leaves the vector in place, so data
  // stays valid.
  const uint8_t* data = owner->data();
  const size_t len = owner->size();
  return OwnedBytes(data, len, std::move(owner));
}

// Copies the bytes, so the result does not depend on the caller's string.
OwnedBytes OwnedBytes::from_string(std::string_view bytes) {
  return from_vec(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

OwnedBytes OwnedBytes::slice(size_t from, size_t to) const {
  // Checked first so that to - from cannot wrap. Together the two checks also bound from, since
  // from <= to <= len_.
  if (from > to) {
    panic("slice index starts at " + std::to_string(from) + " but ends at " + std::to_string(to));
  }
  if (to > len_) {
    panic("range end index " + std::to_string(to) + " out of range for slice of length " + std::to_string(len_));
  }
  return OwnedBytes(data_ + from, to - from, owner_);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(size_t k) const {
  if (k > len_) panic("mid > len");
  return {OwnedBytes(data_, k, owner_), OwnedBytes(data_ + k, len_ - k, owner_)};
}

// Moves this view only: other views keep their bounds, and the whole buffer stays alive even when
// nothing is left here.
void OwnedBytes::advance(size_t k) {
  if (k > len_) panic("mid > len");
  data_ += k;
  len_ -= k;
}

Result<uint8_t, IoError> OwnedBytes::read_u8() {
  if (len_ < 1) {
    // Drops the remainder, so a smaller read afterwards fails too instead of taking stray bytes of
    // a truncated value.
    advance(len_);
    return unexpected_eof();
  }
  const uint8_t v = data_[0];
  advance(1);
  return v;
}

Result<uint32_t, IoError> OwnedBytes::read_u32_le() {
  if (len_ < 4) {
    advance(len_);
    return unexpected_eof();
  }
  uint32_t v = 0;
  // Starts from the highest byte, so the result does not depend on the machine's byte order: 01 02
  // 00 00 gives 0x0201, or 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[i];
  advance(4);
  return v;
}

Result<uint64_t, IoError> OwnedBytes::read_u64_le() {
  if (len_ < 8) {
    advance(len_);
    return unexpected_eof();
  }
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[i];
  advance(8);
  return v;
}

std::string OwnedBytes::debug_string() const {
  std::string out = "OwnedBytes([";
  const size_t shown = len_ < 10 ? len_ : 10;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(data_[i]);
  }
  out += "], len=" + std::to_string(len_) + ")";
  return out;
}

// A bad range panics in slice; it does not come back as an IoError.
Result<OwnedBytes, IoError> OwnedBytes::read_bytes(size_t from, size_t to) const { return slice(from, to); }

// ---- FileSlice --------------------------------------------------------------

FileSlice::FileSlice(SharedFileHandle handle) : handle_(std::move(handle)), start_(0), end_(handle_->len()) {}

FileSlice::FileSlice(SharedFileHandle handle, size_t start, size_t end)
    : handle_(std::move(handle)), start_(start), end_(end) {
  if (end_ < start_) panic("assertion failed: end >= start");
}

// Uses a handle over no bytes rather than a null one, so the length and reads work as for other
// slices.
FileSlice FileSlice::empty() { return FileSlice(std::make_shared<const OwnedBytes>()); }

FileSlice FileSlice::from_bytes(OwnedBytes bytes) {
  return FileSlice(std::make_shared<const OwnedBytes>(std::move(bytes)));
}

FileSlice FileSlice::slice(size_t from, size_t to) const {
  // start <= end holds for every slice, so end - start cannot wrap.
  const size_t len = end_ - start_;
  // All three checks use offsets relative to this slice, before start_ is added, so a huge `to` is
  // refused rather than wrapped.
  if (from > len) panic("assertion failed: start <= orig_range.end");
  if (to < from) panic("assertion failed: end >= start");
  if (to > len) panic("assertion failed: end <= orig_range.end");
  return FileSlice(handle_, start_ + from, start_ + to);
}

std::pair<FileSlice, FileSlice> FileSlice::split(size_t k) const {
  // Going through slice gives k > len its panic; k equal to the length leaves the second part
  // empty.
  FileSlice first = slice(0, k);
  return {first, FileSlice(handle_, first.end_, end_)};
}

Result<OwnedBytes> FileSlice::read_bytes() const {
  auto r = handle_->read_bytes(start_, end_);
  // Converts the handle's IoError to the engine-wide error type, unlike the ranged reads below,
  // which pass it on unchanged.
  if (!r.ok()) return QuillonError::from_io_error(std::move(r).error());
  return std::move(r).value();
}

Result<OwnedBytes, IoError> FileSlice::read_bytes_slice(size_t from, size_t to) const {
  if (to > len()) {
    panic("end of requested range exceeds the fileslice length (" + std::to_string(to) + " > " +
          std::to_string(len()) + ")");
  }
  return handle_->read_bytes(start_ + from, start_ + to);
}

Result<OwnedBytes, IoError> FileSlice::read_bytes_async(size_t from, size_t to) const {
  if (start_ + to > end_) panic("`to` exceeds the fileslice length");
  return handle_->read_bytes_async(start_ + from, start_ + to);
}

std::string FileSlice::debug_string() const {
  return "FileSlice(" + handle_->debug_string() + ", " + std::to_string(start_) + ".." + std::to_string(end_) +
         ")";
}

}  // namespace quillon
