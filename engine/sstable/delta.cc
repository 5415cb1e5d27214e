/*
 * Writes and reads the blocks of a sorted string table. On the way out, key entries collect in
 * keys_ until flush_block joins them with the serialized values, tries zstd on larger payloads and
 * writes length, flag and payload, with written_ as the running table offset. On the way in,
 * read_block takes one block off the front of data_ and leaves payload_ viewing either the stored
 * bytes or decompressed_, so a payload view must not be used after the next read_block call.
 */
#include "engine/sstable/delta.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/common/little_endian.h"
#include "engine/sstable/sstable_varint.h"

namespace quillon {

namespace {

void store_u32_le(uint32_t v, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// No zstd block expands more than this: a 3-byte block header and one byte
// of run-length data stand for up to 128 KiB.
constexpr uint64_t kZstdMaxRatio = 32768;

}  // namespace

namespace sstable {

QuillonError corruption(std::string detail) {
  return DataCorruption::comment_only("SSTable corruption: " + std::move(detail));
}

// The short form puts keep in the low nibble and add in the high one: keep 3, add 1 gives 0x13.
// The caller must not pass keep 1 with add 0, whose short form would equal the escape byte.
void encode_key_header(size_t keep, size_t add, std::vector<uint8_t>& out) {
  if (keep < 16 && add < 16) {
    out.push_back(static_cast<uint8_t>(keep | (add << 4)));
  } else {
    out.push_back(1);
    write_varint(keep, out);
    write_varint(add, out);
  }
}

// Moves *pos past the suffix on success and leaves it alone on failure. keep is returned
// unchecked, since the previous key is not known here; DeltaReader::advance compares it with that
// key's length.
std::optional<KeyEntry> decode_key_entry(std::span<const uint8_t> payload, size_t* pos) {
  if (*pos >= payload.size()) return std::nullopt;
  const uint8_t* const begin = payload.data();
  const uint8_t* const end = begin + payload.size();
  const uint8_t* p = begin + *pos;
  const uint8_t header = *p++;
  uint64_t keep;
  uint64_t add;
  if (header == 1) {
    auto k = read_varint(&p, end);
    if (!k) return std::nullopt;
    auto a = read_varint(&p, end);
    if (!a) return std::nullopt;
    keep = *k;
    add = *a;
  } else {
    keep = header & 0x0F;
    add = header >> 4;
  }
  const size_t suffix_start = static_cast<size_t>(p - begin);
  // Compared by subtraction because add may be any 64-bit varint, and suffix_start + add could
  // wrap around and pass.
  if (add > payload.size() - suffix_start) return std::nullopt;
  *pos = suffix_start + add;
  return KeyEntry{static_cast<size_t>(keep), suffix_start, static_cast<size_t>(add)};
}

}  // namespace sstable

// ---- DeltaWriter -------------------------------------------------------------

DeltaWriter::DeltaWriter(WritePtr output) : output_(std::move(output)) { keys_.reserve(2 * kBlockThreshold); }

void DeltaWriter::write_key_entry(size_t keep, std::span<const uint8_t> suffix) {
  sstable::encode_key_header(keep, suffix.size(), keys_);
  keys_.insert(keys_.end(), suffix.begin(), suffix.end());
}

Result<void, IoError> DeltaWriter::write_all(std::span<const uint8_t> bytes) {
  QUILLON_TRY(output_.write_all(bytes));
  // Counted after the write succeeded, so the block ranges taken from written_ match the bytes
  // handed to the output.
  written_ += bytes.size();
  return {};
}

Result<std::optional<BlockRange>, IoError> DeltaWriter::flush_block(ValueWriter& values) {
  if (keys_.empty()) return std::optional<BlockRange>();
  // Taken before the header is written: the range covers the five header bytes too, which
  // BlockReader needs when it is given just this range.
  const uint64_t start = written_;
  scratch_.clear();
  values.serialize_block(scratch_);
  values.clear();
  const size_t n = scratch_.size() + keys_.size();

  bool compressed = false;
  if (n > kCompressionThreshold) {
    // zstd gets one contiguous input, values first and keys after them, in the order a reader
    // expects in the payload.
    scratch_.insert(scratch_.end(), keys_.begin(), keys_.end());
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
    if (!cctx) return IoError(IoErrorKind::kOther, "zstd could not create a compression context");
    compressed_.resize(ZSTD_compressBound(n));
    const size_t r =
        ZSTD_compressCCtx(cctx.get(), compressed_.data(), compressed_.size(), scratch_.data(), n, kZstdLevel);
    if (ZSTD_isError(r)) return IoError(IoErrorKind::kOther, ZSTD_getErrorName(r));
    compressed_.resize(r);
    // A frame that is not smaller than the payload is dropped and the block is stored, which also
    // spares the reader the decompression.
    compressed = r < n;
  }

  uint8_t header[5];
  if (compressed) {
    // The length counts the flag byte: a 3000-byte frame is written with length 3001.
    store_u32_le(static_cast<uint32_t>(compressed_.size() + 1), header);
    header[4] = 1;
    QUILLON_TRY(write_all(header));
    QUILLON_TRY(write_all(compressed_));
  } else {
    store_u32_le(static_cast<uint32_t>(n + 1), header);
    header[4] = 0;
    QUILLON_TRY(write_all(header));
    // The value section is the start of scratch_ whether or not the keys
    // were appended for compression.
    const size_t value_len = n - keys_.size();
    QUILLON_TRY(write_all(std::span<const uint8_t>(scratch_.data(), value_len)));
    QUILLON_TRY(write_all(keys_));
  }
  keys_.clear();
  scratch_.clear();
  return std::optional<BlockRange>(BlockRange{start, written_});
}

// ---- BlockReader -------------------------------------------------------------

Result<bool> BlockReader::read_block() {
  // Reset first, so that buffer() is empty after an end or an error and does not view storage that
  // is about to be resized.
  payload_ = {};
  if (data_.len() == 0) return false;
  if (data_.len() < 4) {
    // Dropping the rest makes a further call report the end of the data instead of the same error
    // again.
    data_.advance(data_.len());
    return QuillonError::from_io_error(unexpected_eof("failed to read block_len"));
  }
  const uint32_t block_len = get_u32_le(data_.data());
  data_.advance(4);
  // Just the four length bytes are consumed here, so a caller must stop at the first false;
  // another call would take the bytes after the marker for a block.
  if (block_len < 2) return false;
  const size_t payload_len = block_len - 1;
  if (data_.len() < 1 + static_cast<size_t>(payload_len)) {
    data_.advance(data_.len());
    return QuillonError::from_io_error(unexpected_eof("failed to read block content"));
  }
  const uint8_t flag = data_[0];
  const std::span<const uint8_t> raw(data_.data() + 1, payload_len);
  data_.advance(1 + payload_len);
  if (flag != 1) {
    payload_ = raw;
    return true;
  }

  // The room is what the frame announces, or 1 MiB without an announcement.
  // An announcement beyond what the frame's bytes could ever expand to is
  // damage; below that, memory grows only as output actually appears.
  size_t room = sstable::kDefaultDecompressRoom;
  const unsigned long long announced = ZSTD_getFrameContentSize(raw.data(), raw.size());
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR) {
    // A 10-byte frame may announce at most 10 * 32768 = 327680 bytes. The check comes before the
    // output buffer is sized from the announcement.
    if (announced > static_cast<uint64_t>(raw.size()) * kZstdMaxRatio) {
      return sstable::corruption("zstd frame announces " + std::to_string(announced) + " bytes in " +
                                 std::to_string(raw.size()));
    }
    room = static_cast<size_t>(announced);
  }
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) {
    return QuillonError::from_io_error(IoError(IoErrorKind::kOther, "zstd could not create a decompression context"));
  }
  // Starts small and doubles up to room: a 1000-byte frame without an announced size begins with
  // 64 KiB and reaches 1 MiB after four doublings.
  decompressed_.resize(std::min(room, std::max<size_t>(64 * 1024, raw.size() * 8)));
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  size_t produced = 0;
  while (true) {
    const size_t in_before = in.pos;
    // Built anew in each round, because a resize may have moved the buffer; produced carries the
    // write position over.
    ZSTD_outBuffer out{decompressed_.data(), decompressed_.size(), produced};
    const size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(r)) return QuillonError::from_io_error(IoError(IoErrorKind::kOther, ZSTD_getErrorName(r)));
    const bool progress = out.pos != produced || in.pos != in_before;
    produced = out.pos;
    if (r == 0) break;  // frame complete
    // Growing comes before the progress test, since a full buffer with room left is no sign of a
    // damaged frame. Once room is reached, the loop goes on while zstd still moves, as it may have
    // to take in the end of the frame without more output.
    if (produced == decompressed_.size() && decompressed_.size() < room) {
      decompressed_.resize(std::min(room, decompressed_.size() * 2));
      continue;
    }
    if (progress) continue;
    // Stuck: either the room is used up or the frame is cut short.
    const ZSTD_ErrorCode code =
        produced == decompressed_.size() ? ZSTD_error_dstSize_tooSmall : ZSTD_error_srcSize_wrong;
    return QuillonError::from_io_error(IoError(IoErrorKind::kOther, ZSTD_getErrorString(code)));
  }
  // A block holds exactly one frame, so leftover input means that the length or the frame is
  // damaged.
  if (in.pos != in.size) return sstable::corruption("bytes after the zstd frame of a block");
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR && produced != announced) {
    return sstable::corruption("zstd frame size differs from its announcement");
  }
  payload_ = std::span<const uint8_t>(decompressed_.data(), produced);
  return true;
}

}  // namespace quillon
