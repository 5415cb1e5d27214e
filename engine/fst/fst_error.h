// FstError: why an FST could not be opened or built.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/common/io_error.h"

namespace quillon {

class FstError {
 public:
  enum class Kind : uint8_t { kBadVersion, kNotAnFst, kDuplicateKey, kKeyOutOfOrder, kIo };

  static FstError bad_version(uint64_t expected, uint64_t got);
  static FstError not_an_fst();
  static FstError duplicate_key(std::span<const uint8_t> key);
  static FstError key_out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> key);
  // A failure of the builder's output.
  static FstError io(SharedIoError error);

  Kind kind() const { return kind_; }
  uint64_t expected_version() const { return expected_; }
  uint64_t got_version() const { return got_; }
  const std::vector<uint8_t>& key() const { return key_; }
  const std::vector<uint8_t>& previous_key() const { return previous_; }
  const SharedIoError& io_error() const { return io_; }

  // The display text.
  std::string to_string() const;
  // The text tagged with its origin, "Fst(<text>)" or "Io(<text>)", as the
  // term dictionary reports a corrupted FST.
  std::string tagged_string() const;

 private:
  FstError() = default;
  Kind kind_ = Kind::kNotAnFst;
  uint64_t expected_ = 0;
  uint64_t got_ = 0;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> previous_;
  SharedIoError io_;
};

// A key as the FST errors show it: its text when the bytes are valid UTF-8,
// else its byte values, "[1, 2, 255]".
std::string fst_key_display(std::span<const uint8_t> key);

}  // namespace quillon
