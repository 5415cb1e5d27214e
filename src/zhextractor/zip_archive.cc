/*
 * Turns the bytes of a zip archive into a list of entries and, on request, their decompressed and
 * verified contents. Opening finds the end record and walks the central directory, noting sizes,
 * checksums and local header offsets without touching entry data. Reading locates the data through
 * the local header, applies the size limits and then picks a decoder by method. Output ends up in
 * a Sink capped one byte above the declared size, and a decoder that fills it stops without an
 * error. The size and CRC-32 comparisons at the end of the read give the final verdict.
 */
#include "src/zhextractor/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "engine/common/crc32.h"
#include "engine/common/little_endian.h"
#include "src/zhextractor/deflate64.h"
#include "src/zhextractor/limits.h"

namespace nimbat::zhextractor {

namespace {

// The signatures are compared after a little-endian read, so 0x06054b50 stands for the bytes 50 4B
// 05 06, "PK" followed by 5 and 6.
constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndOfCentralDirectory = 0x06064b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
// Lengths of the fixed parts only; names, extra fields and comments of variable length come after
// them.
constexpr size_t kEocdSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

// The ZipError converts to a failed Result, so callers with different value types can return it
// directly.
ZipError invalid(std::string message) { return ZipError{ZipError::Kind::kInvalidArchive, std::move(message)}; }

// Bounds-checked little-endian reads over the archive.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  // Subtracts instead of adding so that a huge length cannot wrap: for offset 10 and length 2^64 -
  // 1 the sum would be 9 and seem to fit, while the comparison with size - 10 fails.
  bool has(uint64_t offset, uint64_t len) const { return offset <= b_.size() && len <= b_.size() - offset; }
  // REQUIRES: has(at, width).
  uint16_t u16(uint64_t at) const { return quillon::get_u16_le(ptr(at)); }
  uint32_t u32(uint64_t at) const { return quillon::get_u32_le(ptr(at)); }
  uint64_t u64(uint64_t at) const { return quillon::get_u64_le(ptr(at)); }
  // Needs has(at, len) first: substr quietly shortens a slice that runs past the end, and throws
  // when `at` itself is past it.
  std::string_view slice(uint64_t at, uint64_t len) const { return b_.substr(at, len); }
  size_t size() const { return b_.size(); }

 private:
  const uint8_t* ptr(uint64_t at) const { return reinterpret_cast<const uint8_t*>(b_.data()) + at; }
  std::string_view b_;
};

// Where decompressed bytes go: at most `cap` of them. Growing in steps keeps
// a lying size field from reserving memory the data never fills.
class Sink {
 public:
  explicit Sink(uint64_t cap) : cap_(cap) {}
  // Room for at least one more byte, or nullptr when the cap is reached.
  char* room(size_t* len) {
    // Grows only once the space handed out before is filled. Growing may move the buffer, so a
    // pointer from an earlier call must not be kept; the decoder loops ask for a new one each
    // round.
    if (filled_ == out_.size()) {
      if (out_.size() >= cap_) return nullptr;
      const uint64_t grown = std::max<uint64_t>(out_.size() * 2, 64 * 1024);
      // With a cap of 100,001 the buffer goes from 0 to 65,536 to 100,001 bytes, and once those
      // are filled the next call returns nullptr.
      out_.resize(static_cast<size_t>(std::min(grown, cap_)));
    }
    *len = out_.size() - filled_;
    return out_.data() + filled_;
  }
  // `n` must not exceed the length room() last gave, or filled_ would pass the buffer size and the
  // subtraction in room() would wrap.
  void advance(size_t n) { filled_ += n; }
  bool full() const { return filled_ >= cap_; }
  std::string take() && {
    // Drops the tail of the last growth step that was not filled, so the result's size is the
    // number of bytes decoded.
    out_.resize(filled_);
    return std::move(out_);
  }

