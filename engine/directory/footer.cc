/*
 * Turns a footer into JSON and back, cuts it off an opened file and adds it to a file being
 * written. On the way out, FooterProxy hashes the bytes the inner writer accepts, then on
 * termination writes text, length and magic straight to that writer. On the way in, extract_footer
 * works backwards from the last eight bytes to find the text, and from_json parses it. The two
 * directions must agree on key names, byte order and trailer order.
 */
#include "engine/directory/footer.h"

#include <array>
#include <string>

#include "engine/common/panic.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace quillon {

namespace {

JsonResult<Version> read_version(JsonReader& reader) {
  // The index passed to the lambda is a position in kFields, so slots must list its targets in the
  // same order: index 2 is "patch" and fills version.patch.
  static constexpr JsonField kFields[] = {
      {"major", true}, {"minor", true}, {"patch", true}, {"index_format_version", true}};
  Version version;
  uint32_t* const slots[] = {&version.major, &version.minor, &version.patch, &version.index_format_version};
  QUILLON_TRY(read_struct(reader, "struct Version", kFields, [&](size_t i) -> JsonResult<void> {
    QUILLON_TRY_ASSIGN(*slots[i], reader.read_u32());
    return {};
  }));
  return version;
}

JsonResult<Footer> read_footer(JsonReader& reader) {
  static constexpr JsonField kFields[] = {{"version", true}, {"crc", true}};
  Footer footer;
  QUILLON_TRY(read_struct(reader, "struct Footer", kFields, [&](size_t i) -> JsonResult<void> {
    if (i == 0) {
      QUILLON_TRY_ASSIGN(footer.version, read_version(reader));
    } else {
      QUILLON_TRY_ASSIGN(footer.crc, reader.read_u32());
    }
    return {};
  }));
  // Text left over after the object is an error, so the recorded length has to match the JSON
  // exactly.
  QUILLON_TRY(reader.end_of_input());
  return footer;
}

// Builds the value by shifts, so the host's byte order does not matter: 39 05 00 00 (hex) gives
// 0x539, or 1337. Each byte is widened first because a plain uint8_t would be promoted to signed
// int before the shift by 24.
uint32_t u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::array<uint8_t, 4> le_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace

// The key names must stay equal to those in the kFields tables of read_version and read_footer,
// which parse this text.
std::string Footer::to_json() const {
  JsonWriter writer;
  writer.begin_object();
  writer.key("version");
  writer.begin_object();
  writer.key("major");
  writer.write_u64(version.major);
  writer.key("minor");
  writer.write_u64(version.minor);
  writer.key("patch");
  writer.write_u64(version.patch);
  writer.key("index_format_version");
  writer.write_u64(version.index_format_version);
  writer.end_object();
  writer.key("crc");
  writer.write_u64(crc);
  writer.end_object();
  return writer.take_text();
}

Result<Footer, IoError> Footer::from_json(std::string_view text) {
  JsonReader reader(text);
  auto footer = read_footer(reader);
  if (!footer.ok()) {
    const JsonError& error = footer.error();
    return IoError(error.eof ? IoErrorKind::kUnexpectedEof : IoErrorKind::kInvalidData, error.to_string());
  }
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
  // Needs the length checks above: len is unsigned, so len - 8 would wrap round on a shorter file.
  auto trailer = file.read_bytes_slice(len - 8, len);
  if (!trailer.ok()) return std::move(trailer).error();
  const uint32_t footer_len = u32_le(trailer.value().data());
  const uint32_t magic = u32_le(trailer.value().data() + 4);
  // Checked before footer_len is used, since without the magic those four bytes need not be a
  // length.
  if (magic != FOOTER_MAGIC) {
    return IoError(IoErrorKind::kInvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an quillon version "
                   "which is not supported anymore. Please use quillon 0.15 or above to recreate the index.");
  }
  if (footer_len > FOOTER_MAX_LEN) {
    return IoError(IoErrorKind::kInvalidData, "Footer seems invalid as it suggests a footer len of " +
                                                  std::to_string(footer_len) +
                                                  ". File is corrupted, or the index was created with a different "
                                                  "& old version of quillon.");
  }
  const uint64_t total_footer_len = static_cast<uint64_t>(footer_len) + 8;
  if (len < total_footer_len) {
    return IoError(IoErrorKind::kUnexpectedEof, "File corrupted. The file is smaller than it's footer bytes (len=" +
                                                    std::to_string(total_footer_len) + ").");
  }
  // With len = 100 and footer_len = 30, the total is 38: the body is bytes 0 to 61, the text 62 to
  // 91 and the trailer 92 to 99.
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
  // Only accepted bytes are hashed. If the inner writer takes 3 of 10, the CRC covers those 3 and
  // the caller offers the other 7 again; hashing all 10 now would count them twice.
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
  const uint32_t crc = hasher_->finish();
  hasher_.reset();
  // Moving the writer into a local destroys it on every return path, including the early ones
  // below, and leaves inner_ null so that later calls panic.
  const std::unique_ptr<TerminatingWrite> inner = std::move(inner_);
  const std::string text = Footer::with_crc(crc).to_json();
  QUILLON_TRY(inner->write_all(text));
  QUILLON_TRY(inner->write_all(le_bytes(static_cast<uint32_t>(text.size()))));
  QUILLON_TRY(inner->write_all(le_bytes(FOOTER_MAGIC)));
  return inner->terminate_ref();
}

}  // namespace quillon
