// SegmentId: the 128-bit name of one segment, a random version-4 UUID.
//
// Three text forms:
//   uuid_string()             32 lower-case hex digits: segment file names
//   hyphenated_uuid_string()  8-4-4-4-12 lower-case hex digits: "meta.json"
//   debug_string()            "Seg(" + first 8 hex digits + ")"
//
// Ids compare by their bytes, lexicographically.
//
// Thread safety: plain values. generate_random may be called from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace quillon {

class SegmentId {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // A new version-4 UUID from the operating system's random source. When
  // the system refuses to give random bytes the thread stops: a segment
  // cannot be named without them.
  static SegmentId generate_random();
  static SegmentId from_bytes(const Bytes& bytes) { return SegmentId(bytes); }

  // Parses a UUID in one of its four standard text forms: 32 hex digits,
  // hyphenated (36 characters), hyphenated in braces (38), or hyphenated
  // behind "urn:uuid:" (45). Hex digits of either case. The error is the
  // parser's own description of what is wrong.
  static Result<SegmentId, std::string> from_uuid_string(std::string_view text);

  const Bytes& bytes() const { return bytes_; }

  std::string uuid_string() const;
  std::string hyphenated_uuid_string() const;
  // The first 8 hex digits.
  std::string short_uuid_string() const;
  std::string debug_string() const;

  friend bool operator==(const SegmentId&, const SegmentId&) = default;
  friend std::strong_ordering operator<=>(const SegmentId&, const SegmentId&) = default;

 private:
  explicit SegmentId(const Bytes& bytes) : bytes_(bytes) {}

  Bytes bytes_;
};

}  // namespace quillon

template <>
struct std::hash<quillon::SegmentId> {
  size_t operator()(const quillon::SegmentId& id) const noexcept {
    // The bytes are random, so any eight of them make a good hash.
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t) && i < 16; ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};