 private:
  uint64_t cap_;
  std::string out_;
  size_t filled_ = 0;
};

using Decoded = quillon::Result<void, ZipError>;

Decoded corrupt(uint16_t method, std::string_view detail) {
  // Reads like "corrupt data of a method 8 entry: truncated". A decoder that cannot be set up is
  // reported the same way, as kInvalidArchive.
  return invalid(fmt::format("corrupt data of a method {} entry: {}", method, detail));
}

Decoded inflate_raw(std::string_view in, Sink& sink) {
  z_stream z{};
  // Negative window bits select raw Deflate, since zip entries carry no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return corrupt(kZipDeflate, "decoder unavailable");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  // zlib counts input in 32 bits, so a larger entry is handed over in pieces. `fed` counts what
  // was handed over, not what was consumed.
  size_t fed = z.avail_in;
  while (true) {
    size_t len = 0;
    char* out = sink.room(&len);
    // A full sink is not an error here. It then holds one byte more than the entry declares, so
    // the size comparison in ZipArchive::read refuses the entry.
    if (!out) return {};
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(std::min<size_t>(len, UINT32_MAX));
    const uInt before = z.avail_out;
    if (z.avail_in == 0 && fed < in.size()) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - fed, UINT32_MAX));
      fed += z.avail_in;
    }
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    sink.advance(before - z.avail_out);
    if (rc == Z_STREAM_END) return {};
    // Z_BUF_ERROR only says that this call could make no progress. It means truncation once the
    // whole input has been handed over and used up; otherwise the loop goes on with more input or
    // room.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed >= in.size()) return corrupt(kZipDeflate, "truncated");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return corrupt(kZipDeflate, z.msg ? z.msg : "inflate failed");
  }
}

Decoded bunzip(std::string_view in, Sink& sink) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return corrupt(kZipBzip2, "decoder unavailable");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, BZ2_bzDecompressEnd);
  size_t fed = 0;
  while (true) {
    size_t len = 0;
    char* out = sink.room(&len);
    if (!out) return {};
    if (s.avail_in == 0 && fed < in.size()) {
      s.next_in = const_cast<char*>(in.data() + fed);
      s.avail_in = static_cast<unsigned>(std::min<size_t>(in.size() - fed, UINT32_MAX));
      fed += s.avail_in;
    }
    s.next_out = out;
    s.avail_out = static_cast<unsigned>(std::min<size_t>(len, UINT32_MAX));
    const unsigned before = s.avail_out;
    const int rc = BZ2_bzDecompress(&s);
    sink.advance(before - s.avail_out);
    if (rc == BZ_STREAM_END) return {};
    if (rc != BZ_OK) return corrupt(kZipBzip2, fmt::format("error {}", rc));
    // bzip2 returns BZ_OK even when it is starved of input, so truncation shows as a call that
    // wrote nothing with no input left. Without this test the loop would never end.
    if (before == s.avail_out && s.avail_in == 0 && fed >= in.size()) return corrupt(kZipBzip2, "truncated");
  }
}

// Expects a stream already set up for its format and leaves lzma_end to the caller's guard.
// liblzma counts input in size_t, so everything is handed over at once, which is why LZMA_FINISH
// is passed from the first call.
Decoded run_lzma(lzma_stream& s, std::string_view in, Sink& sink, uint16_t method) {
  s.next_in = reinterpret_cast<const uint8_t*>(in.data());
  s.avail_in = in.size();
  while (true) {
    size_t len = 0;
    char* out = sink.room(&len);
    if (!out) return {};
    s.next_out = reinterpret_cast<uint8_t*>(out);
    s.avail_out = len;
    const lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    sink.advance(len - s.avail_out);
    if (rc == LZMA_STREAM_END) return {};
    if (rc != LZMA_OK) return corrupt(method, fmt::format("error {}", static_cast<int>(rc)));
    if (s.avail_out == len && s.avail_in == 0) return corrupt(method, "truncated");
  }
}

