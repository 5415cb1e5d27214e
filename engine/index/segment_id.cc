/*
 * Generates, parses and prints the 16 bytes of a segment id. Generation fills the bytes from the
 * system's random source and then overwrites the version and variant bits. Parsing picks the text
 * form by length, strips braces or prefix, and hands the remaining 32 or 36 characters to one
 * digit reader, which reports errors by their position in the full input. The printed forms all
 * derive from uuid_string(), so they agree on case and digit order.
 */
#include "engine/index/segment_id.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <optional>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"

namespace quillon {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Byte offsets of the hyphens in the 36-character form.
constexpr size_t kHyphens[] = {8, 13, 18, 23};
// Nine characters, which with the 36 of the hyphenated form make the length of 45 tested in
// from_uuid_string.
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// getrandom(2) first; /dev/urandom where the kernel lacks it.
bool fill_random(uint8_t* out, size_t len) {
  // `done` is shared by both loops, so the fallback continues after bytes already obtained.
  size_t done = 0;
  while (done < len) {
    // The call may deliver fewer bytes than asked for, or be interrupted by a signal; the loop
    // handles both.
    const ssize_t n = ::getrandom(out + done, len - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;
    return false;
  }
  if (done == len) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < len) {
    const ssize_t n = ::read(fd, out + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      // End of file or a real error stops the reading; the short count then makes the function
      // return false after the descriptor is closed.
      break;
    }
  }
  ::close(fd);
  return done == len;
}

std::optional<uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The character that starts at byte `index`, for an error message; a broken
// sequence shows as the replacement character.
std::string character_at(std::string_view text, size_t index) {
  // Unsigned, because plain char may be signed and bytes from 0x80 up would then compare as
  // negative.
  const auto lead = static_cast<unsigned char>(text[index]);
  size_t len = 1;
  if (lead >= 0xF0) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  // A sequence cut off by the end of the text must not be read past it.
  if (len > text.size() - index) len = text.size() - index;
  return lossy_utf8(text.substr(index, len));
}

// `index` counts bytes from 0, the message from 1: index 8 is reported as 9.
std::string invalid_character(std::string_view text, size_t index, std::string_view expected) {
  return "invalid character: expected " + std::string(expected) + ", found `" + character_at(text, index) +
         "` at " + std::to_string(index + 1);
}

// Reads the 32 hex digits of `text`, with hyphens at their four places when
// `hyphenated`; errors name positions in `whole`, of which `text` starts at
// byte `offset`.
Result<SegmentId::Bytes, std::string> parse_digits(std::string_view text, std::string_view whole, size_t offset,
                                                   bool hyphenated) {
  // Must start at zero, since the digits are OR-ed in. Callers pass 32 characters, or 36 when
  // hyphenated; both give at most 32 digits, which keeps digit / 2 below 16.
  SegmentId::Bytes bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot =
        hyphenated && (i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3]);
    if (hyphen_slot) {
      if (text[i] != '-') return invalid_character(whole, offset + i, "`-`");
      continue;
    }
    const std::optional<uint8_t> value = hex_value(text[i]);
    if (!value) return invalid_character(whole, offset + i, hyphenated ? "a hexadecimal digit or `-`"
                                                                        : "a hexadecimal digit");
    // The even digit is the high half: for "67", 6 gives 0x60 and 7 then makes 0x67.
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] | (*value << (digit % 2 == 0 ? 4 : 0)));
    ++digit;
  }
  return bytes;
}

}  // namespace

SegmentId SegmentId::generate_random() {
  Bytes bytes{};
  if (!fill_random(bytes.data(), bytes.size())) panic("could not get random bytes for a segment id");
  // Keeps the low half of the byte: 0xAB becomes 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits to 10: 0xFF becomes 0xBF. With the version bits, 6 of the 128 bits are
  // fixed and 122 stay random.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return SegmentId(bytes);
}

Result<SegmentId, std::string> SegmentId::from_uuid_string(std::string_view text) {
  auto digits = [&]() -> Result<Bytes, std::string> {
    switch (text.size()) {
      case 32:
        return parse_digits(text, text, 0, false);
      case 36:
        return parse_digits(text, text, 0, true);
      case 38:
        // Both braces are checked before the digits, so a wrong brace is reported ahead of a wrong
        // digit.
        if (text.front() != '{') return invalid_character(text, 0, "`{`");
        if (text.back() != '}') return invalid_character(text, 37, "`}`");
        return parse_digits(text.substr(1, 36), text, 1, true);
      case 45:
        if (!text.starts_with(kUrnPrefix)) return std::string("invalid prefix: expected `urn:uuid:`");
        // The offset of 9 makes an error in the first digit read "at 10", its place in the full
        // text.
        return parse_digits(text.substr(kUrnPrefix.size()), text, kUrnPrefix.size(), true);
      default:
        return "invalid length: expected 32, 36, 38 or 45 bytes, found " + std::to_string(text.size());
    }
  };
  Result<Bytes, std::string> bytes = digits();
  if (!bytes.ok()) return std::move(bytes).error();
  return SegmentId(bytes.value());
}

std::string SegmentId::uuid_string() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string SegmentId::hyphenated_uuid_string() const {
  const std::string digits = uuid_string();
  // The groups start at digits 0, 8, 12, 16 and 20; these offsets exclude the hyphens, unlike
  // kHyphens.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::debug_string() const { return "Seg(" + short_uuid_string() + ")"; }

}  // namespace quillon
