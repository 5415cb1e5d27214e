// The common footer of every file written through the managed directory.
//
// Layout of such a file: the body, then the footer text (the Footer as
// compact JSON: {"version":{"major":M,"minor":m,"patch":p,
// "index_format_version":f},"crc":c}), its length N as u32 little-endian, and
// FOOTER_MAGIC as u32 little-endian. `crc` is the CRC-32 of the body.
//
// FooterProxy puts the footer behind a file while it is written (it sits
// below the WritePtr buffer, so the CRC covers exactly the body bytes);
// Footer::extract_footer takes it off again when the file is opened. The CRC
// is recorded but not verified on reading.
//
// Thread safety: a FooterProxy belongs to one writer thread; Footer is a value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/crc32.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/common/version.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

inline constexpr uint32_t FOOTER_MAGIC = 1337;
// The longest footer text a reader accepts.
inline constexpr uint32_t FOOTER_MAX_LEN = 50000;

struct Footer {
  Version version;
  uint32_t crc = 0;

  // A footer of this engine's version.
  static Footer with_crc(uint32_t crc) { return Footer{VERSION, crc}; }

  // The compact JSON text, keys in their fixed order.
  std::string to_json() const;
  // Reads the JSON text leniently (keys in any order, white space, unknown
  // keys skipped). Errors are of the kind invalid data, or unexpected end of
  // file when the text stops early.
  static Result<Footer, IoError> from_json(std::string_view text);

  // Reads and checks the trailer of `file`; returns the footer and the body
  // (a slice of the same bytes). Damaged trailers are I/O errors of the kinds
  // unexpected end of file or invalid data; no byte outside `file` is read.
  static Result<std::pair<Footer, FileSlice>, IoError> extract_footer(const FileSlice& file);

  // Whether this engine reads the index format the footer names.
  bool is_compatible() const {
    return version.index_format_version >= kMinReadableIndexFormat &&
           version.index_format_version <= kMaxReadableIndexFormat;
  }

  friend bool operator==(const Footer&, const Footer&) = default;
};

// A TerminatingWrite that passes every byte to `inner`, keeps their CRC-32,
// and on terminate_ref() appends the footer and terminates `inner`.
class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)), hasher_(Crc32()) {}

  Result<size_t, IoError> write(std::span<const uint8_t> bytes) override;
  Result<void, IoError> flush() override;
  // Writes the footer and terminates the inner writer, which is released
  // whether or not this succeeds; the first error is returned.
  Result<void, IoError> terminate_ref() override;

 private:
  std::unique_ptr<TerminatingWrite> inner_;
  std::optional<Crc32> hasher_;
};

}  // namespace quillon