Decoded unlzma(std::string_view in, uint64_t size, Sink& sink) {
  // A 4-byte header (version, properties length) and the 5-byte LZMA
  // properties come before the raw stream.
  if (in.size() < 9 || quillon::get_u16_le(reinterpret_cast<const uint8_t*>(in.data()) + 2) != 5) return corrupt(kZipLzma, "bad header");
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(in.data() + 4), 5) !=
      LZMA_OK) {
    return corrupt(kZipLzma, "bad properties");
  }
  // liblzma allocated the options with malloc, as no allocator was passed, so std::free releases
  // them on each return below.
  std::unique_ptr<void, void (*)(void*)> options(filters[0].options, std::free);
  auto* lzma = static_cast<lzma_options_lzma*>(filters[0].options);
  // The size is known; the end marker may or may not follow.
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  lzma->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  // The 64-bit size is passed in two halves: 0x100000005 gives a low half of 5 and a high half of
  // 1.
  lzma->ext_size_low = static_cast<uint32_t>(size);
  lzma->ext_size_high = static_cast<uint32_t>(size >> 32);
  // The dictionary size comes from the entry's own properties, so it is held to 256 MiB before the
  // decoder allocates it.
  if (lzma->dict_size > (uint32_t{1} << 28)) return corrupt(kZipLzma, "dictionary too large");
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) return corrupt(kZipLzma, "decoder unavailable");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  return run_lzma(s, in.substr(9), sink, kZipLzma);
}

Decoded unxz(std::string_view in, Sink& sink) {
  lzma_stream s = LZMA_STREAM_INIT;
  // The memory limit is also 256 MiB; a stream that needs more makes lzma_code fail, and run_lzma
  // reports that as corrupt data.
  if (lzma_stream_decoder(&s, uint64_t{1} << 28, 0) != LZMA_OK) return corrupt(kZipXz, "decoder unavailable");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  return run_lzma(s, in, sink, kZipXz);
}

Decoded unzstd(std::string_view in, Sink& sink) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return corrupt(kZipZstd, "decoder unavailable");
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  while (true) {
    size_t len = 0;
    char* out = sink.room(&len);
    if (!out) return {};
    ZSTD_outBuffer output{out, len, 0};
    const size_t rc = ZSTD_decompressStream(ctx.get(), &output, &input);
    sink.advance(output.pos);
    if (ZSTD_isError(rc)) return corrupt(kZipZstd, ZSTD_getErrorName(rc));
    // Zero means a frame is decoded and fully written out, so decoding stops after the first
    // frame. Other non-error values only hint that more input is wanted.
    if (rc == 0) return {};
    if (output.pos == 0 && input.pos == input.size) return corrupt(kZipZstd, "truncated");
  }
}

// PPMd (variant I, revision 1) has no stand-alone decoder on this platform;
// libarchive has one inside its zip reader, so the entry is handed to it as
// a one-entry archive of its own.
Decoded unppmd(const ZipEntry& entry, std::string_view data, Sink& sink) {
  std::string archive;
  const auto put16 = [&](uint16_t v) { archive.append({static_cast<char>(v), static_cast<char>(v >> 8)}); };
  const auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v));
    put16(static_cast<uint16_t>(v >> 16));
  };
  // Both sizes go into 32-bit fields. The 1024 bytes of slack keep the central header's offset,
  // which lies behind the data, within 32 bits as well.
  if (data.size() > UINT32_MAX - 1024 || entry.uncompressed_size > UINT32_MAX) {
    return corrupt(kZipPpmd, "entry too large");
  }
  const auto csize = static_cast<uint32_t>(data.size());
  const auto usize = static_cast<uint32_t>(entry.uncompressed_size);
  // The framing takes 100 bytes: 30 + 1 for the local header and its name, 46 + 1 for the central
  // header and its name, and 22 for the end record.
  archive.reserve(data.size() + 128);
  // The calls below lay out the headers field by field, so their order and widths must stay as
  // they are. Method, CRC-32 and sizes must agree in both headers, and the name length of 1
  // matches the single letter 'e'.
  put32(kLocalHeader);
  put16(63);
  put16(0);
  put16(kZipPpmd);
  put32(0);
  put32(entry.crc32);
  put32(csize);
  put32(usize);
  put16(1);
  put16(0);
  archive += 'e';
  archive.append(data);
  // Taken once the local part is complete, because the end record needs the offset at which the
  // central header starts. For 500 bytes of data it is 30 + 1 + 500 = 531.
  const auto central = static_cast<uint32_t>(archive.size());
  put32(kCentralHeader);
  put16(63);
  put16(63);
  put16(0);
  put16(kZipPpmd);
  put32(0);
  put32(entry.crc32);
  put32(csize);
  put32(usize);
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  put16(0);
  put32(0);
  put32(0);
  archive += 'e';
  const auto central_size = static_cast<uint32_t>(archive.size() - central);
  put32(kEndOfCentralDirectory);
  put16(0);
  put16(0);
  put16(1);
  put16(1);
  put32(central_size);
  put32(central);
  put16(0);

  // libarchive reads from the string without copying it, so the string is declared first and
  // outlives the reader. The `struct` keyword is needed because the local variable `archive` hides
  // the type.
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  if (!reader) return corrupt(kZipPpmd, "decoder unavailable");
  archive_read_support_format_zip(reader.get());
  struct archive_entry* header = nullptr;
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK ||
      archive_read_next_header(reader.get(), &header) != ARCHIVE_OK) {
    return corrupt(kZipPpmd, archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable");
  }
  while (true) {
    size_t len = 0;
    char* out = sink.room(&len);
    if (!out) return {};
    const la_ssize_t n = archive_read_data(reader.get(), out, len);
    if (n < 0) {
      const char* why = archive_error_string(reader.get());
      return corrupt(kZipPpmd, why ? why : "unreadable");
    }
    if (n == 0) return {};
    sink.advance(static_cast<size_t>(n));
  }
}

}  // namespace

