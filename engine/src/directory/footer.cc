/*
 * Writes and reads the trailer that closes a stored file: a JSON object with version and checksum,
 * then its length and a magic number, each as four little-endian bytes. FooterProxy forwards the
 * body to an inner writer and hashes the bytes accepted; terminating it appends the trailer and
 * ends the inner writer. extract_footer goes the other way, from the last eight bytes back to the
 * JSON and then to the body. The checksum is handed back to the caller without being compared with
 * the body, and the byte layout must stay the same on both sides.
 */
#include "engine/src/directory/footer.h"

#include <array>
#include <string>

#include "engine/common/panic.h"
#include "engine/src/directory/json_reader.h"

namespace quillon {

namespace {

// Keeps a text that stopped too early apart from one that is malformed, so callers can tell the
// two by the error kind.
IoError to_io_error(const json::ParseError& e) {
  return IoError(e.eof ? IoErrorKind::kUnexpectedEof : IoErrorKind::kInvalidData, e.to_string());
}

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

json::ParseResult<Version> read_version(json::Reader& reader) {
  // The order here fixes the slots of `values` and must match the member order used to build
  // Version at the end.
  static constexpr std::array<std::string_view, 4> kNames = {"major", "minor", "patch", "index_format_version"};
  // peek() yields nothing at the end of the text, which also differs from '{'; invalid_type then
  // reports the early end.
  if (reader.peek() != '{') return reader.invalid_type("struct Version");
  reader.bump();
  std::array<std::optional<uint32_t>, 4> values;
  bool first = true;
  while (true) {
    // There are three outcomes: a parse error, no key once the closing brace is consumed, or a key
    // whose value must be read or skipped before the next call.
    auto key = reader.next_key(first);
    if (!key.ok()) return std::move(key).error();
    if (!key.value()) break;
    size_t i = 0;
    while (i < kNames.size() && kNames[i] != *key.value()) ++i;
    if (i == kNames.size()) {
      // Unknown keys are tolerated, but their values must still be well-formed JSON.
      auto skipped = reader.skip_value();
      if (!skipped.ok()) return std::move(skipped).error();
      continue;
    }
    if (values[i]) return reader.error_at_consumed(duplicate_field(kNames[i]));
    auto value = reader.read_u32();
    if (!value.ok()) return std::move(value).error();
    values[i] = value.value();
  }
  // Keys may come in any order; if several are missing, the first in kNames order is reported.
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (!values[i]) return reader.error_at_consumed(missing_field(kNames[i]));
  }
  return Version{*values[0], *values[1], *values[2], *values[3]};
}

json::ParseResult<Footer> read_footer(json::Reader& reader) {
  if (reader.peek() != '{') return reader.invalid_type("struct Footer");
  reader.bump();
  std::optional<Version> version;
  std::optional<uint32_t> crc;
  bool first = true;
  while (true) {
    auto key = reader.next_key(first);
    if (!key.ok()) return std::move(key).error();
    if (!key.value()) break;
    const std::string& name = *key.value();
    if (name == "version") {
      if (version) return reader.error_at_consumed(duplicate_field(name));
      auto v = read_version(reader);
      if (!v.ok()) return std::move(v).error();
      version = v.value();
    } else if (name == "crc") {
      if (crc) return reader.error_at_consumed(duplicate_field(name));
      auto c = reader.read_u32();
      if (!c.ok()) return std::move(c).error();
      crc = c.value();
    } else {
      auto skipped = reader.skip_value();
      if (!skipped.ok()) return std::move(skipped).error();
    }
  }
  if (!version) return reader.error_at_consumed(missing_field("version"));
  if (!crc) return reader.error_at_consumed(missing_field("crc"));
  // The slice must hold this one object and nothing after it but white space. Missing fields are
  // reported before trailing characters.
  auto end = reader.expect_end();
  if (!end.ok()) return std::move(end).error();
  return Footer{*version, *crc};
}

// Builds the number byte by byte, so the result does not depend on the byte order of the machine:
// 01 02 00 00 gives 1 + 2 * 256 = 513. The casts come before the shifts because a uint8_t would be
// promoted to a signed int.
uint32_t u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of u32_le; each cast keeps the low eight bits, so 300 becomes 2C 01 00 00.
std::array<uint8_t, 4> le_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace

// The values are all numbers and the keys fixed, so nothing needs escaping. The names must match
// those read_version and read_footer look for.
std::string Footer::to_json() const {
  return "{\"version\":{\"major\":" + std::to_string(version.major) + ",\"minor\":" + std::to_string(version.minor) +
         ",\"patch\":" + std::to_string(version.patch) +
         ",\"index_format_version\":" + std::to_string(version.index_format_version) +
         "},\"crc\":" + std::to_string(crc) + "}";
}

Result<Footer, IoError> Footer::from_json(std::string_view text) {
  json::Reader reader(text);
  auto footer = read_footer(reader);
  if (!footer.ok()) return to_io_error(footer.error());
  return footer.value();
}

Result<std::pair<Footer, FileSlice>, IoError> Footer::extract_footer(const FileSlice& file) {
  const size_t len = file.len();
  if (len < 4) {
    return IoError(IoErrorKind::kUnexpectedEof,
                   "File corrupted. The file is smaller than 4 bytes (len=" + std::to_string(len) + ").");
  }
  // Too short for the length and the magic together.
  if (len < 8) {
    return IoError(IoErrorKind::kUnexpectedEof,
                   "File corrupted. The file is smaller than 8 bytes (len=" + std::to_string(len) + ").");
  }
  // For a file of 1000 bytes with a 100-byte JSON text, this reads 992..1000, the JSON is at
  // 892..992 and the body at 0..892.
  auto trailer = file.read_bytes_slice(len - 8, len);
  if (!trailer.ok()) return std::move(trailer).error();
  const uint32_t footer_len = u32_le(trailer.value().data());
  const uint32_t magic = u32_le(trailer.value().data() + 4);
  // The magic number is checked before the length, since the length means nothing in a file that
  // does not end in this trailer.
  if (magic != FOOTER_MAGIC) {
    return IoError(IoErrorKind::kInvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an quillon version "
                   "which is not supported anymore. Please use quillon 0.15 or above to recreate the index.");
  }
  // Bounding the length here limits how much a damaged file can make the read below ask for.
  if (footer_len > FOOTER_MAX_LEN) {
    return IoError(IoErrorKind::kInvalidData, "Footer seems invalid as it suggests a footer len of " +
                                                  std::to_string(footer_len) +
                                                  ". File is corrupted, or the index was created with a different "
                                                  "& old version of quillon.");
  }
  // Adding in 64 bits keeps the sum from wrapping.
  const uint64_t total_footer_len = static_cast<uint64_t>(footer_len) + 8;
  // Ensures that the subtraction below cannot wrap; equality is allowed and means an empty body.
  if (len < total_footer_len) {
    return IoError(IoErrorKind::kUnexpectedEof, "File corrupted. The file is smaller than it's footer bytes (len=" +
                                                    std::to_string(total_footer_len) + ").");
  }
  const size_t body_len = len - static_cast<size_t>(total_footer_len);
  auto text = file.read_bytes_slice(body_len, len - 8);
  if (!text.ok()) return std::move(text).error();
  auto footer = from_json(text.value().as_string_view());
  if (!footer.ok()) return std::move(footer).error();
  return std::make_pair(footer.value(), file.slice_to(body_len));
}

Result<size_t, IoError> FooterProxy::write(std::span<const uint8_t> bytes) {
  if (!inner_) panic("write on a terminated FooterProxy");
  auto written = inner_->write(bytes);
  if (!written.ok()) return written;
  // The inner writer may take fewer bytes than offered. If it takes 3 of 10, only those 3 are
  // hashed and reported, so the caller can offer the other 7 again without their being counted
  // twice.
  const size_t n = written.value() < bytes.size() ? written.value() : bytes.size();
  hasher_->update(bytes.data(), n);
  return n;
}

Result<void, IoError> FooterProxy::flush() {
  if (!inner_) panic("flush on a terminated FooterProxy");
  return inner_->flush();
}

Result<void, IoError> FooterProxy::terminate_ref() {
  if (!inner_ || !hasher_) panic("terminate on a terminated FooterProxy");
  // The checksum is closed before the trailer is written, and the trailer goes straight to the
  // inner writer, so it covers the body alone.
  const uint32_t crc = hasher_->finish();
  hasher_.reset();
  // Taking the writer out marks the proxy as terminated even if a write below fails; a later
  // write, flush or terminate panics instead of adding to a half-written trailer.
  const std::unique_ptr<TerminatingWrite> inner = std::move(inner_);
  const std::string text = Footer::with_crc(crc).to_json();
  QUILLON_TRY(inner->write_all(text));
  // The length counts the JSON text only, not the eight bytes of length and magic.
  QUILLON_TRY(inner->write_all(le_bytes(static_cast<uint32_t>(text.size()))));
  QUILLON_TRY(inner->write_all(le_bytes(FOOTER_MAGIC)));
  return inner->terminate_ref();
}

}  // namespace quillon
