/*
 * Creates FST errors and turns them into text. Each factory sets the kind and only the fields that
 * kind needs, and to_string() picks the text by kind and reads just those fields, so a new kind
 * needs both a factory and a case there.
 */
#include "engine/fst/fst_error.h"

#include <string_view>

#include "engine/common/utf8.h"

namespace quillon {

std::string fst_key_display(std::span<const uint8_t> key) {
  if (is_valid_utf8(key)) return std::string(reinterpret_cast<const char*>(key.data()), key.size());
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    // The byte is promoted to int, so it prints as a decimal number and not as a character.
    out += std::to_string(key[i]);
  }
  out += "]";
  return out;
}

FstError FstError::bad_version(uint64_t expected, uint64_t got) {
  FstError e;
  e.kind_ = Kind::kBadVersion;
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

FstError FstError::not_an_fst() {
  FstError e;
  e.kind_ = Kind::kNotAnFst;
  return e;
}

FstError FstError::duplicate_key(std::span<const uint8_t> key) {
  FstError e;
  e.kind_ = Kind::kDuplicateKey;
  // Copied, because the span refers to the caller's memory, which may be gone when the error is
  // read.
  e.key_.assign(key.begin(), key.end());
  return e;
}

// Both parameters have the same type, so swapping them compiles but reverses the message: the last
// accepted key comes first, the refused one second.
FstError FstError::key_out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> key) {
  FstError e;
  e.kind_ = Kind::kKeyOutOfOrder;
  e.previous_.assign(previous.begin(), previous.end());
  e.key_.assign(key.begin(), key.end());
  return e;
}

FstError FstError::io(SharedIoError error) {
  FstError e;
  e.kind_ = Kind::kIo;
  e.io_ = std::move(error);
  return e;
}

std::string FstError::to_string() const {
  switch (kind_) {
    case Kind::kBadVersion:
      return "Error opening FST: expected API version " + std::to_string(expected_) + ", got API version " +
             std::to_string(got_) +
             ".\nThe data you are trying to open is either not an FST or was written\n"
             "by a different version of the FST format. Such an FST cannot be read\n"
             "here: it must be written again.";
    case Kind::kNotAnFst:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::kDuplicateKey:
      return "Error inserting duplicate key: " + fst_key_display(key_) + ".";
    case Kind::kKeyOutOfOrder:
      return "Error inserting out-of-order key: " + fst_key_display(key_) + ". (Previous key was " +
             fst_key_display(previous_) + ".) Keys must be\ninserted in lexicographic order.";
    case Kind::kIo:
      // A null I/O error gives an empty text instead of being dereferenced.
      return io_ ? io_->to_string() : std::string();
  }
  // Reached only if kind_ holds none of the listed values.
  return {};
}

std::string FstError::tagged_string() const {
  // Only the tag depends on the origin: an output error "disk full" becomes "Io(disk full)".
  if (kind_ == Kind::kIo) return "Io(" + to_string() + ")";
  return "Fst(" + to_string() + ")";
}

}  // namespace quillon