std::string zip_error_text(const ZipError& error) {
  switch (error.kind) {
    case ZipError::Kind::kInvalidArchive:
      return "invalid Zip archive: " + error.message;
    case ZipError::Kind::kUnsupported:
      return "unsupported Zip archive: " + error.message;
    case ZipError::Kind::kNotFound:
      // The message, which holds the requested name, is left out of this text.
      return "specified file not found in archive";
    case ZipError::Kind::kTooLarge:
      return "Zip entry too large: " + error.message;
  }
  return error.message;
}

quillon::Result<ZipArchive, ZipError> ZipArchive::open(std::string_view data) {
  const Bytes b(data);
  // Also keeps the subtractions of kEocdSize below from wrapping.
  if (b.size() < kEocdSize) return invalid("could not find central directory end");
  // The end record sits at the end, possibly followed by a comment of up to
  // 65,535 bytes.
  uint64_t eocd = 0;
  bool found = false;
  const uint64_t lowest = b.size() > kEocdSize + 0xFFFF ? b.size() - kEocdSize - 0xFFFF : 0;
  // The comparison comes before the decrement, so the search runs backwards from size - 22 down to
  // and including `lowest`. For an archive of exactly 22 bytes both are 0 and one position is
  // tried.
  for (uint64_t at = b.size() - kEocdSize + 1; at-- > lowest;) {
    if (b.u32(at) == kEndOfCentralDirectory) {
      eocd = at;
      found = true;
      break;
    }
  }
  if (!found) return invalid("could not find central directory end");
  uint64_t count = b.u16(eocd + 10);
  uint64_t cd_size = b.u32(eocd + 12);
  uint64_t cd_offset = b.u32(eocd + 16);
  uint64_t cd_end_record = eocd;

  // The 20-byte zip64 locator sits directly before the end record. When it is there, count, size
  // and offset come from the zip64 record instead, and the directory is taken to end where that
  // record starts.
  if (eocd >= 20 && b.u32(eocd - 20) == kZip64Locator) {
    const uint64_t at = b.u64(eocd - 20 + 8);
    if (!b.has(at, 56) || b.u32(at) != kZip64EndOfCentralDirectory) return invalid("bad zip64 end record");
    count = b.u64(at + 32);
    cd_size = b.u64(at + 40);
    cd_offset = b.u64(at + 48);
    cd_end_record = at;
  }
  // Bytes before the archive (a self-extracting stub) shift every offset.
  if (cd_size > cd_end_record || cd_offset > cd_end_record - cd_size) {
    return invalid("central directory outside the archive");
  }
  // The directory is taken to end right at the end record, so any gap is the length of the prefix.
  // With the record at 270, a size of 55 and a stored offset of 200, the shift is 15 and the
  // directory starts at 215. The check above keeps both subtractions from wrapping.
  const uint64_t shift = cd_end_record - cd_size - cd_offset;
  const uint64_t cd_start = cd_offset + shift;

  ZipArchive archive(data);
  // The count is only a claim, so the reservation is limited by how many headers fit: a count of
  // 65,535 with a 92-byte directory reserves 2 entries.
  archive.entries_.reserve(static_cast<size_t>(std::min<uint64_t>(count, cd_size / kCentralHeaderSize)));
  uint64_t at = cd_start;
  const uint64_t cd_end = cd_start + cd_size;
  for (uint64_t k = 0; k < count; ++k) {
    if (at + kCentralHeaderSize > cd_end || b.u32(at) != kCentralHeader) {
      return invalid("invalid central directory header");
    }
    ZipEntry e;
    e.flags = b.u16(at + 8);
    e.method = b.u16(at + 10);
    e.crc32 = b.u32(at + 16);
    e.compressed_size = b.u32(at + 20);
    e.uncompressed_size = b.u32(at + 24);
    const uint16_t name_len = b.u16(at + 28);
    const uint16_t extra_len = b.u16(at + 30);
    const uint16_t comment_len = b.u16(at + 32);
    e.local_header_offset = b.u32(at + 42);
    const uint64_t next = at + kCentralHeaderSize + name_len + extra_len + comment_len;
    // Must come before the name and extra field are read: it covers both, and the reads in Bytes
    // do no checking of their own.
    if (next > cd_end) return invalid("central directory header runs past the directory");
    e.name = std::string(b.slice(at + kCentralHeaderSize, name_len));
    // Sizes and the offset that do not fit 32 bits are in the zip64 extra
    // field, in this order, each present only when its 32-bit field is full.
    uint64_t x = at + kCentralHeaderSize + name_len;
    const uint64_t x_end = x + extra_len;
    while (x + 4 <= x_end) {
      const uint16_t id = b.u16(x);
      const uint16_t len = b.u16(x + 2);
      if (x + 4 + len > x_end) break;
      if (id == 0x0001) {
        uint64_t f = x + 4;
        const uint64_t f_end = f + len;
        // Consumes the next 8 bytes of the field, or fails when fewer are left. An entry with only
        // its offset at 0xFFFFFFFF thus gets the first 8 bytes as its offset, since the && below
        // skips take for the other two.
        const auto take = [&](uint64_t& field) {
          if (f + 8 > f_end) return false;
          field = b.u64(f);
          f += 8;
          return true;
        };
        if (e.uncompressed_size == 0xFFFFFFFF && !take(e.uncompressed_size)) return invalid("bad zip64 field");
        if (e.compressed_size == 0xFFFFFFFF && !take(e.compressed_size)) return invalid("bad zip64 field");
        if (e.local_header_offset == 0xFFFFFFFF && !take(e.local_header_offset)) return invalid("bad zip64 field");
      }
      x += 4 + len;
    }
    // A zip64 offset can be close to 2^64, where adding the shift would wrap to a small offset
    // that looks valid.
    if (e.local_header_offset > UINT64_MAX - shift) return invalid("bad local header offset");
    e.local_header_offset += shift;
    archive.entries_.push_back(std::move(e));
    at = next;
  }
  return archive;
}

std::optional<size_t> ZipArchive::find(std::string_view name) const {
  // When names repeat, the first in directory order wins; a later one can be read only by its
  // index.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

quillon::Result<std::string, ZipError> ZipArchive::read(std::string_view name) {
  const auto index = find(name);
  if (!index) return ZipError{ZipError::Kind::kNotFound, std::string(name)};
  return read(*index);
}

quillon::Result<std::string_view, ZipError> ZipArchive::entry_data(size_t index) const {
  // An index outside the list makes at() throw std::out_of_range rather than return a ZipError.
  const ZipEntry& e = entries_.at(index);
  const Bytes b(bytes_);
  const uint64_t at = e.local_header_offset;
  if (!b.has(at, kLocalHeaderSize) || b.u32(at) != kLocalHeader) return invalid("invalid local file header");
  // Name and extra lengths come from the local header, whose extra field may differ in length from
  // the central one. The compressed size comes from the central directory, because a local header
  // may leave it at zero. A header at 0 with a 9-byte name and no extra field puts the data at 39.
  const uint64_t data_start = at + kLocalHeaderSize + b.u16(at + 26) + b.u16(at + 28);
  if (!b.has(data_start, e.compressed_size)) return invalid("entry data runs past the archive");
  return b.slice(data_start, e.compressed_size);
}

quillon::Result<void, ZipError> ZipArchive::check_local_header(size_t index) const {
  auto data = entry_data(index);
  if (!data.ok()) return std::move(data).error();
  return {};
}

quillon::Result<std::string, ZipError> ZipArchive::read(size_t index) {
  const ZipEntry& e = entries_.at(index);
  auto located = entry_data(index);
  if (!located.ok()) return std::move(located).error();
  if (e.flags & 1) return ZipError{ZipError::Kind::kUnsupported, "encrypted entry"};

  if (e.uncompressed_size > kMaxEntryBytes) {
    return ZipError{ZipError::Kind::kTooLarge, fmt::format("{} declares {} bytes", e.name, e.uncompressed_size)};
  }
  // The division rounds down, and max() avoids dividing by zero for an empty compressed size.
  // 4,194,304 bytes from 4,080 give 1028. Entries up to kRatioCheckFloor skip the test.
  if (e.uncompressed_size > kRatioCheckFloor &&
      e.uncompressed_size / std::max<uint64_t>(e.compressed_size, 1) > kMaxCompressionRatio) {
    return ZipError{ZipError::Kind::kTooLarge,
                    fmt::format("{} claims {} bytes from {}", e.name, e.uncompressed_size, e.compressed_size)};
  }
  // Tested before decoding, so an entry over the total costs no work.
  if (inflated_ + e.uncompressed_size > kMaxArchiveInflatedBytes) {
    return ZipError{ZipError::Kind::kTooLarge, "the archive decompresses to too much data"};
  }

  const std::string_view data = *located;
  // One byte beyond the declared size shows an entry that lies about it.
  Sink sink(e.uncompressed_size + 1);
  // Starts out as success, which is what the stored case relies on: it can only end up with a
  // wrong size, and that is caught below.
  Decoded decoded;
  switch (e.method) {
    case kZipStored: {
      size_t len = 0;
      size_t copied = 0;
      while (copied < data.size()) {
        char* out = sink.room(&len);
        if (!out) break;
        const size_t n = std::min(len, data.size() - copied);
        std::copy_n(data.data() + copied, n, out);
        sink.advance(n);
        copied += n;
      }
      break;
    }
    case kZipDeflate:
      decoded = inflate_raw(data, sink);
      break;
    case kZipBzip2:
      decoded = bunzip(data, sink);
      break;
    case kZipLzma:
      decoded = unlzma(data, e.uncompressed_size, sink);
      break;
    case kZipXz:
      decoded = unxz(data, sink);
      break;
    case kZipZstd:
      decoded = unzstd(data, sink);
      break;
    case kZipPpmd:
      decoded = unppmd(e, data, sink);
      break;
    case kZipDeflate64: {
      std::string inflated;
      // inflate64 writes to a string of its own, so the same limit is passed to it, and the bytes
      // are then copied into the sink for the common checks.
      auto status = inflate64(data, inflated, e.uncompressed_size + 1);
      if (!status.ok()) {
        decoded = corrupt(kZipDeflate64, status.error());
        break;
      }
      size_t copied = 0;
      size_t len = 0;
      while (copied < inflated.size()) {
        char* out = sink.room(&len);
        if (!out) break;
        const size_t n = std::min(len, inflated.size() - copied);
        std::copy_n(inflated.data() + copied, n, out);
        sink.advance(n);
        copied += n;
      }
      break;
    }
    default:
      return ZipError{ZipError::Kind::kUnsupported, fmt::format("compression method {} of {}", e.method, e.name)};
  }
  if (!decoded.ok()) return std::move(decoded).error();
  std::string out = std::move(sink).take();
  // Catches both directions. An entry that declares 999 bytes but holds more fills the sink to
  // 1000 and fails here, as does one that ends early.
  if (out.size() != e.uncompressed_size) {
    return invalid(fmt::format("{} decompresses to a size other than the declared {}", e.name, e.uncompressed_size));
  }
  if (quillon::crc32(out) != e.crc32) return invalid(fmt::format("CRC-32 mismatch in {}", e.name));
  // Counts successful reads only; reading the same entry twice counts it twice.
  inflated_ += out.size();
  return out;
}

}  // namespace nimbat::zhextractor
